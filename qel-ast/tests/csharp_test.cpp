// C#: namespaces and type bodies entered, members as children, usings as imports.
#include "languages/mod.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

// Runs C# sources through the parser and extractor and checks the printed outline, then looks at
// two things the table doesn't cover. Byte and row positions are compared directly on the parsed
// symbols, and generated sources test how far nested scopes are followed. Each test parses its own
// input, so no state passes between them.
class CSharpExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(CSharpExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::CSharp)), GetParam().expected);
}

// Unlike the C++ rows, a namespace here becomes the parent of what it encloses, so User has parent
// App. Signatures end before a body or an arrow, and trailing semicolons are dropped, even a
// doubled one. A property is cut by line instead: "int Age { get; }" stays whole, while the
// multi-line Name keeps its first line. A using alias remains inside the import text and is not
// reported separately. In the last row the byte \xff lies within the property's text, so its
// signature is empty, yet the name P and the signature of C, which ends before that byte, survive.
INSTANTIATE_TEST_SUITE_P(Cases, CSharpExtractor, ::testing::Values(
    OutlineCase{"ClassInANamespaceWithItsMethods",
        "namespace App {\n"
        "  /// A user.\n"
        "  public class User : Base {\n"
        "    public int Age() { return 1; }\n"
        "    public User(int a) : base() {}\n"
        "    ~User() {}\n"
        "  }\n"
        "}",
        "Module App [namespace App]\n"
        "  Class User [public class User : Base] doc=[/// A user.] parent=[App]\n"
        "    Method Age [public int Age()] parent=[User]\n"
        "    Method User [public User(int a) : base()] parent=[User]\n"
        "    Method User [~User()] parent=[User]\n"},
    OutlineCase{"DottedNamespaceIsOneNameAndNestedNamespacesNest",
        "namespace A.B { namespace C { struct S {} } }",
        "Module A.B [namespace A.B]\n"
        "  Module C [namespace C] parent=[A.B]\n"
        "    Struct S [struct S] parent=[C]\n"},
    OutlineCase{"UsingsAnywhereInNamespacesAreFileImportsWithoutAlias",
        "using System;\nnamespace N {\n  using IO = System.IO;\n  namespace M { using static System.Math; }\n}",
        "Module N [namespace N]\n  Module M [namespace M] parent=[N]\n"
        "import [using System;]\nimport [using IO = System.IO;]\nimport [using static System.Math;]\n"},
    OutlineCase{"UsingInATypeBodyIsNoImport",
        "class A { using X = Y; }", "Class A [class A]\n"},
    OutlineCase{"FieldWithTwoVariablesGivesTwoSymbolsWithOneSignature",
        "class P {\n  /// Coordinates.\n  public int x, y = 2;\n  event Handler Changed;\n}",
        "Class P [class P]\n"
        "  Variable x [public int x, y = 2] doc=[/// Coordinates.] parent=[P]\n"
        "  Variable y [public int x, y = 2] doc=[/// Coordinates.] parent=[P]\n"
        "  Variable Changed [event Handler Changed] parent=[P]\n"},
    OutlineCase{"MultiLinePropertyKeepsItsFirstLine",
        "class P {\n  public string Name\n  {\n    get; set;\n  }\n  int Age { get; }   \n}",
        "Class P [class P]\n  Variable Name [public string Name] parent=[P]\n"
        "  Variable Age [int Age { get; }] parent=[P]\n"},
    OutlineCase{"InterfaceMethodWithoutBodyLosesItsSemicolon",
        "interface IShape { double Area();; void Draw(int x) ; }",
        "Interface IShape [interface IShape]\n"
        "  Method Area [double Area()] parent=[IShape]\n"
        "  Method Draw [void Draw(int x)] parent=[IShape]\n"},
    OutlineCase{"ExpressionBodiedMethodStopsBeforeTheArrow",
        "record R(int A) { public int F() => A; }",
        "Class R [record R(int A)]\n  Method F [public int F()] parent=[R]\n"},
    OutlineCase{"EnumMembersAreUntrimmedVariables",
        "enum Color { Red, /// Green.\n Green = 2 }",
        "Enum Color [enum Color]\n  Variable Red [Red] parent=[Color]\n"
        "  Variable Green [Green = 2] doc=[/// Green.] parent=[Color]\n"},
    OutlineCase{"DelegateIsATypeAlias",
        "namespace N { public delegate void Handler(object s);; }",
        "Module N [namespace N]\n  TypeAlias Handler [public delegate void Handler(object s)] parent=[N]\n"},
    OutlineCase{"NestedTypesAreChildrenOfTheOuterType",
        "class Outer { class Inner { void M() {} } interface I { void N(); } }",
        "Class Outer [class Outer]\n"
        "  Class Inner [class Inner] parent=[Outer]\n    Method M [void M()] parent=[Inner]\n"
        "  Interface I [interface I] parent=[Outer]\n    Method N [void N()] parent=[I]\n"},
    OutlineCase{"OperatorsIndexersEventsAndStatementsGiveNothing",
        "Console.WriteLine(1);\n"
        "class C {\n"
        "  public static C operator +(C a, C b) => a;\n"
        "  public int this[int i] => 0;\n"
        "  public event Handler E { add {} remove {} }\n"
        "}",
        "Class C [class C]\n"},
    OutlineCase{"FileScopedNamespaceHoldsOnlyWhatTheGrammarPutsUnderIt",
        "namespace App.Core;\nclass Z {}",
        "Module App.Core [namespace App.Core]\nClass Z [class Z]\n"},
    OutlineCase{"PlainCommentIsNoDoc", "// Note.\nclass C {}", "Class C [class C]\n"},
    OutlineCase{"InvalidUtf8GivesAnEmptyText",
        "class C { int P /*\xff*/ { get; } }",
        "Class C [class C]\n  Variable P [] parent=[C]\n"}),
    testing::case_name);

// Two symbols come from one field declaration, so positions can't tell x and y apart. Code that
// needs to distinguish them has to use the name.
TEST(CSharpExtractorSpans, DeclaratorsOfOneFieldShareTheDeclarationSpan) {
  const ParsedFile file = parse_ok("class P {\n  int x, y;\n}", SourceLanguage::CSharp);
  ASSERT_EQ(file.symbols.size(), 1u);
  // Both children are indexed below, so a wrong count must end the test here.
  ASSERT_EQ(file.symbols[0].children.size(), 2u);
  // The order is start byte, end byte, start row, start column, end row, end column, with rows and
  // columns from zero. "class P {" and its newline fill bytes 0 to 9 and two spaces follow, so the
  // field starts at 12. Its nine characters, semicolon included, give the exclusive end 21, which
  // is column 11.
  const SourceSpan field{12, 21, 1, 2, 1, 11};
  EXPECT_EQ(file.symbols[0].children[0].span(), field);
  EXPECT_EQ(file.symbols[0].children[1].span(), field);
  // The class ends after its closing brace at byte 22, hence 23, on row 2 at column 1.
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{0, 23, 0, 0, 2, 1}));
}

// Checks that scopes nested past kMaxScopeDepth still give a usable, shortened tree, and that
// nesting inside a method body adds no symbols.
TEST(CSharpExtractorDepth, DeepNestingIsCutAtTheScopeBoundWithoutOverflow) {
  using testing::nested;
  const ParsedFile namespaces = parse_ok(nested("", "namespace N {", "}", ""), SourceLanguage::CSharp);
  ASSERT_EQ(namespaces.symbols.size(), 1u);
  EXPECT_EQ(namespaces.symbols[0].name, "N");
  // The tree may be one level deeper than kMaxScopeDepth, so an exact comparison with the constant
  // would be stricter than intended.
  EXPECT_LE(testing::symbol_depth(namespaces), static_cast<std::size_t>(kMaxScopeDepth) + 1);
  EXPECT_GE(testing::symbol_depth(namespaces), 32u);

  // Classes nest through type bodies, not namespaces, so the bound needs its own check on this
  // path.
  const ParsedFile classes = parse_ok(nested("", "class C {", "}", ""), SourceLanguage::CSharp);
  ASSERT_EQ(classes.symbols.size(), 1u);
  EXPECT_LE(testing::symbol_depth(classes), static_cast<std::size_t>(kMaxScopeDepth) + 1);

  // The nested braces are plain blocks within M. They must neither appear in the outline nor cost
  // the enclosing class and method.
  const ParsedFile blocks =
      parse_ok(nested("class A { void M() ", "{", "}", " }"), SourceLanguage::CSharp);
  EXPECT_EQ(outline(blocks), "Class A [class A]\n  Method M [void M()] parent=[A]\n");

  // With no closing braces the parser has to recover from errors, so the number of top-level
  // symbols is left open and just the depth is bounded.
  const std::string unclosed = testing::repeat("namespace N {", testing::kDeepNesting);
  const ParsedFile open_scopes = parse_ok(unclosed, SourceLanguage::CSharp);
  EXPECT_LE(testing::symbol_depth(open_scopes), static_cast<std::size_t>(kMaxScopeDepth) + 1);
  // Mixed unclosed braces and parentheses match no valid construct. The test asks for a value and
  // makes no claim about its symbols.
  EXPECT_TRUE(parse_source("class C { void M() " + testing::repeat("{(", testing::kDeepNesting),
                           SourceLanguage::CSharp, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
