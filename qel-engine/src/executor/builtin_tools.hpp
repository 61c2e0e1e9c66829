#pragma once
// The tool names the tool step answers itself: six inference tools (only while
// an inference engine is attached) and "memory.consolidate" (always).
#include <expected>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/engine/runtime.hpp"

namespace qel::engine::detail {

inline constexpr std::string_view kConsolidateTool = "memory.consolidate";

// infer, infer.grounded, embed, classify, transcribe, synthesize (exact names).
bool is_inference_tool(std::string_view tool) noexcept;

// Runs an inference tool through the attached engine (which must be there):
// infer and infer.grounded get the memory context for a text "prompt" when a
// memory engine is attached; a success is stored in the result cache under
// the parameters as handed on. Errors are the inference error's text.
rt::awaitable<std::expected<json::Value, std::string>> run_inference_tool(Runtime& runtime, const std::string& tool,
                                                                          const json::Value& params);

// One consolidation pass of the attached memory engine, its "consolidated"
// event, and the report as output (never cached).
rt::awaitable<std::expected<json::Value, std::string>> run_consolidate(Runtime& runtime);

}  // namespace qel::engine::detail
