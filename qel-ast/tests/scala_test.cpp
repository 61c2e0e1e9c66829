// Scala: classes, objects and traits with their members, functions, values,
// type aliases, the package clause and imports.
#include "languages/mod.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class ScalaExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(ScalaExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Scala)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScalaExtractor, ::testing::Values(
    OutlineCase{"PackageClauseIsAModuleWithoutDoc",
        "/** No doc. */\npackage com.example\n", "Module com.example [package com.example]\n"},
    OutlineCase{"ObjectWithADefAndAVal",
        "/** Tools. */\nobject Tools {\n  def twice(x: Int): Int = x * 2\n  val limit = 10\n}",
        "Class Tools [object Tools] doc=[/** Tools. */]\n"
        "  Method twice [def twice(x: Int): Int =] parent=[Tools]\n"
        "  Variable limit [val limit = 10] parent=[Tools]\n"},
    OutlineCase{"ClassInAnObjectIsItsChild",
        "object Outer {\n  class Inner {\n    def m(): Unit = ()\n  }\n}\ndef top() = 1",
        "Class Outer [object Outer]\n  Class Inner [class Inner] parent=[Outer]\n"
        "    Method m [def m(): Unit =] parent=[Inner]\n"
        "Function top [def top() =]\n"},
    OutlineCase{"ImportsKeepSelectors",
        "import scala.collection.mutable\nimport a.b.{C, D => E};",
        "import [scala.collection.mutable]\nimport [a.b.{C, D => E}]\n"},
    OutlineCase{"ImportInAClassBodyIsDropped",
        "class A {\n  import x.y\n}", "Class A [class A]\n"},
    OutlineCase{"TuplePatternIsTheWholeName",
        "val (a, b) = (1, 2)\nvar count: Int =\n  0",
        "Variable (a, b) [val (a, b) = (1, 2)]\nVariable count [var count: Int =]\n"},
    OutlineCase{"ClassWithoutBodyKeepsItsWholeText",
        "case class Point(x: Int, y: Int)\n", "Class Point [case class Point(x: Int, y: Int)]\n"},
    OutlineCase{"TraitAndTypeAlias",
        "trait Shape {\n  def area: Double\n  def name: String = \"\"\n}\ntype Id = Long  \n",
        "Trait Shape [trait Shape]\n  Method name [def name: String =] parent=[Shape]\n"
        "TypeAlias Id [type Id = Long]\n"},
    OutlineCase{"EnumsGivensAndExtensionsGiveNothing",
        "enum Color { case Red }\ngiven Int = 1\nextension (s: String) def up: String = s\n", ""},
    OutlineCase{"PlainCommentIsNoDoc", "// plain\ndef f() = 1", "Function f [def f() =]\n"}),
    testing::case_name);

TEST(ScalaExtractorDepth, DeepNestingIsCutAtTheScopeBoundWithoutOverflow) {
  using testing::kDeepNesting;
  using testing::nested;
  using testing::repeat;
  const ParsedFile objects = parse_ok(nested("", "object O {\n", "}\n", ""), SourceLanguage::Scala);
  ASSERT_FALSE(objects.symbols.empty());
  EXPECT_EQ(objects.symbols[0].name, "O");
  EXPECT_LE(testing::symbol_depth(objects), static_cast<std::size_t>(kMaxScopeDepth) + 1);
  // Unclosed scopes. (Brackets are kept shallow here: the grammar's own parse
  // time grows with the square of their nesting.)
  const ParsedFile open_scopes = parse_ok(repeat("object O {\n", kDeepNesting), SourceLanguage::Scala);
  EXPECT_LE(testing::symbol_depth(open_scopes), static_cast<std::size_t>(kMaxScopeDepth) + 1);
  EXPECT_EQ(outline(parse_ok("def f() = " + repeat("{", 2000) + repeat("}", 2000),
                             SourceLanguage::Scala)),
            "Function f [def f() =]\n");
}

}  // namespace
}  // namespace qel::ast
