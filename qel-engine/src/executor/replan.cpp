// The replanning loop around proposal runs, and the trajectory at its end.
#include "qel/engine/replan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/engine/executor.hpp"
#include "qel/engine/trajectory.hpp"
#include "qel/verify/check.hpp"

namespace qel::engine {

namespace {

using eventlog::EventKind;

// Replacements are checked against at most this many actions (more draws a
// warning, not an error).
constexpr std::size_t kReplanActionLimit = 100;

bool has_failed(const ProposalResult& result) {
  return std::any_of(result.results.begin(), result.results.end(),
                     [](const ActionResult& r) { return r.status == ActionStatus::failed; });
}

ReplanContext build_context(const Runtime& runtime, const ir::ActionProposal& first,
                            const ir::ActionProposal& current, const ProposalResult& last, std::uint32_t attempts,
                            std::uint32_t max_replans) {
  ReplanContext ctx;
  ctx.proposal_id = first.id;
  for (const ActionResult& r : last.results) {
    if (r.status == ActionStatus::failed) {
      FailedAction f{r.action_id, r.error.value_or(""), std::nullopt, {}};
      for (const ir::Action& action : current.actions) {
        if (action.id == r.action_id) {
          f.tool = action.tool;
          f.parameters = action.parameters;
          break;
        }
      }
      ctx.failed_actions.push_back(std::move(f));
    } else if (r.status == ActionStatus::succeeded) {
      ctx.succeeded_action_ids.push_back(r.action_id);
    }
  }
  ctx.source = first.source;
  ctx.state_snapshot = runtime.state->snapshot();
  ctx.context = first.context;
  ctx.initial_action_count = first.actions.size();
  ctx.attempt = saturating_add(attempts, 1);
  ctx.replans_remaining = max_replans > ctx.attempt ? max_replans - ctx.attempt : 0;
  return ctx;
}

// The callback's answer; an exception it lets out counts as its error.
rt::awaitable<std::expected<ir::ActionProposal, std::string>> ask(ReplanCallback& callback,
                                                                  const ReplanContext& context) {
  std::exception_ptr failure;
  try {
    co_return co_await callback.replan(context);
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(detail::exception_text(failure));
}

// The messages of the replacement's error findings, or nothing when it may run.
rt::awaitable<std::optional<std::string>> verification_errors(Runtime& runtime, const ir::ActionProposal& proposal) {
  verify::ToolSet names;
  {
    auto tools = co_await runtime.tools->read();
    for (const auto& entry : *tools) names.insert(entry.first);
  }
  const StateMap snapshot = runtime.state->snapshot();
  verify::VerificationResult checked = verify::check_proposal(proposal, &snapshot, &names, kReplanActionLimit);
  if (checked.valid) co_return std::nullopt;
  std::string joined;
  for (const verify::VerificationIssue& issue : checked.issues) {
    if (issue.severity != verify::Severity::error) continue;
    if (!joined.empty()) joined += "; ";
    joined += issue.message;
  }
  co_return joined;
}

}  // namespace

rt::awaitable<ProposalResult> execute_with_replan(Runtime& runtime, const ir::ActionProposal& proposal,
                                                  const log::SpanRef& trace_span) {
  ReplanConfig config;
  {
    auto settings = co_await runtime.replan_config.read();
    config = *settings;
  }
  const std::string& first_id = proposal.id;
  // The proposal being run: the given one (not copied) until a replacement.
  std::optional<ir::ActionProposal> replacement_run;
  const ir::ActionProposal* current = &proposal;
  std::uint32_t attempts = 0;
  RunOutput last;
  TrajectoryOutcome outcome = TrajectoryOutcome::failed;

  for (;;) {
    last = co_await run_proposal(runtime, *current, trace_span);
    if (!has_failed(last.result)) {
      outcome = attempts == 0 ? TrajectoryOutcome::success : TrajectoryOutcome::replan_success;
      break;
    }
    if (attempts >= config.max_replans) {
      if (attempts == 0) {
        outcome = TrajectoryOutcome::failed;
      } else {
        co_await detail::append_event(runtime, EventKind::replan_exhausted, std::nullopt, first_id,
                                      detail::event_data("attempts", json::Value(attempts)));
        outcome = TrajectoryOutcome::replan_exhausted;
      }
      break;
    }
    std::shared_ptr<ReplanCallback> callback;
    {
      auto slot = co_await runtime.replan_callback.lock();
      callback = *slot;
    }
    if (!callback) {
      outcome = TrajectoryOutcome::failed;
      break;
    }
    const ReplanContext context = build_context(runtime, proposal, *current, last.result, attempts, config.max_replans);
    if (config.delay_ms != 0) co_await rt::sleep_for(saturating_millis(config.delay_ms));
    const std::uint32_t attempt = context.attempt;
    co_await detail::append_event(
        runtime, EventKind::replan_attempted, std::nullopt, first_id,
        detail::event_data("attempt", json::Value(attempt), "failed_count", json::Value(context.failed_actions.size())));

    std::expected<ir::ActionProposal, std::string> replacement = co_await ask(*callback, context);
    if (!replacement) {
      // The log stays held from this event through the trajectory's own.
      auto log = co_await runtime.log->lock();
      log->append(EventKind::replan_exhausted, std::nullopt, first_id,
                  {{"reason", json::Value("callback_error")},
                   {"error", json::Value(replacement.error())},
                   {"attempt", json::Value(attempt)}});
      if (auto error = persist_trajectory(runtime, proposal, *current, last.result, TrajectoryOutcome::failed,
                                          attempts, last.snapshots)) {
        log->append(EventKind::action_failed, std::nullopt, first_id,
                    {{"trajectory_persist_error", json::Value(std::move(*error))}});
      }
      co_return std::move(last.result);
    }
    if (config.verify) {
      if (auto errors = co_await verification_errors(runtime, *replacement)) {
        {
          auto log = co_await runtime.log->lock();
          log->append(EventKind::replan_rejected, std::nullopt, first_id,
                      {{"errors", json::Value(std::move(*errors))}, {"attempt", json::Value(attempt)}});
          attempts = attempt;
        }
        continue;  // the proposal that just failed runs again
      }
    }
    co_await detail::append_event(
        runtime, EventKind::replan_proposal_received, std::nullopt, first_id,
        detail::event_data("attempt", json::Value(attempt), "new_action_count",
                          json::Value(replacement->actions.size())));
    replacement_run = std::move(*replacement);
    current = &*replacement_run;
    attempts = attempt;
  }

  if (auto error = persist_trajectory(runtime, proposal, *current, last.result, outcome, attempts, last.snapshots)) {
    co_await detail::append_event(runtime, EventKind::action_failed, std::nullopt, first_id,
                                  detail::event_data("trajectory_persist_error", json::Value(std::move(*error))));
  }
  co_return std::move(last.result);
}

}  // namespace qel::engine
