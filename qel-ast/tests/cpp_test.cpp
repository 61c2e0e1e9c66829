// C++: namespaces, classes with members, templates, and the C-like declarations.
#include "languages/mod.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

// Feeds small C++ sources through parse_ok and compares the resulting symbol tree, printed as text
// by outline, with an expected string. The table-driven suite shares one test body, so a new
// language case needs just another OutlineCase row. Sources too deep to write out are built
// separately and judged by tree depth or by a single surviving name. Nothing is shared between
// tests, so they can run in any order.
class CppExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(CppExtractor, Outline) {
  // One string comparison fixes kind, name, signature, doc, parent, nesting and order together, so
  // a change to outline's format breaks these rows even when extraction is unchanged.
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Cpp)), GetParam().expected);
}

// A row holds a label, the source and the expected outline. Two spaces of indent mark one level of
// nesting, and imports are printed after the symbols wherever they stood in the source. Nesting
// and parent are separate facts: in the nested namespace row, C sits two levels deep but has no
// parent, while its method m has parent C. A class signature stops before the brace, but a struct
// keeps its body in the signature and gets no children. A declaration such as "int width, height;"
// yields one Variable, named width, whose signature still shows both names.
INSTANTIATE_TEST_SUITE_P(Cases, CppExtractor, ::testing::Values(
    OutlineCase{"OutOfClassMethodIsAQualifiedFunction",
        "void Widget::draw(int x) const { }", "Function Widget::draw [void Widget::draw(int x) const]\n"},
    OutlineCase{"ClassMembers",
        "/// A widget.\n"
        "class Widget : public Base {\n"
        " public:\n"
        "  /// Draws.\n"
        "  void draw() const { }\n"
        "  int area(int w);\n"
        "  int width, height;\n"
        "  Widget();\n"
        "  virtual ~Widget();\n"
        "  Widget& operator=(const Widget&);\n"
        "  bool operator==(const Widget&) const;\n"
        "  friend class Other;\n"
        "  struct Inner { int a; };\n"
        "};",
        "Class Widget [class Widget : public Base] doc=[/// A widget.]\n"
        "  Method draw [void draw() const] doc=[/// Draws.] parent=[Widget]\n"
        "  Method area [int area(int w)] parent=[Widget]\n"
        "  Variable width [int width, height] parent=[Widget]\n"
        "  Method Widget [Widget()] parent=[Widget]\n"
        "  Method ~Widget [virtual ~Widget()] parent=[Widget]\n"
        "  Variable operator= [Widget& operator=(const Widget&)] parent=[Widget]\n"
        "  Method operator== [bool operator==(const Widget&) const] parent=[Widget]\n"},
    OutlineCase{"StructHasNoChildrenButTheSameBodyAsAClassHas",
        "struct P { int x; void f(); };\nclass Q { int x; void f(); };",
        "Struct P [struct P { int x; void f(); }]\n"
        "Class Q [class Q]\n  Variable x [int x] parent=[Q]\n  Method f [void f()] parent=[Q]\n"},
    OutlineCase{"AnonymousNamespaceHoldsDeclarationsWithoutParent",
        "namespace {\nint helper(int);\nstruct S {};\n}",
        "Module (anonymous) [namespace (anonymous)]\n"
        "  Function helper [int helper(int)]\n  Struct S [struct S {}]\n"},
    OutlineCase{"NestedNamespacesHaveNoParentEither",
        "namespace a { namespace b { class C { void m(); }; } }\nnamespace x::y {}",
        "Module a [namespace a]\n  Module b [namespace b]\n    Class C [class C]\n"
        "      Method m [void m()] parent=[C]\n"
        "Module x::y [namespace x::y]\n"},
    OutlineCase{"TemplatesGiveTheirDeclaration",
        "template <typename T>\nT max_of(T a, T b) { return a; }\n"
        "template <class T> class Box { template <class U> U get(U u) { return u; } "
        "template <class U> void put(U u); };",
        "Function max_of [T max_of(T a, T b)]\n"
        "Class Box [class Box]\n  Method get [U get(U u)] parent=[Box]\n"
        "  Method put [void put(U u)] parent=[Box]\n"},
    OutlineCase{"PrototypeAtFileLevelIsAFunction",
        "int area(int w, int h);\nint& ref();", "Function area [int area(int w, int h)]\n"},
    OutlineCase{"IncludeInsideANamespaceIsDropped",
        "#include <vector>\nnamespace n {\n#include \"inner.h\"\n}",
        "Module n [namespace n]\nimport [<vector>]\n"},
    OutlineCase{"TypedefsMacrosAndEnums",
        "typedef unsigned int uint;\n#define LIMIT 4\n#define SQ(x) x*x\nenum class Mode : int { A, B };",
        "TypeAlias uint [typedef unsigned int uint;]\nVariable LIMIT [#define LIMIT 4\\n]\n"
        "Enum Mode [enum class Mode : int { A, B }]\n"},
    OutlineCase{"UnionsAliasesAndFunctionLikeMacrosGiveNothing",
        "union U { int a; };\nusing J = int;\n#define F(x) x\n", ""},
    OutlineCase{"ClassDefinedInADeclarationKeepsItsMembers",
        "class A { int x; } a;", "Class A [class A]\n  Variable x [int x] parent=[A]\n"},
    OutlineCase{"ReferenceReturningDefinitionIsNamed",
        "int &&take(int v) { return 0; }", "Function take [int &&take(int v)]\n"}),
    testing::case_name);

TEST(CppExtractorDepth, DeepNestingIsCutAtTheScopeBoundWithoutOverflow) {
  using testing::kDeepNesting;
  using testing::nested;
  using testing::repeat;
  // The arguments to nested are the leading text, the repeated opener, the matching closer and the
  // trailing text.
  const ParsedFile namespaces = parse_ok(nested("", "namespace n {", "}", ""), SourceLanguage::Cpp);
  // A fatal assertion is needed here because symbols[0] is read next and would be out of range on
  // an empty result.
  ASSERT_EQ(namespaces.symbols.size(), 1u);
  EXPECT_EQ(namespaces.symbols[0].name, "n");
  // The lower bound catches a cut made far too early, and the upper bound on the next line catches
  // a missing cut.
  EXPECT_GE(testing::symbol_depth(namespaces), 32u);
  EXPECT_LE(testing::symbol_depth(namespaces), static_cast<std::size_t>(kMaxScopeDepth) + 1);

  // A leading statement keeps the body from reading as a brace initialiser.
  EXPECT_EQ(outline(parse_ok(nested("void f() { x; ", "{", "}", " }"), SourceLanguage::Cpp)),
            "Function f [void f()]\n");
  const ParsedFile templates =
      parse_ok(repeat("template <class T> ", kDeepNesting) + "void g(T t) {}", SourceLanguage::Cpp);
  // Stacked template prefixes must not add levels. The check does not demand that g is found.
  EXPECT_LE(testing::symbol_depth(templates), 1u);
  // Parentheses around a declarator are not scopes, so h must still be named from inside all
  // kDeepNesting pairs.
  const ParsedFile declarator =
      parse_ok("int " + repeat("(", kDeepNesting) + "h" + repeat(")", kDeepNesting) + "() {}",
               SourceLanguage::Cpp);
  ASSERT_EQ(declarator.symbols.size(), 1u);
  EXPECT_EQ(declarator.symbols[0].name, "h");
  // These scopes are left unclosed, so the tree's shape is not checked, just that parse_source
  // returns a value.
  EXPECT_TRUE(parse_source(repeat("namespace n { class C { ", kDeepNesting), SourceLanguage::Cpp, testing::kStepsOnly)
                  .has_value());
}

}  // namespace
}  // namespace qel::ast
