// One proposal run: the proposal span and its events, the size limit, the
// levels in order (concurrent or one at a time), budget and abort skips,
// rollback of the run's own writes, results in proposal order and totals.
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "internal.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/id.hpp"
#include "qel/engine/executor.hpp"
#include "qel/engine/idempotency_cache.hpp"
#include "qel/engine/learning.hpp"
#include "qel/ir/dag.hpp"

namespace qel::engine {

namespace {

using eventlog::EventKind;
using eventlog::SpanStatus;

// The working data of one run (private to it).
struct Run {
  Run(Runtime& r, const ir::ActionProposal& p) : runtime(r), proposal(p) {}

  Runtime& runtime;
  const ir::ActionProposal& proposal;
  std::string trace_id;
  std::string span_id;
  log::SpanRef trace_span;  // the diagnostic "proposal.execute" span, when traced
  std::optional<CostBudget> budget;
  std::vector<ActionResult> results;
  std::uint32_t retries = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t actions_executed = 0;
  double total_duration_ms = 0.0;
  bool aborted = false;
  bool budget_exceeded = false;
  PreActionSnapshots snapshots;
  WriteLedger ledger;
  // Action spans left open by a cancellation; the run ends them as it winds up.
  std::vector<std::string> unended_spans;
};

// The diagnostic "action.process" span of an action, under the execution's.
log::SpanRef action_trace_span(const log::SpanRef& parent, const ir::Action& action) {
  if (!parent) return nullptr;
  log::Span in_parent(parent);
  return log::new_span(log::Level::info, kExecutorTarget, "action.process",
                       {{"action_id", action.id},
                        {"action_type", ir::action_type_name(action.type)},
                        {"tool", action.tool ? std::string_view(*action.tool) : std::string_view("none")}});
}

eventlog::EventData action_span_attributes(const ir::Action& action) {
  eventlog::EventData attributes{{"action_id", json::Value(action.id)}};
  if (action.tool) attributes.emplace("tool", json::Value(*action.tool));
  return attributes;
}

// "action.<type>": the name of an action's event-log span.
std::string_view action_span_name(ir::ActionType type) {
  switch (type) {
    case ir::ActionType::tool_call:
      return "action.tool_call";
    case ir::ActionType::state_write:
      return "action.state_write";
    case ir::ActionType::state_read:
      return "action.state_read";
    case ir::ActionType::assertion:
      return "action.assertion";
  }
  return "action.unknown";
}

// The action step: its event-log span around process_action. `alone`: no
// other action of the run proceeds while this one runs (see ToolExecutor).
rt::awaitable<ProcessedAction> run_level_action(Run& run, const ir::Action& action, bool alone) {
  eventlog::EventData attributes = action_span_attributes(action);
  std::string span_id;
  {
    auto log = co_await run.runtime.log->lock();
    span_id = log->begin_span(action_span_name(action.type), run.trace_id, run.span_id, std::move(attributes));
  }
  const log::SpanRef trace_span = action_trace_span(run.trace_span, action);
  // Whatever stops the action from here on (a cancellation at any wait) leaves
  // the span to the run, which ends it once it may wait on the log again.
  try {
    ProcessedAction done =
        co_await process_action(run.runtime, action, run.proposal.id, &run.ledger, trace_span, alone);
    const SpanStatus status = done.result.status == ActionStatus::succeeded ? SpanStatus::Ok
                              : done.result.status == ActionStatus::rejected || done.result.status == ActionStatus::failed
                                  ? SpanStatus::Error
                                  : SpanStatus::Unset;
    {
      auto log = co_await run.runtime.log->lock();
      log->end_span(span_id, status);
    }
    co_return done;
  } catch (...) {
    run.unended_spans.push_back(std::move(span_id));
    throw;
  }
}

void tally(Run& run, const ir::Action& action, ProcessedAction done) {
  run.retries = saturating_add(run.retries, done.retries);
  if (done.result.status != ActionStatus::skipped) {
    run.actions_executed = saturating_add(run.actions_executed, 1);
    if (done.result.status == ActionStatus::succeeded && action.type == ir::ActionType::tool_call) {
      run.tool_calls = saturating_add(run.tool_calls, 1);
    }
  }
  if (done.result.duration_ms) run.total_duration_ms += *done.result.duration_ms;
  run.results.push_back(std::move(done.result));
}

bool budget_holds_back(const Run& run, const ir::Action& action) {
  if (!run.budget) return false;
  const CostBudget& b = *run.budget;
  if (b.max_actions_executed && run.actions_executed >= *b.max_actions_executed) return true;
  if (action.type == ir::ActionType::tool_call && b.max_tool_calls && run.tool_calls >= *b.max_tool_calls) return true;
  if (b.max_total_duration_ms && run.total_duration_ms >= *b.max_total_duration_ms) return true;
  return false;
}

// The state the action's keys have before it runs, for the run's trajectory
// (nothing reads it without a trajectory store).
void keep_snapshot(Run& run, const ir::Action& action) {
  if (!run.runtime.trajectory_store) return;
  run.snapshots.insert_or_assign(action.id, capture_action_state(*run.runtime.state, action));
}

rt::awaitable<void> run_one_at_a_time(Run& run, const std::vector<std::size_t>& level) {
  for (std::size_t pos : level) {
    const ir::Action& action = run.proposal.actions[pos];
    if (run.budget_exceeded) {
      run.results.push_back(ActionResult::skipped(action.id, std::string(kSkipBudget)));
      continue;
    }
    if (run.aborted) {
      run.results.push_back(ActionResult::skipped(action.id, std::string(kSkipAbort)));
      continue;
    }
    if (budget_holds_back(run, action)) {
      run.budget_exceeded = true;
      run.results.push_back(ActionResult::skipped(action.id, std::string(kSkipBudget)));
      continue;
    }
    keep_snapshot(run, action);
    ProcessedAction done = co_await run_level_action(run, action, true);
    const bool aborts = done.result.status == ActionStatus::failed &&
                        action.failure_behavior == ir::FailureBehavior::abort;
    tally(run, action, std::move(done));
    if (aborts) run.aborted = true;
  }
}

// One of a level's slots: takes the level's next action until none is left
// (or the level is cancelled), keeping each result at its action's place.
rt::awaitable<void> run_level_slot(Run& run, const std::vector<std::size_t>& level, std::size_t& next,
                                   std::vector<std::optional<ProcessedAction>>& done) {
  while (next < level.size()) {
    // A cancelled level starts nothing more (the actions it started wind down).
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    const std::size_t i = next++;
    done[i].emplace(co_await run_level_action(run, run.proposal.actions[level[i]], false));
  }
}

rt::awaitable<void> run_concurrently(Run& run, const std::vector<std::size_t>& level) {
  // Every snapshot of the level shows the state before any of its actions ran.
  for (std::size_t pos : level) keep_snapshot(run, run.proposal.actions[pos]);
  // The slots start in order and each takes the next action, so a level no
  // larger than the window starts every action at once, in level order.
  std::size_t next = 0;
  std::vector<std::optional<ProcessedAction>> done(level.size());
  const std::size_t slots = std::min(level.size(), kLevelWindow);
  std::vector<rt::awaitable<void>> works;
  works.reserve(slots);
  for (std::size_t i = 0; i < slots; ++i) works.push_back(run_level_slot(run, level, next, done));
  co_await rt::join_all(std::move(works));
  for (std::size_t i = 0; i < level.size(); ++i) tally(run, run.proposal.actions[level[i]], std::move(*done[i]));
}

rt::awaitable<void> run_level(Run& run, const std::vector<std::size_t>& level) {
  if (run.aborted || run.budget_exceeded) {
    const std::string_view reason = run.budget_exceeded ? kSkipBudget : kSkipEarlierAbort;
    for (std::size_t pos : level) {
      run.results.push_back(ActionResult::skipped(run.proposal.actions[pos].id, std::string(reason)));
    }
    co_return;
  }
  const bool concurrent =
      level.size() >= 2 && std::none_of(level.begin(), level.end(), [&](std::size_t pos) {
        return run.proposal.actions[pos].failure_behavior == ir::FailureBehavior::abort;
      });
  if (concurrent) {
    co_await run_concurrently(run, level);
  } else {
    co_await run_one_at_a_time(run, level);
  }
}

// Undoes the run's own state writes (newest first), records the snapshot and
// the rollback, and forgets the run's idempotent successes.
rt::awaitable<void> roll_back(Run& run, const StateMap& pre_snapshot) {
  std::vector<std::uint64_t> writes = run.ledger.take();
  run.runtime.state->revert(writes);
  {
    auto log = co_await run.runtime.log->lock();
    log->append(EventKind::state_snapshot, std::nullopt, run.proposal.id, {{"state", json::Value(pre_snapshot)}});
    log->append(EventKind::state_rollback, std::nullopt, run.proposal.id,
                {{"rolled_back_to", json::Value("pre-proposal snapshot")}});
  }
  std::unordered_set<std::string_view> succeeded;
  for (const ActionResult& r : run.results) {
    if (r.status == ActionStatus::succeeded) succeeded.insert(r.action_id);
  }
  std::vector<std::string> keys = run.ledger.take_remembered();
  for (const ir::Action& action : run.proposal.actions) {
    if (action.idempotent && succeeded.contains(action.id)) keys.push_back(idempotency_key(action));
  }
  auto cache = co_await run.runtime.idempotency_cache.lock();
  for (const std::string& key : keys) cache->erase(key);
}

// Stable sort by proposal position; unknown ids after all others. Each
// position is looked up once, and results already in order (a run's levels
// mostly finish that way) are left where they are.
void order_results(std::vector<ActionResult>& results, const ActionIndex& index) {
  const std::size_t n = results.size();
  std::vector<std::size_t> position(n);
  bool in_order = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto it = index.find(results[i].action_id);
    position[i] = it == index.end() ? SIZE_MAX : it->second;
    if (i > 0 && position[i] < position[i - 1]) in_order = false;
  }
  if (in_order) return;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return position[a] < position[b]; });
  std::vector<ActionResult> sorted;
  sorted.reserve(n);
  for (std::size_t i : order) sorted.push_back(std::move(results[i]));
  results = std::move(sorted);
}

}  // namespace

json::Object capture_action_state(const StateStore& state, const ir::Action& action) {
  json::Object out;
  auto take = [&](const std::string& key) {
    if (out.contains(key)) return;
    if (auto value = state.get(key)) out.emplace(key, std::move(*value));
  };
  for (const std::string& key : action.state_dependencies) take(key);
  for (const auto& entry : action.expected_effects) take(entry.first);
  if (const std::string* key = ir::explicit_write_key(action)) take(*key);
  return out;
}

rt::awaitable<RunOutput> run_proposal(Runtime& runtime, const ir::ActionProposal& proposal,
                                      const log::SpanRef& trace_span) {
  Run run{runtime, proposal};
  run.trace_id = uuid_v4();
  run.trace_span = trace_span;
  const std::size_t n = proposal.actions.size();
  {
    auto log = co_await runtime.log->lock();
    run.span_id = log->begin_span("proposal.execute", run.trace_id, std::nullopt,
                                  {{"proposal_id", json::Value(proposal.id)}});
  }
  co_await detail::append_event(runtime, EventKind::proposal_received, std::nullopt, proposal.id,
                                detail::event_data("source", json::Value(proposal.source), "action_count", json::Value(n)));

  // Size limit.
  {
    auto caps = co_await runtime.capabilities.read();
    if (*caps && (*caps)->max_actions && n > *(*caps)->max_actions) {
      const std::uint32_t limit = *(*caps)->max_actions;
      RunOutput denied;
      denied.result.proposal_id = proposal.id;
      for (const ir::Action& action : proposal.actions) {
        denied.result.results.push_back(ActionResult::rejected(
            action.id, fmt::format("capability denied: proposal has {} actions, max allowed is {}", n, limit)));
      }
      co_return denied;
    }
  }

  // The journal keeps the run's own records until the run has ended: its
  // actions read what they changed, and an abort rolls them back.
  const StateStore::JournalHold journal_hold = runtime.state->hold_journal();
  const StateMap pre_snapshot = runtime.state->snapshot();
  {
    auto budget = co_await runtime.cost_budget.read();
    run.budget = *budget;
  }
  run.results.reserve(n);
  // A run cancelled from outside (its caller was interrupted) ends as an
  // abort: its own writes are rolled back, then the cancellation goes on.
  std::exception_ptr cancelled;
  try {
    for (const std::vector<std::size_t>& level : ir::ProposalDag::build(proposal.actions)) {
      co_await run_level(run, level);
    }
    co_await rt::checkpoint();
  } catch (...) {
    cancelled = std::current_exception();
    if (!detail::is_cancellation(cancelled)) throw;
  }
  if (cancelled) {
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await roll_back(run, pre_snapshot);
    {
      auto log = co_await runtime.log->lock();
      for (const std::string& span : run.unended_spans) log->end_span(span, SpanStatus::Error);
      log->end_span(run.span_id, SpanStatus::Error);
    }
    std::rethrow_exception(cancelled);
  }
  if (run.aborted) co_await roll_back(run, pre_snapshot);

  const ActionIndex index = index_actions_by_id(proposal.actions);
  order_results(run.results, index);
  CostSummary cost = compute_cost_summary(run.results, run.tool_calls, run.retries);
  {
    auto log = co_await runtime.log->lock();
    log->end_span(run.span_id, run.aborted ? SpanStatus::Error : SpanStatus::Ok);
  }
  RunOutput out{ProposalResult{proposal.id, std::move(run.results), cost}, std::move(run.snapshots)};
  if (runtime.learning && runtime.memgine) {
    // The memory engine lies outside the engine: whatever escapes it only
    // costs the run its learning, never its result.
    std::exception_ptr failure;
    try {
      co_await run_learning_hooks(runtime, out.result.results, proposal);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
      QEL_WARN(kExecutorTarget, "learning hooks failed", {"proposal_id", proposal.id},
               {"error", detail::exception_text(failure)});
    }
  }
  co_return out;
}

namespace {

// The diagnostic span of one execution; none when no sink wants it.
log::SpanRef execution_span(const ir::ActionProposal& proposal) {
  if (!log::enabled(log::Level::info)) return nullptr;
  return log::new_span(log::Level::info, kExecutorTarget, "proposal.execute",
                       {{"proposal_id", proposal.id}, {"action_count", proposal.actions.size()}});
}

}  // namespace

rt::awaitable<ProposalResult> Runtime::execute(ir::ActionProposal proposal) {
  const log::SpanRef span = execution_span(proposal);
  co_return co_await execute_with_replan(*this, proposal, span);
}

}  // namespace qel::engine
