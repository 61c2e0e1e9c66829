#pragma once
// The engine's ToolExecutor over a Python tool function: the function is
// called with the tool's name and its parameters as compact JSON text and
// answers JSON text (see PyToolCall for where and how it runs).
#include <memory>
#include <optional>
#include <string_view>

#include "qel/engine/tool_executor.hpp"
#include "py_tool_call.hpp"

namespace qel::ffi {

class PyToolExecutor final : public engine::ToolExecutor {
 public:
  explicit PyToolExecutor(Ref tool_fn) : call_(std::move(tool_fn)) {}

  rt::awaitable<std::expected<json::Value, std::string>> execute(std::string_view tool,
                                                                const json::Value& params) override {
    return call_.execute(std::string(tool), params);
  }
  rt::awaitable<std::expected<json::Value, std::string>> execute_alone(std::string_view tool,
                                                                      const json::Value& params) override {
    return call_.execute_alone(std::string(tool), params);
  }

  // See PyToolCall::traverse.
  int traverse(visitproc visit, void* arg) const { return call_.traverse(visit, arg); }

  // Set when a call of this executor resumed an internal failure.
  std::optional<InternalFailure> internal_failure() const { return call_.internal_failure(); }

 private:
  PyToolCall call_;
};

}  // namespace qel::ffi
