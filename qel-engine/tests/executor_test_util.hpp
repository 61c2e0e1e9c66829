#pragma once
// Fixtures of the executor tests: proposals from JSON text, a scripted tool
// executor that records its calls, and readers of the event log and results
// that mask what differs between runs (times, durations).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "qel/base/json.hpp"
#include "qel/base/rt.hpp"
#include "qel/engine/executor.hpp"
#include "qel/engine/runtime.hpp"
#include "qel/engine/tool_executor.hpp"
#include "qel/ir/actions.hpp"

namespace qel::engine::testing {

using Answer = std::expected<json::Value, std::string>;

inline ir::ActionProposal proposal(std::string_view text) {
  auto p = ir::parse_proposal(text);
  if (!p) {
    ADD_FAILURE() << "bad proposal in test: " << p.error().to_string();
    std::abort();
  }
  return std::move(*p);
}

// A tool executor answering from a script per tool name (unknown names answer
// "unknown tool: <name>"), recording every call as "tool <params JSON>".
class ScriptedExecutor final : public ToolExecutor {
 public:
  using Script = std::function<Answer(const json::Value& params, int call)>;

  ScriptedExecutor& on(std::string tool, Script script) {
    std::lock_guard lock(mu_);
    scripts_[std::move(tool)] = std::move(script);
    return *this;
  }
  // Always answers this value.
  ScriptedExecutor& answer(std::string tool, json::Value v) {
    return on(std::move(tool), [v](const json::Value&, int) -> Answer { return v; });
  }
  // Fails the first `failures` calls with "boom N", then answers `v`.
  ScriptedExecutor& fail_then(std::string tool, int failures, json::Value v) {
    return on(std::move(tool), [failures, v](const json::Value&, int call) -> Answer {
      if (call <= failures) return std::unexpected("boom " + std::to_string(call));
      return v;
    });
  }

  rt::awaitable<Answer> execute(std::string_view tool, const json::Value& params) override {
    Script script;
    int call = 0;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(tool) + " " + json::to_string(params));
      call = ++counts_[std::string(tool)];
      auto it = scripts_.find(std::string(tool));
      if (it == scripts_.end()) co_return std::unexpected("unknown tool: " + std::string(tool));
      script = it->second;
    }
    co_return script(params, call);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;  // guarded by mu_
  std::map<std::string, int> counts_;      // guarded by mu_
  std::vector<std::string> calls_;         // guarded by mu_
};

inline std::vector<eventlog::Event> events_of(Runtime& r) {
  return block([](Runtime& r) -> rt::awaitable<std::vector<eventlog::Event>> {
    auto log = co_await r.log->lock();
    co_return std::vector<eventlog::Event>(log->events().begin(), log->events().end());
  }(r));
}

inline std::vector<eventlog::SpanRecord> spans_of(Runtime& r) {
  return block([](Runtime& r) -> rt::awaitable<std::vector<eventlog::SpanRecord>> {
    auto log = co_await r.log->lock();
    co_return std::vector<eventlog::SpanRecord>(log->spans().begin(), log->spans().end());
  }(r));
}

// "kind" or "kind:action_id" per event, in order.
inline std::vector<std::string> event_kinds(Runtime& r, bool with_action = false) {
  std::vector<std::string> out;
  for (const auto& e : events_of(r)) {
    std::string s(eventlog::event_kind_name(e.kind));
    if (with_action && e.action_id) s += ":" + *e.action_id;
    out.push_back(std::move(s));
  }
  return out;
}

// Compact JSON of the events' data, one per event.
inline std::vector<std::string> event_data(Runtime& r) {
  std::vector<std::string> out;
  for (const auto& e : events_of(r)) out.push_back(json::to_string(json::Value(e.data)));
  return out;
}

// The result's JSON text (fields in record order) with every timestamp
// written as "T" and every positive duration (of results and of the total)
// as "D"; a zero duration stays 0.0.
inline std::string masked(const ProposalResult& result) {
  std::string text = json::to_string(result);
  text = std::regex_replace(text, std::regex(R"("timestamp":"[^"]*")"), R"("timestamp":"T")");
  text = std::regex_replace(text, std::regex(R"("(total_)?duration_ms":(0\.0*[1-9][0-9.e-]*|[1-9][0-9.e+-]*))"),
                            R"("$1duration_ms":"D")");
  return text;
}

inline ProposalResult run(Runtime& r, const ir::ActionProposal& p) { return block(r.execute(p)); }

}  // namespace qel::engine::testing
