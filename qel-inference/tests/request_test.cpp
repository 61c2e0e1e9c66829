/*
 * Pins how a GenerateRequest is read from JSON and written back, in both accepted shapes: an
 * object with named keys and an array in declaration order. Inputs go through the read helper or
 * the shared error tables, and results are compared as whole structs or as exact error text.
 * Errors are checked twice, once without a position and once with line and column, because the two
 * routes word some failures differently. The last tests cover the tool parameter wrapper and the
 * exact output text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/inference/request/request.hpp"
#include "qel/inference/request/tool_params.hpp"
#include "read_cases.hpp"

namespace qel::inference {
namespace {

using testing::ErrorCase;
using testing::read;

// Two elements are the shortest array that reads: model may be null but must be there, while the
// six fields after it fall back to defaults. The last input shows that keys are case-sensitive,
// since "Prompt" is skipped as unknown even though its value 5 has the wrong type for a prompt.
TEST(GenerateRequest, PromptAloneTakesEveryDefault) {
  for (const char* text : {R"({"prompt":"hi"})", R"({"prompt":"hi","params":{}})", R"({"prompt":"hi","params":[]})",
                           R"(["hi",null])", R"({"prompt":"hi","model":null,"context":null,"tools":null,)"
                                             R"("images":null,"messages":null,"Prompt":5})"}) {
    auto r = read<GenerateRequest>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, GenerateRequest{.prompt = "hi"}) << text;
    // The comparison above takes its expected values from the struct's own defaults, so it would
    // still pass if one of them changed. These checks pin the optional fields as absent and
    // cache_control as false.
    EXPECT_FALSE(r->model);
    EXPECT_EQ(r->params, GenerateParams{});
    EXPECT_FALSE(r->context || r->tools || r->images || r->messages);
    EXPECT_FALSE(r->cache_control);
  }
  // An empty prompt counts as given; the reader checks that the key is there, not that it has
  // content.
  auto empty = read<GenerateRequest>(R"({"prompt":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->prompt, "");
}

TEST(GenerateRequest, ReadsEveryField) {
  // The keys come in exactly the reverse of declaration order, so this passes only if fields are
  // matched by name. The tools list mixes a number, a string and an object because its elements
  // are kept as raw JSON, not checked as tool definitions.
  auto r = read<GenerateRequest>(
      R"({"cache_control":true,"messages":[{"role":"user","content":"q"}],"images":[{"type":"text","text":"t"},)"
      R"({"type":"audio_url","url":"a"}],"tools":[1,"x",{"name":"f"}],"context":"ctx","params":{"max_tokens":512},)"
      R"("model":"qwen/qwen3-4b:q4_k_m","prompt":"p"})");
  ASSERT_TRUE(r) << r.error().to_string();
  GenerateParams params;
  params.max_tokens = 512;
  // Filled by position, so a field added or moved in the struct must be matched here.
  const GenerateRequest want{
      "p",
      "qwen/qwen3-4b:q4_k_m",
      params,
      "ctx",
      json::Array{1, "x", json::Object{{"name", "f"}}},
      std::vector<ContentBlock>{{ContentBlock::Text{"t"}}, {ContentBlock::AudioUrl{"a", std::nullopt}}},
      std::vector<Message>{{Message::User{"q"}}},
      true};
  EXPECT_EQ(*r, want);

  // Params may itself be an array: [0.2] sets temperature, its first field, and leaves the rest at
  // their defaults. The three [] values must come back as present but empty lists, which differ
  // from the absent ones that null gives.
  auto arr = read<GenerateRequest>(R"(["p","m",[0.2],"c",[],[],[],true])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  GenerateParams cold;
  cold.temperature = 0.2;
  EXPECT_EQ(*arr, (GenerateRequest{"p", "m", cold, "c", json::Array{}, std::vector<ContentBlock>{},
                                   std::vector<Message>{}, true}));
}

TEST(GenerateRequest, ReadErrors) {
  // Null is accepted where a field is optional, such as model or tools, but not for params or
  // cache_control: those have defaults that apply when the key is left out, and an explicit null
  // is a type error. Errors inside nested blocks and messages come through unchanged, without the
  // index of the failing element.
  const ErrorCase cases[] = {
      {"no prompt", R"({"model":"m"})", "missing field `prompt`"},
      {"prompt in capitals only", R"({"Prompt":"hi"})", "missing field `prompt`"},
      {"prompt null", R"({"prompt":null})", "invalid type: null, expected a string"},
      {"prompt as a number", R"({"prompt":1})", "invalid type: integer `1`, expected a string"},
      {"params null", R"({"prompt":"p","params":null})", "invalid type: null, expected struct GenerateParams"},
      {"params as a string", R"({"prompt":"p","params":"x"})",
       "invalid type: string \"x\", expected struct GenerateParams"},
      {"cache_control null", R"({"prompt":"p","cache_control":null})", "invalid type: null, expected a boolean"},
      {"cache_control as a number", R"({"prompt":"p","cache_control":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"tools as an object", R"({"prompt":"p","tools":{}})", "invalid type: map, expected a sequence"},
      {"model as a number", R"({"prompt":"p","model":4})", "invalid type: integer `4`, expected a string"},
      {"bad params value", R"({"prompt":"p","params":{"max_tokens":-5}})",
       "invalid value: integer `-5`, expected u64"},
      {"bad thinking", R"({"prompt":"p","params":{"thinking":"ON"}})",
       "unknown variant `ON`, expected one of `auto`, `on`, `off`"},
      {"failing image block", R"({"prompt":"p","images":[{"type":"text","text":"a"},{"type":"image_url"}]})",
       "missing field `url`"},
      {"failing message", R"({"prompt":"p","messages":[{"role":"system"}]})", "missing field `content`"},
      {"a string", R"("hi")", "invalid type: string \"hi\", expected struct GenerateRequest"},
      {"a number", "4", "invalid type: integer `4`, expected struct GenerateRequest"},
      {"a boolean", "true", "invalid type: boolean `true`, expected struct GenerateRequest"},
      {"null", "null", "invalid type: null, expected struct GenerateRequest"},
      {"empty array", "[]", "invalid length 0, expected struct GenerateRequest with 8 elements"},
      {"prompt alone in an array", R"(["hi"])", "invalid length 1, expected struct GenerateRequest with 8 elements"},
      {"array of nine", R"(["p",null,{},null,null,null,null,false,1])",
       "invalid length 9, expected fewer elements in array"},
  };
  testing::expect_value_errors<GenerateRequest>(cases);
}

TEST(GenerateRequest, TextErrorsCarryTheirPosition) {
  const ErrorCase cases[] = {
      {"duplicate prompt", R"({"prompt":"a","prompt":"b"})", "duplicate field `prompt` at line 1 column 22"},
      {"missing prompt", "{\n  \"model\": \"m\"\n}", "missing field `prompt` at line 3 column 1"},
      {"unknown workload", R"({"prompt":"p","params":{"workload":"now"}})",
       "unknown variant `now`, expected one of `interactive`, `batch`, `background` at line 1 column 40"},
      {"short array", R"(["hi"])", "invalid length 1, expected struct GenerateRequest with 8 elements at line 1 column 6"},
      {"array of nine", R"(["p",null,{},null,null,null,null,false,1])", "trailing characters at line 1 column 40"},
  };
  testing::expect_text_errors<GenerateRequest>(cases);
}

TEST(GenerateRequest, ToolParamsReadOrFailWithBadParams) {
  // The parse result is dereferenced unchecked, so these literals must be valid JSON.
  auto ok = read_tool_params<GenerateRequest>(*json::parse(R"({"prompt":"p","model":"m"})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->model, "m");
  // This input also lacks a prompt, yet the error is about stop: values are read as they come, and
  // missing fields are looked for afterwards.
  auto bad = read_tool_params<GenerateRequest>(*json::parse(R"({"params":{"stop":[1]}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad params: invalid type: integer `1`, expected a string");
  auto missing = read_tool_params<GenerateRequest>(*json::parse("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "bad params: missing field `prompt`");
}

TEST(GenerateRequest, WritesInDeclarationOrderAndRoundTrips) {
  // Absent optionals are written as null and defaults are spelled out, so the output has the same
  // keys whatever was set. Changing a default or the field order changes this text.
  EXPECT_EQ(json::to_string(GenerateRequest{.prompt = "p"}),
            R"({"prompt":"p","model":null,"params":{"temperature":0.7,"top_p":0.9,"top_k":0,"max_tokens":4096,)"
            R"("stop":[],"budget_tokens":0,"workload":"interactive","tool_choice":null,"thinking":"auto"},)"
            R"("context":null,"tools":null,"images":null,"messages":null,"cache_control":false})");
  testing::expect_round_trip(GenerateRequest{.prompt = "p"});
  // Each generation parameter differs from its default, so one lost in writing would come back as
  // the default and break equality. The empty context is there because it must not turn into null.
  testing::expect_round_trip(GenerateRequest{
      "p\u00e9",
      "m",
      GenerateParams{0.0, 1.0, 5, 6, {"a"}, 7, Workload::Background, "required", ThinkingMode::Off},
      "",
      json::Array{json::Object{{"b", 1}, {"a", json::Array{}}}, -3, 2.5},
      std::vector<ContentBlock>{{ContentBlock::VideoPath{"v", 24.0f, 10u}}},
      std::vector<Message>{{Message::Assistant{"", {ToolCall{"i", "n", {}}}}}, {Message::ToolResult{"i", "r"}}},
      true});
}

}  // namespace
}  // namespace qel::inference
