#pragma once
// The interface through which the engine runs tools that are not built in.
// The host installs one (the Python binding: over the Python tool function).
#include <expected>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/base/rt_sync.hpp"

namespace qel::engine {

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  // Runs one tool call: its output, or an error text. An implementation that
  // has no tool of that name answers a text beginning with "unknown tool"; the
  // engine then tries its built-in agent tools. Both arguments stay valid
  // until the returned awaitable completes.
  virtual rt::awaitable<std::expected<json::Value, std::string>> execute(std::string_view tool,
                                                                        const json::Value& params) = 0;

  // The same call when nothing else of the run proceeds while it runs and no
  // time limit applies: an implementation that hands blocking calls to the
  // blocking pool (for concurrency and time limits) may make this one on the
  // calling thread instead. By default, execute.
  virtual rt::awaitable<std::expected<json::Value, std::string>> execute_alone(std::string_view tool,
                                                                              const json::Value& params) {
    return execute(tool, params);
  }
};

}  // namespace qel::engine
