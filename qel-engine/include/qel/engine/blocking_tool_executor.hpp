#pragma once
// A ToolExecutor over a plain blocking function: each call runs on the shared
// runtime's blocking pool, never on a worker, so a time limit can abandon a
// call that blocks (the call runs on to its end and its answer is dropped) and
// the tools of one concurrent level run at the same time on several threads.
// The function must therefore be safe to call from several threads at once.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "qel/engine/tool_executor.hpp"

namespace qel::engine {

class BlockingToolExecutor final : public ToolExecutor {
 public:
  // (tool name, parameter object) -> output or error text. An exception it
  // throws answers "tool '{}' failed: {}" with the exception's text.
  using Fn = std::function<std::expected<json::Value, std::string>(const std::string& tool,
                                                                   const json::Value& params)>;

  explicit BlockingToolExecutor(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

  rt::awaitable<std::expected<json::Value, std::string>> execute(std::string_view tool,
                                                                const json::Value& params) override;

 private:
  std::shared_ptr<const Fn> fn_;  // shared with calls that may outlive an abandoned wait
};

}  // namespace qel::engine
