// Ruby: classes and modules with their members, methods, constants and requires.
#include "languages/mod.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class RubyExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(RubyExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Ruby)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RubyExtractor, ::testing::Values(
    OutlineCase{"ModuleClassMethodNest",
        "module A\n  class B\n    def m\n    end\n  end\nend",
        "Module A [module A]\n  Class B [class B] parent=[A]\n    Method m [def m\\n    end] parent=[B]\n"},
    OutlineCase{"TopLevelDefIsAFunctionAndSelfDefAlwaysAMethod",
        "def area(w, h)\n  w * h\nend\ndef self.build; new; end\nclass C\n  def self.make(x)\n    x\n  end\nend",
        "Function area [def area(w, h)]\nMethod build [def self.build;]\n"
        "Class C [class C]\n  Method make [def self.make(x)] parent=[C]\n"},
    OutlineCase{"ClassHeaderStopsAtTheBody",
        "class Foo < Bar\n  X = 1\nend", "Class Foo [class Foo < Bar]\n  Variable X [X = 1] parent=[Foo]\n"},
    OutlineCase{"EmptyClassTakesItsFirstLine",
        "class Foo; end\nclass Bar < Base  \nend", "Class Foo [class Foo; end]\nClass Bar [class Bar < Base]\n"},
    OutlineCase{"RequiresWithQuotesAndParentheses",
        "require \"json\"\nrequire 'set'\nrequire_relative(\"../lib/util\")\nKernel.require 'x'",
        "import [json]\nimport [set]\nimport [../lib/util]\nimport [x]\n"},
    OutlineCase{"RequireWithoutArgumentsOrOtherCallsGiveNothing",
        "require\nload 'x.rb'\nputs('a')", ""},
    OutlineCase{"RequireInAClassBodyIsDropped",
        "class A\n  require 'inner'\nend\nrequire 'outer'", "Class A [class A]\nimport [outer]\n"},
    OutlineCase{"ConstantsStartWithACapital",
        "MAX = 10\nConfig::LIMIT = 5\nlimit = 3\n@count = 0\n$g = 1\n\xC3\x89T\xC3\x89 = 1",
        "Variable MAX [MAX = 10]\nVariable Config::LIMIT [Config::LIMIT = 5]\n"},
    OutlineCase{"EndlessAndBodylessMethods",
        "def twice(x) = x * 2\ndef empty\nend",
        "Function twice [def twice(x) =]\nFunction empty [def empty\\nend]\n"},
    OutlineCase{"DeclarationsInBodiesBlocksAndConditionalsAreNotFound",
        "def outer\n  def inner; end\nend\n"
        "if x\n  class Hidden; end\nend\n"
        "items.each do\n  def in_block; end\nend\n"
        "class A\n  class << self\n    def secret; end\n  end\nend",
        "Function outer [def outer]\nClass A [class A]\n"},
    OutlineCase{"DocCommentsNeedTwoHashesAndASpace",
        "## Greets.\ndef hi; end\n# plain\ndef bye; end\n##nospace\ndef no; end",
        "Function hi [def hi; end] doc=[## Greets.]\nFunction bye [def bye; end]\nFunction no [def no; end]\n"}),
    testing::case_name);

TEST(RubyExtractorSpans, ConstantSpanIsTheAssignment) {
  const ParsedFile file = parse_ok("x = 1\n  MAX = 10\n", SourceLanguage::Ruby);
  ASSERT_EQ(file.symbols.size(), 1u);
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{8, 16, 1, 2, 1, 10}));
}

TEST(RubyExtractorDepth, DeepNestingIsCutAtTheScopeBoundWithoutOverflow) {
  using testing::kDeepNesting;
  using testing::nested;
  using testing::repeat;
  const ParsedFile modules = parse_ok(nested("", "module M\n", "end\n", ""), SourceLanguage::Ruby);
  ASSERT_EQ(modules.symbols.size(), 1u);
  EXPECT_EQ(modules.symbols[0].name, "M");
  EXPECT_GE(testing::symbol_depth(modules), 32u);
  EXPECT_LE(testing::symbol_depth(modules), static_cast<std::size_t>(kMaxScopeDepth) + 1);
  EXPECT_EQ(outline(parse_ok(nested("def f\n  x = ", "[", "]", "\nend"), SourceLanguage::Ruby)),
            "Function f [def f]\n");
  EXPECT_TRUE(parse_source(repeat("class C\n", kDeepNesting), SourceLanguage::Ruby, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
