#include "qel/engine/blocking_tool_executor.hpp"

#include <fmt/format.h>

#include "qel/base/rt.hpp"

namespace qel::engine {

rt::awaitable<std::expected<json::Value, std::string>> BlockingToolExecutor::execute(std::string_view tool,
                                                                                    const json::Value& params) {
  // The job owns its copies: an abandoned call may still be running after the
  // caller's arguments are gone.
  auto job = [fn = fn_, name = std::string(tool), args = params]() -> std::expected<json::Value, std::string> {
    try {
      return (*fn)(name, args);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("tool '{}' failed: {}", name, e.what()));
    } catch (...) {
      return std::unexpected(fmt::format("tool '{}' failed: unknown exception", name));
    }
  };
  auto call = rt::run_blocking(std::move(job));
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error().message);
  co_return std::move(*done);
}

}  // namespace qel::engine
