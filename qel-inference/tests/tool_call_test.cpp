/*
 * Checks how ToolCall is read from JSON and written back. Accepted inputs are compared with
 * expected values, rejected ones with exact error texts, and the writing test covers both the
 * direct codec and the helpers that first build a json::Value. The case tables go through the
 * shared helpers of read_cases.hpp, so a reworded reader message shows up here as a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/inference/request/tool_call.hpp"
#include "read_cases.hpp"

namespace qel::inference {
namespace {

using testing::ErrorCase;
using testing::read;

// An absent id and a null id both give nullopt, in the object form as well as the array form.
// Unknown keys such as "extra" are skipped, and key order does not matter.
TEST(ToolCall, ReadsObjectAndArrayForms) {
  struct Case {
    const char* json;
    ToolCall want;
  } cases[] = {
      {R"({"name":"f","arguments":{}})", {std::nullopt, "f", {}}},
      {R"({"id":null,"name":"f","arguments":{}})", {std::nullopt, "f", {}}},
      {R"({"arguments":{"q":[1,{"z":null}]},"extra":1,"name":"search","id":"call_1"})",
       {"call_1", "search", json::Object{{"q", json::Array{1, json::Object{{"z", nullptr}}}}}}},
      {R"([null,"f",{}])", {std::nullopt, "f", {}}},
      {R"(["c","f",{"a":"b"}])", {"c", "f", json::Object{{"a", "b"}}}},
  };
  for (const auto& c : cases) {
    auto t = read<ToolCall>(c.json);
    // ASSERT rather than EXPECT, because the next check dereferences t, which holds an error when
    // reading failed.
    ASSERT_TRUE(t) << c.json << ": " << t.error().to_string();
    EXPECT_EQ(*t, c.want) << c.json;
  }
}

TEST(ToolCall, ReadErrors) {
  // These messages carry no position. For short arrays the number is the index of the first
  // missing required element: [] and [null] both report 1, the place of name, since id at index 0
  // may be absent.
  const ErrorCase cases[] = {
      {"arguments as JSON text", R"({"name":"f","arguments":"{\"a\":1}"})",
       "invalid type: string \"{\\\"a\\\":1}\", expected a map"},
      {"arguments null", R"({"name":"f","arguments":null})", "invalid type: null, expected a map"},
      {"no arguments", R"({"name":"f"})", "missing field `arguments`"},
      {"no name nor arguments", R"({"id":"c"})", "missing field `name`"},
      {"name null", R"({"name":null,"arguments":{}})", "invalid type: null, expected a string"},
      {"id as a number", R"({"id":1,"name":"f","arguments":{}})", "invalid type: integer `1`, expected a string"},
      {"a string", R"("f")", "invalid type: string \"f\", expected struct ToolCall"},
      {"a number", "1", "invalid type: integer `1`, expected struct ToolCall"},
      {"empty array", "[]", "invalid length 1, expected struct ToolCall with 3 elements"},
      {"id only", "[null]", "invalid length 1, expected struct ToolCall with 3 elements"},
      {"id and name", R"(["c","f"])", "invalid length 2, expected struct ToolCall with 3 elements"},
      {"four elements", R"(["c","f",{},1])", "invalid length 4, expected fewer elements in array"},
  };
  testing::expect_value_errors<ToolCall>(cases);
  // Reading from text adds a position. In the duplicate case column 18 is the closing quote of the
  // second "name"; in the missing case column 12 is the closing brace, not the space after it.
  // Four elements also fail differently here: reading stops at the extra 1 in column 13, without
  // counting the length.
  const ErrorCase text[] = {
      {"duplicate name", R"({"name":"f","name":"g","arguments":{}})", "duplicate field `name` at line 1 column 18"},
      {"missing arguments", R"({"name":"f"} )", "missing field `arguments` at line 1 column 12"},
      {"four elements", R"(["c","f",{},1])", "trailing characters at line 1 column 13"},
  };
  testing::expect_text_errors<ToolCall>(text);
}

TEST(ToolCall, WrittenAsSortedValueWithoutAnUnsetId) {
  const ToolCall no_id{std::nullopt, "f", {}};
  // The value form sorts its keys, so arguments precedes name, while direct writing keeps the
  // order id, name, arguments. Both leave out an unset id.
  EXPECT_EQ(json::to_string(tool_call_value(no_id)), R"({"arguments":{},"name":"f"})");
  EXPECT_EQ(json::to_string(no_id), R"({"name":"f","arguments":{}})");

  auto read_back = read<ToolCall>(R"({"name":"f","id":"c1","arguments":{"b":1,"a":{"y":2,"x":[3]}}})");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(json::to_string(tool_call_value(*read_back)),
            R"({"arguments":{"a":{"x":[3],"y":2},"b":1},"id":"c1","name":"f"})");
  EXPECT_EQ(json::to_string(*read_back), R"({"id":"c1","name":"f","arguments":{"a":{"x":[3],"y":2},"b":1}})");

  // The ids and names are out of order on purpose: the list must keep the order of the calls, and
  // sorting applies to keys alone.
  const std::vector<ToolCall> calls{{"2", "second", {}}, {std::nullopt, "first", json::Object{{"k", 1.5}}}};
  EXPECT_EQ(json::to_string(tool_calls_value(calls)),
            R"([{"arguments":{},"id":"2","name":"second"},{"arguments":{"k":1.5},"name":"first"}])");
  EXPECT_EQ(json::to_string(tool_calls_value({})), "[]");
  for (const auto& c : calls) testing::expect_round_trip(c);
}

}  // namespace
}  // namespace qel::inference
