// Java: top-level types with their members, the package and imports.
#include "languages/mod.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class JavaExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(JavaExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Java)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, JavaExtractor, ::testing::Values(
    OutlineCase{"StaticImportKeepsTheWord", "import static a.B.c;", "import [static a.B.c]\n"},
    OutlineCase{"WildcardImportKeepsItsStar", "import a.b.*;", "import [a.b.*]\n"},
    OutlineCase{"PackageIsAModuleWithTheWholeDeclarationAsSignature",
        "/** No doc for packages. */\npackage com.example.app;",
        "Module com.example.app [package com.example.app;]\n"},
    OutlineCase{"AnnotatedPackageKeepsAnnotationAndKeyword",
        "@Deprecated package a.b;", "Module @Deprecated package a.b [@Deprecated package a.b;]\n"},
    OutlineCase{"ClassWithConstructorMethodsAndFields",
        "/** A point. */\n"
        "public class Point<T> extends Base implements Shape {\n"
        "  private int x, y;\n"
        "  /** Makes one. */\n"
        "  public Point(int x) { this.x = x; }\n"
        "  @Override\n"
        "  public double area() { return 0; }\n"
        "}",
        "Class Point [public class Point<T> extends Base implements Shape] doc=[/** A point. */]\n"
        "  Variable x [private int x, y;] parent=[Point]\n"
        "  Method Point [public Point(int x)] doc=[/** Makes one. */] parent=[Point]\n"
        "  Method area [@Override\\n  public double area()] parent=[Point]\n"},
    OutlineCase{"InterfaceMethodWithoutBodyKeepsItsSemicolon",
        "interface Shape { double area(); default int sides() { return 0; } }",
        "Interface Shape [interface Shape]\n"
        "  Method area [double area();] parent=[Shape]\n"
        "  Method sides [default int sides()] parent=[Shape]\n"},
    OutlineCase{"RecordIsAClassWithItsMembers",
        "record Pair(int a, int b) { int sum() { return a + b; } }",
        "Class Pair [record Pair(int a, int b)]\n  Method sum [int sum()] parent=[Pair]\n"},
    OutlineCase{"EnumHasNoConstantsOrMethods",
        "enum Color { RED, GREEN; void f() {} }", "Enum Color [enum Color]\n"},
    OutlineCase{"AnnotationTypeIsAnInterfaceWithoutChildren",
        "@interface Marker { String value(); }", "Interface Marker [@interface Marker]\n"},
    OutlineCase{"NestedTypesAndInitializersGiveNothing",
        "class Outer { class Inner { void m() {} } static { init(); } { x = 1; } }",
        "Class Outer [class Outer]\n"},
    OutlineCase{"MethodOutsideAnyTypeGivesNothing", "void m() {}\nint x = 1;", ""},
    OutlineCase{"PlainCommentIsNoDoc", "// Not a doc.\nclass A {}", "Class A [class A]\n"},
    OutlineCase{"LineDocCommentIsADoc", "/// Doc.\nclass A {}", "Class A [class A] doc=[/// Doc.]\n"}),
    testing::case_name);

TEST(JavaExtractorSpans, FieldSpanIsTheWholeDeclaration) {
  const ParsedFile file = parse_ok("class A {\n  int x, y;\n}", SourceLanguage::Java);
  ASSERT_EQ(file.symbols.size(), 1u);
  ASSERT_EQ(file.symbols[0].children.size(), 1u);
  EXPECT_EQ(file.symbols[0].children[0].span(), (SourceSpan{12, 21, 1, 2, 1, 11}));
}

TEST(JavaExtractorDepth, DeepNestingGivesAResultWithoutOverflow) {
  using testing::nested;
  EXPECT_EQ(outline(parse_ok(nested("class A { void m() ", "{", "}", " }"), SourceLanguage::Java)),
            "Class A [class A]\n  Method m [void m()] parent=[A]\n");
  const ParsedFile classes = parse_ok(nested("", "class C {", "}", ""), SourceLanguage::Java);
  ASSERT_EQ(classes.symbols.size(), 1u);
  EXPECT_EQ(classes.symbols[0].name, "C");
  EXPECT_TRUE(classes.symbols[0].children.empty());  // nested types are not visited
  EXPECT_TRUE(parse_source("class A { int x = " + testing::repeat("(", testing::kDeepNesting),
                           SourceLanguage::Java, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
