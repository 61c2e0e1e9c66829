// Generation results and token usage as the JSON text the binding returns.
#include "qel/base/gcc12_warnings.hpp"

#include "qel/ffi_common/inference_result.hpp"

namespace qel::ffi_common {

json::Value usage_to_json(const inference::TokenUsage& usage) {
  json::Object o;
  o.insert_or_assign("completion_tokens", usage.completion_tokens);
  o.insert_or_assign("context_window", usage.context_window);
  o.insert_or_assign("prompt_tokens", usage.prompt_tokens);
  o.insert_or_assign("total_tokens", usage.total_tokens);
  return json::Value(std::move(o));
}

std::string generate_result_to_json(const inference::InferenceResult& result) {
  json::Object o;
  o.insert_or_assign("text", result.text);
  o.insert_or_assign("tool_calls", inference::tool_calls_value(result.tool_calls));
  o.insert_or_assign("model_used", result.model_used);
  o.insert_or_assign("latency_ms", result.latency_ms);
  o.insert_or_assign("trace_id", result.trace_id);
  o.insert_or_assign("usage", result.usage ? usage_to_json(*result.usage) : json::Value(nullptr));
  return json::to_string(json::Value(std::move(o)));
}

}  // namespace qel::ffi_common
