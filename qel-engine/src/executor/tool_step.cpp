// One attempt of one action: state reads, writes and assertions are done
// here; a tool call goes through the result cache and the rate limiter to a
// built-in inference or memory tool, the installed ToolExecutor, or the
// built-in agent tools.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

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
rt::awaitable<Answer> call_executor(ToolExecutor& executor, const std::string& tool, const json::Value& params) {
  std::exception_ptr failure;
  try {
    co_return co_await executor.execute(tool, params);
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(fmt::format("tool '{}' failed: {}", tool, detail::exception_text(failure)));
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
  const auto& writers = agent_basics::kWritingFileTools;
  if (*done && std::find(writers.begin(), writers.end(), tool) != writers.end()) {
    co_await cache->invalidate(agent_basics::kReadOnlyFileTools);
  }
  co_return std::move(*done);
}

rt::awaitable<Answer> call_agent_tool(Runtime& runtime, const std::string& tool,
                                      const std::shared_ptr<const json::Value>& params) {
  const std::uint64_t epoch = runtime.cache->epoch();
  auto task = rt::spawn(agent_tool_task(runtime.cache, tool, params));
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(joined.error().message);
  agent_basics::ToolResult& result = *joined;
  if (!result) co_return std::unexpected(std::move(result.error().message));
  co_await runtime.cache->put(tool, *params, *result, epoch);
  co_return std::move(*result);
}

rt::awaitable<Answer> tool_call(Runtime& runtime, const ir::Action& action) {
  if (!action.tool) co_return std::unexpected(std::string("tool_call has no tool"));
  const std::string& tool = *action.tool;
  // Shared: an abandoned agent tool may still read it on the blocking pool.
  auto params = std::make_shared<const json::Value>(json::Value(action.parameters));

  if (auto hit = co_await runtime.cache->get(tool, *params)) co_return std::move(*hit);
  co_await runtime.rate_limiter->acquire(tool);

  if (runtime.inference && detail::is_inference_tool(tool)) {
    co_return co_await detail::run_inference_tool(runtime, tool, *params);
  }
  if (tool == detail::kConsolidateTool) co_return co_await detail::run_consolidate(runtime);

  std::shared_ptr<ToolExecutor> executor;
  {
    auto slot = co_await runtime.executor.lock();
    executor = *slot;
  }
  if (executor) {
    Answer out = co_await call_executor(*executor, tool, *params);
    if (out) {
      co_await runtime.cache->put(tool, *params, *out);
      co_return out;
    }
    if (!out.error().starts_with(kUnknownTool)) co_return out;
  }
  co_return co_await call_agent_tool(runtime, tool, params);
}

}  // namespace

rt::awaitable<std::expected<json::Value, std::string>> perform_action(Runtime& runtime, const ir::Action& action,
                                                                      WriteLedger* ledger) {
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
  co_return co_await tool_call(runtime, action);
}

}  // namespace qel::engine
