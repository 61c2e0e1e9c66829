// Dart: classes, mixins and enums with their methods, functions, type aliases,
// and imports and exports in one list.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

// Sends Dart sources through the parser and compares the outline text, with one body serving the
// whole table. The span test then reads a child symbol directly, because outline prints no
// positions. The last test checks that deeply nested bodies neither add symbols nor lose the
// function around them.
class DartExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(DartExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Dart)), GetParam().expected);
}

// Methods are kept with or without a body, and static ones too, but the Shape row shows that
// fields, constructors and getters are left out. A method's signature loses its body, arrow or
// closing semicolon, whereas a typedef keeps its semicolon. An export is listed like an import,
// with nothing to mark the difference. Methods of an extension are dropped along with it, so
// twice() does not turn up as a top-level function.
INSTANTIATE_TEST_SUITE_P(Cases, DartExtractor, ::testing::Values(
    OutlineCase{"ImportWithAlias",
        "import 'package:net/client.dart' as net;\nimport 'package:a/a.dart';",
        "import [package:net/client.dart] alias=[net]\nimport [package:a/a.dart]\n"},
    OutlineCase{"ExportsShareTheImportList",
        "export \"src/a.dart\";\nimport 'b.dart';", "import [src/a.dart]\nimport [b.dart]\n"},
    OutlineCase{"ShowCombinatorStaysInThePathWithItsQuote",
        "import 'dart:math' show max;", "import [dart:math' show max]\n"},
    OutlineCase{"ClassWithTwoMethods",
        "/// A shape.\n"
        "class Shape extends Base {\n"
        "  int sides = 0;\n"
        "  Shape(this.sides);\n"
        "  /// Area.\n"
        "  double area() { return 0; }\n"
        "  static Shape unit() => Shape(1);\n"
        "  int get count => 1;\n"
        "}",
        "Class Shape [class Shape extends Base] doc=[/// A shape.]\n"
        "  Method area [double area()] doc=[/// Area.] parent=[Shape]\n"
        "  Method unit [static Shape unit()] parent=[Shape]\n"},
    OutlineCase{"AbstractMethodComesThroughItsDeclaration",
        "abstract class Repo {\n  Future<void> save(int id);\n}",
        "Class Repo [abstract class Repo]\n  Method save [Future<void> save(int id)] parent=[Repo]\n"},
    OutlineCase{"TopLevelFunctionsWithAndWithoutBody",
        "int add(int a, int b) {\n  return a + b;\n}\nvoid later();",
        "Function add [int add(int a, int b)]\nFunction later [void later()]\n"},
    OutlineCase{"EnumKeepsNoConstants", "enum Color { red, green }", "Enum Color [enum Color]\n"},
    OutlineCase{"MixinIsATrait",
        "mixin Walker on Animal {\n  void walk() {}\n}",
        "Trait Walker [mixin Walker on Animal]\n  Method walk [void walk()] parent=[Walker]\n"},
    OutlineCase{"TypeAliasesInBothForms",
        "typedef Compare = int Function(Object a, Object b);\ntypedef int Legacy(int x);",
        "TypeAlias Compare [typedef Compare = int Function(Object a, Object b);]\n"
        "TypeAlias Legacy [typedef int Legacy(int x);]\n"},
    OutlineCase{"FieldsExtensionsAndVariablesGiveNothing",
        "final limit = 10;\nvar count = 0;\nextension Twice on int {\n  int twice() => this * 2;\n}", ""},
    OutlineCase{"PlainCommentsAreNoDoc",
        "// plain\nvoid f() {}\n/* block */\nvoid g() {}",
        "Function f [void f()]\nFunction g [void g()]\n"}),
    testing::case_name);

// A consumer that needs the method's body can't get it from this span, which stops at the closing
// parenthesis.
TEST(DartExtractorSpans, MethodSpanIsItsSignatureWithoutTheBody) {
  const ParsedFile file = parse_ok("class A {\n  void m() {}\n}", SourceLanguage::Dart);
  ASSERT_EQ(file.symbols.size(), 1u);
  ASSERT_EQ(file.symbols[0].children.size(), 1u);
  // The first line and its newline take ten bytes and the indent two, so the method starts at 12.
  // "void m()" is eight characters long, giving the end 20 and, on row 1, columns 2 to 10.
  EXPECT_EQ(file.symbols[0].children[0].span(), (SourceSpan{12, 20, 1, 2, 1, 10}));
}

TEST(DartExtractorDepth, DeepNestingGivesAResultWithoutOverflow) {
  using testing::kDeepNesting;
  using testing::nested;
  using testing::repeat;
  // Blocks within a body are not declarations, so f is the sole symbol at any nesting.
  EXPECT_EQ(outline(parse_ok(nested("void f() ", "{", "}", ""), SourceLanguage::Dart)),
            "Function f [void f()]\n");
  // The same holds for nested list literals, which go through expressions rather than blocks; the
  // local variable x is not reported either.
  EXPECT_EQ(outline(parse_ok(nested("void g() {\n  var x = ", "[", "]", ";\n}"), SourceLanguage::Dart)),
            "Function g [void g()]\n");
  // The input stays unclosed, so just the presence of a result is checked.
  EXPECT_TRUE(parse_source("void h() { " + repeat("{(", kDeepNesting), SourceLanguage::Dart, testing::kStepsOnly)
                  .has_value());
}

}  // namespace
}  // namespace qel::ast
