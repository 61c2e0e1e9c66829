// The tracked result's JSON text: sorted keys, usage or null, tool calls.
#include <gtest/gtest.h>

#include "qel/ffi_common/inference_result.hpp"

namespace qel::ffi_common {
namespace {

TEST(GenerateResultJson, Cases) {
  inference::InferenceResult r;
  r.text = "a \"quoted\"\nline\\";
  r.model_used = "m";
  r.latency_ms = 12;
  r.trace_id = "t-1-2";
  EXPECT_EQ(generate_result_to_json(r),
            R"({"latency_ms":12,"model_used":"m","text":"a \"quoted\"\nline\\","tool_calls":[],"trace_id":"t-1-2","usage":null})");
  inference::ToolCall call;
  call.name = "get";
  call.arguments.insert_or_assign("b", 1);
  call.arguments.insert_or_assign("a", 2);
  inference::ToolCall with_id = call;
  with_id.id = "c1";
  r.tool_calls = {call, with_id};
  r.usage = inference::TokenUsage{1, 2, 3, 4};
  EXPECT_EQ(generate_result_to_json(r),
            R"({"latency_ms":12,"model_used":"m","text":"a \"quoted\"\nline\\","tool_calls":[{"arguments":{"a":2,"b":1},"name":"get"},)"
            R"({"arguments":{"a":2,"b":1},"id":"c1","name":"get"}],"trace_id":"t-1-2",)"
            R"("usage":{"completion_tokens":2,"context_window":4,"prompt_tokens":1,"total_tokens":3}})");
}

}  // namespace
}  // namespace qel::ffi_common
