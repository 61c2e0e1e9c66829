#pragma once
// The JSON text of a tracked generation's result, as the tracked infer
// methods return it: one compact object with sorted keys — latency_ms,
// model_used, text, tool_calls, trace_id, usage (an object, or null).
#include <string>

#include "qel/base/json.hpp"
#include "qel/inference/engine/inference_engine.hpp"

namespace qel::ffi_common {

std::string generate_result_to_json(const inference::InferenceResult& result);
json::Value usage_to_json(const inference::TokenUsage& usage);

}  // namespace qel::ffi_common
