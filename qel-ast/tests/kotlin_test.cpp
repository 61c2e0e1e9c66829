// Kotlin: classes, interfaces and objects with their members, functions,
// properties, the package header and imports.
#include "languages/mod.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class KotlinExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(KotlinExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Kotlin)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, KotlinExtractor, ::testing::Values(
    OutlineCase{"ImportsKeepAliasAndStar",
        "import a.b.C as D\nimport x.y.*\nimport z;",
        "import [a.b.C as D]\nimport [x.y.*]\nimport [z]\n"},
    OutlineCase{"PackageHeaderIsAModule",
        "/** No doc. */\npackage com.example.app  \n",
        "Module com.example.app [package com.example.app]\n"},
    OutlineCase{"ClassWithMembers",
        "/** A user. */\n"
        "class User(val id: Int) : Base() {\n"
        "    /** Name. */\n"
        "    val name: String = \"\"\n"
        "    fun greet(other: User): String {\n"
        "        return \"\"\n"
        "    }\n"
        "    class Inner {\n"
        "        fun f() = 1\n"
        "    }\n"
        "    companion object {\n"
        "        fun create() = User(0)\n"
        "    }\n"
        "}",
        "Class User [class User(val id: Int) : Base()] doc=[/** A user. */]\n"
        "  Variable name [val name: String = \"\"] doc=[/** Name. */] parent=[User]\n"
        "  Method greet [fun greet(other: User): String] parent=[User]\n"
        "  Class Inner [class Inner] parent=[User]\n"
        "    Method f [fun f()] parent=[Inner]\n"},
    OutlineCase{"InterfaceWithMethods",
        "interface Shape {\n    fun area(): Double\n    fun name() = \"shape\"\n}",
        "Interface Shape [interface Shape]\n"
        "  Method area [fun area(): Double] parent=[Shape]\n"
        "  Method name [fun name()] parent=[Shape]\n"},
    OutlineCase{"EnumKeywordInAModifierListLeavesAClass",
        "enum class Color {\n    RED, GREEN;\n    fun hex() = 0\n}",
        "Class Color [enum class Color]\n  Method hex [fun hex()] parent=[Color]\n"},
    OutlineCase{"ObjectIsAClassWithMembers",
        "object Registry {\n    val items = mutableListOf<Int>()\n    fun add(x: Int) {}\n}",
        "Class Registry [object Registry]\n"
        "  Variable items [val items = mutableListOf<Int>()] parent=[Registry]\n"
        "  Method add [fun add(x: Int)] parent=[Registry]\n"},
    OutlineCase{"TopLevelFunctionsWithAndWithoutBody",
        "fun main(args: Array<String>) {\n}\nfun abstractLike(): Int\n",
        "Function main [fun main(args: Array<String>)]\nFunction abstractLike [fun abstractLike(): Int]\n"},
    OutlineCase{"ClassWithoutBodyKeepsItsWholeText",
        "class Empty(val x: Int)\n", "Class Empty [class Empty(val x: Int)]\n"},
    OutlineCase{"MultiLinePropertyKeepsItsFirstLine",
        "val total =\n    1 + 2\nvar count: Int = 0\n",
        "Variable total [val total =]\nVariable count [var count: Int = 0]\n"},
    OutlineCase{"DestructuringDeclarationGivesNothingNotEvenItsInitializer",
        "val (a, b) = pair\nval (c, d) = pairOf(1, 2)\n", ""},
    OutlineCase{"PlainCommentIsNoDoc", "// plain\nfun f() {}\n", "Function f [fun f()]\n"}),
    testing::case_name);

TEST(KotlinExtractorDepth, DeepNestingIsCutAtTheScopeBoundWithoutOverflow) {
  using testing::kDeepNesting;
  using testing::nested;
  using testing::repeat;
  const ParsedFile classes = parse_ok(nested("", "class C {\n", "}\n", ""), SourceLanguage::Kotlin);
  ASSERT_FALSE(classes.symbols.empty());
  EXPECT_EQ(classes.symbols[0].name, "C");
  EXPECT_LE(testing::symbol_depth(classes), static_cast<std::size_t>(kMaxScopeDepth) + 1);
  EXPECT_EQ(outline(parse_ok("fun f() {\n    val x = " + repeat("(", kDeepNesting) + "1" +
                                 repeat(")", kDeepNesting) + "\n}\n",
                             SourceLanguage::Kotlin)),
            "Function f [fun f()]\n");
  EXPECT_EQ(outline(parse_ok(nested("fun g() ", "{", "}", "\n"), SourceLanguage::Kotlin)),
            "Function g [fun g()]\n");
  EXPECT_TRUE(parse_source(repeat("object O {\n", kDeepNesting), SourceLanguage::Kotlin, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
