// One attempt of one action: state reads, writes and assertions are done
// here; a tool call goes through the result cache and the rate limiter to a
// built-in inference or memory tool, the installed ToolExecutor, or the
// built-in agent tools.
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "builtin_tools.hpp"
#include "internal.hpp"
#include "qel/engine/agent_basics.hpp"
#include "qel/engine/executor.hpp"
#include "qel/engine/tool_executor.hpp"
#include "qel/engine/value_debug.hpp"

namespace qel::engine {

namespace {

using Answer = std::expected<json::Value, std::string>;

// The prefix by which a ToolExecutor says it has no tool of that name.
constexpr std::string_view kUnknownTool = "unknown tool";

const std::string* key_param(const ir::Action& action) {
  auto it = action.parameters.find("key");
  return it == action.parameters.end() ? nullptr : it->second.get_string();
}

const json::Value* param(const ir::Action& action, std::string_view name) {
  auto it = action.parameters.find(name);
  return it == action.parameters.end() ? nullptr : &it->second;
}

Answer state_write(Runtime& runtime, const ir::Action& action, WriteLedger* ledger) {
  const std::string* key = key_param(action);
  if (!key) return std::unexpected(std::string("state_write requires 'key' parameter"));
  const json::Value* value = param(action, "value");
  StateChange change = runtime.state->set(*key, value ? *value : json::Value(), action.id);
  if (ledger) ledger->add(change.seq);
  return json::Value(fmt::format("written: {}", *key));
}

Answer state_read(Runtime& runtime, const ir::Action& action) {
  const std::string* key = key_param(action);
  if (!key) return std::unexpected(std::string("state_read requires 'key' parameter"));
  return runtime.state->get(*key).value_or(json::Value());
}

Answer assertion(Runtime& runtime, const ir::Action& action) {
  const std::string* key = key_param(action);
  if (!key) return std::unexpected(std::string("assertion requires 'key' parameter"));
  const json::Value* expected_param = param(action, "expected");
  const json::Value expected = expected_param ? *expected_param : json::Value();
  json::Value actual = runtime.state->get(*key).value_or(json::Value());
  if (actual != expected) {
    return std::unexpected(fmt::format("assertion failed: state['{}'] = {}, expected {}", *key,
                                       debug_notation(actual), debug_notation(expected)));
  }
  return json::Value(json::Object{{"asserted", json::Value(*key)}, {"value", std::move(actual)}});
}

// The installed executor's answer; an exception it lets out becomes an error
// text (a time limit's cancellation travels on).
rt::awaitable<Answer> call_executor(ToolExecutor& executor, const std::string& tool, const json::Value& params,
                                    bool alone) {
  std::exception_ptr failure;
  try {
    if (alone) co_return co_await executor.execute_alone(tool, params);
    co_return co_await executor.execute(tool, params);
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(fmt::format("tool '{}' failed: {}", tool, detail::exception_text(failure)));
}

bool is_one_of(std::span<const std::string_view> names, std::string_view tool) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

// The scope of a tool's cached results: the file tools read relative paths
// against the working directory, so their results are kept per working
// directory; other tools have none (the empty text). Nothing when the working
// directory cannot be read: the call then bypasses the cache.
std::optional<std::string> cache_scope(std::string_view tool) {
  if (!is_one_of(agent_basics::kReadOnlyFileTools, tool)) return std::string();
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::nullopt;
  return std::string(cwd.get());
}

// What a tool call read before it ran, to decide afterwards whether its
// result may be stored: the cache's epoch (any write of a file since makes
// the result suspect) and the scope.
struct CacheTicket {
  std::uint64_t epoch = 0;
  std::optional<std::string> scope;
};

// Stores a successful result, unless a file was written or the working
// directory changed while the tool ran.
rt::awaitable<void> store(Runtime& runtime, const std::string& tool, const json::Value& params,
                          const json::Value& result, const CacheTicket& ticket) {
  if (!ticket.scope || !runtime.cache->caches_any()) co_return;
  if (!ticket.scope->empty() && cache_scope(tool) != ticket.scope) co_return;
  co_await runtime.cache->put(tool, params, result, ticket.epoch, *ticket.scope);
}

// Any successful write_file or edit_file, whoever served it, makes the cached
// reads of the file tools stale.
rt::awaitable<void> after_success(ResultCache& cache, std::string_view tool) {
  if (is_one_of(agent_basics::kWritingFileTools, tool)) co_await cache.invalidate(agent_basics::kReadOnlyFileTools);
}

// A built-in agent tool on the blocking pool, as a task of its own: when the
// attempt is abandoned at its time limit the tool still runs to its end, and
// a file it wrote still invalidates the cached reads.
rt::awaitable<agent_basics::ToolResult> agent_tool_task(std::shared_ptr<ResultCache> cache, std::string tool,
                                                        std::shared_ptr<const json::Value> params) {
  auto job = [tool, params] { return agent_basics::execute(tool, *params); };
  auto call = rt::run_blocking(std::move(job));
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(Error{ErrorCode::io, tool, done.error().message});
  if (*done) co_await after_success(*cache, tool);
  co_return std::move(*done);
}

rt::awaitable<Answer> call_agent_tool(Runtime& runtime, const std::string& tool,
                                      const std::shared_ptr<const json::Value>& params, const CacheTicket& ticket) {
  auto task = rt::spawn(agent_tool_task(runtime.cache, tool, params));
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(joined.error().message);
  agent_basics::ToolResult& result = *joined;
  if (!result) co_return std::unexpected(std::move(result.error().message));
  co_await store(runtime, tool, *params, *result, ticket);
  co_return std::move(*result);
}

rt::awaitable<Answer> tool_call(Runtime& runtime, const ir::Action& action, bool alone) {
  if (!action.tool) co_return std::unexpected(std::string("tool_call has no tool"));
  const std::string& tool = *action.tool;
  json::Value params(action.parameters);

  CacheTicket ticket{runtime.cache->epoch(), cache_scope(tool)};
  // (The checks before each wait spare a tool call the coroutine frames and
  // locks of a cache or limiter that has nothing for any tool.)
  if (ticket.scope && runtime.cache->caches_any()) {
    if (auto hit = co_await runtime.cache->get(tool, params, *ticket.scope)) co_return std::move(*hit);
  }
  if (runtime.rate_limiter->limits_any()) co_await runtime.rate_limiter->acquire(tool);

  if (runtime.inference && detail::is_inference_tool(tool)) {
    co_return co_await detail::run_inference_tool(runtime, tool, params);
  }
  if (tool == detail::kConsolidateTool) co_return co_await detail::run_consolidate(runtime);

  std::shared_ptr<ToolExecutor> executor;
  {
    auto slot = co_await runtime.executor.lock();
    executor = *slot;
  }
  if (executor) {
    Answer out = co_await call_executor(*executor, tool, params, alone);
    if (out) {
      if (is_one_of(agent_basics::kWritingFileTools, tool)) co_await after_success(*runtime.cache, tool);
      if (ticket.scope && runtime.cache->caches_any()) co_await store(runtime, tool, params, *out, ticket);
      co_return out;
    }
    if (!out.error().starts_with(kUnknownTool)) co_return out;
  }
  // Shared: an abandoned agent tool may still read it on the blocking pool.
  auto shared = std::make_shared<const json::Value>(std::move(params));
  co_return co_await call_agent_tool(runtime, tool, shared, ticket);
}

}  // namespace

rt::awaitable<std::expected<json::Value, std::string>> perform_action(Runtime& runtime, const ir::Action& action,
                                                                      WriteLedger* ledger, bool alone) {
  switch (action.type) {
    case ir::ActionType::state_write:
      co_return state_write(runtime, action, ledger);
    case ir::ActionType::state_read:
      co_return state_read(runtime, action);
    case ir::ActionType::assertion:
      co_return assertion(runtime, action);
    case ir::ActionType::tool_call:
      break;
  }
  co_return co_await tool_call(runtime, action, alone);
}

}  // namespace qel::engine
