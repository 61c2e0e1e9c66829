/*
 * Checks which part of a text is cut out as JSON. Every text in the table goes through both the
 * object and the array function, since the same input often suits one and not the other. A
 * separate test drives the bracket scan directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qel/ir/json_extract.hpp"

namespace ir = qel::ir;

namespace {

// An empty optional means that nothing may be found.
struct Case {
  const char* name;
  const char* text;
  std::optional<std::string> object;  // extract_json_object
  std::optional<std::string> array;   // extract_json_array
};

class JsonExtract : public testing::TestWithParam<Case> {};

TEST_P(JsonExtract, CutsTheLikelyJson) {
  const Case& c = GetParam();
  EXPECT_EQ(ir::extract_json_object(c.text), c.object);
  EXPECT_EQ(ir::extract_json_array(c.text), c.array);
}

const std::nullopt_t none = std::nullopt;

// JsonFenceHoldingAList shows the fallback order: the fenced text starts with a list, so the
// object function goes on to the first brace inside the fence and returns {"a": 1}. In
// EmptyJsonFence no fence yields an object, and the scan of the whole text finds the one after it.
// PlainFenceNewline gives the array function a block starting with a brace, so its [1] comes from
// the whole text.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonExtract,
    testing::Values(
        Case{"JsonFenceWithBlankLines", "Here:\n```json\n\n  {\"a\": 1}\n\n```\nDone.", "{\"a\": 1}", "{\"a\": 1}"},
        Case{"JsonFenceHoldingAList", "```json\n[{\"a\": 1}, 2]\n```", "{\"a\": 1}", "[{\"a\": 1}, 2]"},
        Case{"PlainFenceNewline", "x\n```\n{\"b\": [1]}\n```", "{\"b\": [1]}", "[1]"},
        Case{"PlainFenceWithLanguage", "```python\nd = {\"c\": {\"d\": 2}}\n```",
             "{\"c\": {\"d\": 2}}", none},
        Case{"PlainFenceStartingWithList", "```\n[1, [2]]\n``` and {\"x\":1}", "{\"x\":1}", "[1, [2]]"},
        Case{"ProseAround", "Sure! {\"a\": {\"b\": 2}} hope this helps {\"c\": 3}", "{\"a\": {\"b\": 2}}", none},
        Case{"BraceInsideString", "ok {\"s\": \"}{\", \"t\": 1} end", "{\"s\": \"}{\", \"t\": 1}", none},
        Case{"EscapedQuoteInString", R"(x {"s": "a\"}b", "n": [1]} y)", R"({"s": "a\"}b", "n": [1]})", "[1]"},
        Case{"UnclosedFirstBraceHidesLaterObject", "{ broken and then {\"a\": 1}", none, none},
        Case{"NoBracketsAtAll", "no json here", none, none},
        // For the array, the first "[" (inside a string) is the one tried; the
        // scan then sees the quotes out of step and never closes.
        Case{"SquareBracketsIgnoredForObjects", "{\"a\": \"[\", \"b\": []}", "{\"a\": \"[\", \"b\": []}", none},
        Case{"ArrayFromProse", "The list: [1, \"]\", [2, 3]] end", none, "[1, \"]\", [2, 3]]"},
        Case{"EmptyJsonFence", "```json\n```\n{\"z\":0}", "{\"z\":0}", none},
        Case{"UnterminatedFence", "```json\n{\"a\":1}", "{\"a\":1}", none},
        Case{"NestedObjectsWhole", "{\"a\":{\"b\":{\"c\":{}}}}", "{\"a\":{\"b\":{\"c\":{}}}}", none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractBalanced, OnlyTheFirstOpeningIsTried) {
  EXPECT_EQ(ir::extract_balanced("(a (b) c) (d)", '(', ')'), "(a (b) c)");
  // The depth reaches 2 and the text ends before it is back at 0.
  EXPECT_EQ(ir::extract_balanced("((", '(', ')'), std::nullopt);
  // A closing bracket before the first opening is never counted, as the scan starts at the
  // opening.
  EXPECT_EQ(ir::extract_balanced(") (x)", '(', ')'), "(x)");
  EXPECT_EQ(ir::extract_balanced("", '{', '}'), std::nullopt);
  // A string never closed swallows the rest.
  EXPECT_EQ(ir::extract_balanced("{\"a}", '{', '}'), std::nullopt);
}

}  // namespace
