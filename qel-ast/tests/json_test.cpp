// JSON: the keys of the top-level object, and one level of keys below them.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class JsonExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(JsonExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Json)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonExtractor, ::testing::Values(
    OutlineCase{"ScalarsAreVariablesSignedByTheirValue",
        "{\"name\": \"x\", \"version\": 2, \"private\": true, \"main\": null}",
        "Variable name [\"x\"]\nVariable version [2]\nVariable private [true]\nVariable main [null]\n"},
    OutlineCase{"ObjectsAreModulesWithOneLevelOfChildren",
        "{\"scripts\": {\"build\": \"make\", \"env\": {\"CI\": \"1\"}}}",
        "Module scripts []\n  Variable build [\"make\"]\n  Module env []\n"},
    OutlineCase{"ArraySignatureIsWrittenAsInTheSource",
        "{\"list\": [1, 2], \"rows\": [\n  {\"a\": 1}\n]}",
        "Variable list [[1, 2]]\nVariable rows [[\\n  {\"a\": 1}\\n]]\n"},
    OutlineCase{"EmptyKeyStillGivesASymbol", "{\"\": 1, \"\\\"q\\\"\": 2}",
        "Variable  [1]\nVariable \\\"q\\ [2]\n"},
    OutlineCase{"TopLevelArrayOrScalarGivesNothing", "[{\"a\": 1}]\n\"text\"", ""},
    OutlineCase{"EmptyObjectGivesNothing", "{}", ""},
    OutlineCase{"PairWithoutValueHasAnEmptySignature", "{\"a\": }", "Variable a []\n"},
    OutlineCase{"InvalidUtf8ReadsAsEmpty", "{\"k\xff\": 1, \"v\": \"\xc3\"}",
        "Variable  [1]\nVariable v []\n"}),
    testing::case_name);

TEST(JsonExtractorSpans, SymbolsSpanTheirPair) {
  const ParsedFile file = parse_ok("{\n  \"a\": {\"b\": 1}\n}", SourceLanguage::Json);
  ASSERT_EQ(file.symbols.size(), 1u);
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{4, 17, 1, 2, 1, 15}));
  ASSERT_EQ(file.symbols[0].children.size(), 1u);
  EXPECT_EQ(file.symbols[0].children[0].span(), (SourceSpan{10, 16, 1, 8, 1, 14}));
  EXPECT_TRUE(file.imports.empty());
}

TEST(JsonExtractorDepth, DeepNestingGivesTheTopLevelKeys) {
  using testing::kDeepNesting;
  using testing::repeat;
  EXPECT_EQ(outline(parse_ok(testing::nested("{\"a\": ", "[", "]", "}"), SourceLanguage::Json)),
            "Variable a [" + repeat("[", kDeepNesting) + repeat("]", kDeepNesting) + "]\n");
  const ParsedFile objects = parse_ok(
      repeat("{\"k\": ", kDeepNesting) + "1" + repeat("}", kDeepNesting), SourceLanguage::Json);
  EXPECT_EQ(outline(objects), "Module k []\n  Module k []\n");
  EXPECT_TRUE(parse_source("{\"a\": " + repeat("[{", kDeepNesting), SourceLanguage::Json, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
