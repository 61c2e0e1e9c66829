#include "builtin_tools.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "internal.hpp"
#include "qel/engine/inference_tools.hpp"
#include "qel/engine/memory_engine.hpp"

namespace qel::engine::detail {

namespace {

constexpr std::array<std::string_view, 6> kInferenceTools = {"infer",    "infer.grounded", "embed",
                                                             "classify", "transcribe",     "synthesize"};

// The action's parameters with the memory context for its prompt, when there
// is a memory engine, a text prompt and a non-empty context; else nothing.
rt::awaitable<std::optional<json::Value>> with_memory_context(Runtime& runtime, const json::Value& params) {
  if (!runtime.memgine) co_return std::nullopt;
  const json::Value* prompt = params.find("prompt");
  if (!prompt || !prompt->is_string()) co_return std::nullopt;
  std::string context;
  {
    rt::MutexGuard guard = co_await runtime.memgine->mutex().lock();
    context = runtime.memgine->build_context_default(*prompt->get_string());
  }
  if (context.empty()) co_return std::nullopt;
  json::Value copy = params;
  copy.set("context", json::Value(std::move(context)));
  co_return copy;
}

rt::awaitable<std::expected<json::Value, std::string>> dispatch(InferenceTools& engine, std::string_view tool,
                                                                const json::Value& params) {
  std::exception_ptr failure;
  try {
    co_return co_await engine.dispatch(tool, params);
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(fmt::format("inference failed: {}", exception_text(failure)));
}

}  // namespace

bool is_inference_tool(std::string_view tool) noexcept {
  for (std::string_view name : kInferenceTools) {
    if (tool == name) return true;
  }
  return false;
}

rt::awaitable<std::expected<json::Value, std::string>> run_inference_tool(Runtime& runtime, const std::string& tool,
                                                                          const json::Value& params) {
  std::optional<json::Value> contextual;
  if (tool == "infer" || tool == "infer.grounded") contextual = co_await with_memory_context(runtime, params);
  const json::Value& handed = contextual ? *contextual : params;
  const std::string_view name = tool == "infer.grounded" ? std::string_view("infer") : std::string_view(tool);
  auto out = co_await dispatch(*runtime.inference, name, handed);
  if (out) co_await runtime.cache->put(tool, handed, *out);
  co_return out;
}

rt::awaitable<std::expected<json::Value, std::string>> run_consolidate(Runtime& runtime) {
  if (!runtime.memgine) {
    co_return std::unexpected(std::string("memory.consolidate requires memgine (attach with with_learning)"));
  }
  ConsolidationReport report;
  {
    rt::MutexGuard guard = co_await runtime.memgine->mutex().lock();
    report = co_await runtime.memgine->consolidate();
  }
  co_await append_event(runtime, EventKind::consolidated, std::nullopt, std::nullopt, report.event_data());
  co_return report.to_value();
}

}  // namespace qel::engine::detail
