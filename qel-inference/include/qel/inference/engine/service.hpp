#pragma once
// The built-in inference tools of the execution engine: a plan calls the
// inference engine as if it were a tool. dispatch_inference_tool reads the
// tool's parameters into its request record, runs the engine operation and
// answers a JSON value whose objects keep their keys sorted.
//
// InferenceToolsService is the executor's seam (engine::InferenceTools) over
// one shared engine; the runtime attaches it where plans may use the tools.
#include <expected>
#include <memory>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/engine/inference_tools.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference {

// "infer", "embed", "classify", "transcribe", "synthesize", "generate_image"
// and "generate_video", matched exactly. Failures: "unknown inference tool: "
// + name; "bad params: " + the reader's message; the operation's own errors
// unchanged; image and video generation always fail (no backend exists).
rt::awaitable<std::expected<json::Value, InferenceError>> dispatch_inference_tool(
    std::shared_ptr<InferenceEngine> engine, std::string_view tool, const json::Value& params);

// The "infer" answer: latency_ms, model_used, text, tool_calls (only when
// there are some), usage (only when known: completion_tokens and prompt_tokens).
json::Value infer_tool_value(const InferenceResult& result);

class InferenceToolsService final : public engine::InferenceTools {
 public:
  explicit InferenceToolsService(std::shared_ptr<InferenceEngine> engine) : engine_(std::move(engine)) {}
  // The error is the inference error's display text.
  rt::awaitable<std::expected<json::Value, std::string>> dispatch(std::string_view tool,
                                                                 const json::Value& params) override;

 private:
  std::shared_ptr<InferenceEngine> engine_;
};

}  // namespace qel::inference
