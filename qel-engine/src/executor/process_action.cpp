// One action from admission to result: idempotent reuse, capabilities,
// validation, policies, the attempt loop with time limits and growing pauses,
// the state changes, the events, and remembering idempotent successes.
#include <fmt/format.h>

#include <limits>

#include "internal.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/engine/executor.hpp"
#include "qel/engine/idempotency_cache.hpp"
#include "qel/engine/validation.hpp"

namespace qel::engine {

namespace {

using Answer = std::expected<json::Value, std::string>;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// The capability refusal of an action, if any.
std::optional<std::string> capability_refusal(const Capabilities& caps, const ir::Action& action) {
  switch (action.type) {
    case ir::ActionType::tool_call:
      if (action.tool && !allows_tool(caps, *action.tool)) {
        return fmt::format("capability denied: tool '{}' not allowed", *action.tool);
      }
      break;
    case ir::ActionType::state_write:
    case ir::ActionType::state_read: {
      auto it = action.parameters.find("key");
      const std::string* key = it == action.parameters.end() ? nullptr : it->second.get_string();
      if (key && !allows_state_key(caps, *key)) {
        return fmt::format("capability denied: state key '{}' not allowed", *key);
      }
      break;
    }
    case ir::ActionType::assertion:
      break;
  }
  return std::nullopt;
}

rt::awaitable<ProcessedAction> reject(Runtime& runtime, const ir::Action& action, const std::string& proposal_id,
                                      std::string message) {
  co_await detail::append_event(runtime, eventlog::EventKind::action_rejected, action.id, proposal_id);
  co_return ProcessedAction{ActionResult::rejected(action.id, std::move(message)), 0};
}

rt::awaitable<void> perform_into(Runtime& runtime, const ir::Action& action, WriteLedger* ledger,
                                 std::optional<Answer>& out) {
  out = co_await perform_action(runtime, action, ledger);
}

// One attempt under the action's time limit. The attempt wins a tie with its
// deadline: an answer that is there when the deadline is noticed (always so
// for work that never waits, whatever the limit) stands. An exception that
// escapes the tool step (other than a cancellation from outside) is a failed
// attempt.
rt::awaitable<Answer> attempt(Runtime& runtime, const ir::Action& action, WriteLedger* ledger, bool alone) {
  std::exception_ptr failure;
  try {
    if (!action.timeout_ms) co_return co_await perform_action(runtime, action, ledger, alone);
    std::optional<Answer> answer;
    auto limited =
        co_await rt::with_timeout(perform_into(runtime, action, ledger, answer), saturating_millis(*action.timeout_ms));
    if (answer) co_return std::move(*answer);
    if (!limited && limited.error().code == rt::ErrorCode::timed_out) {
      co_return std::unexpected(fmt::format("action timed out after {}ms", *action.timeout_ms));
    }
    co_return std::unexpected(limited ? std::string("action ended without an answer") : limited.error().message);
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(fmt::format("action failed: {}", detail::exception_text(failure)));
}

// The state keys the action changed since `mark`: its expected effects (just
// written), then every later journal record's key not already present, with
// that record's new value, whoever wrote it.
json::Object collect_changes(Runtime& runtime, const ir::Action& action, std::size_t mark, WriteLedger* ledger) {
  json::Object changes;
  for (const auto& [key, value] : action.expected_effects) {
    StateChange change = runtime.state->set(key, value, action.id);
    if (ledger) ledger->add(change.seq);
    changes.insert_or_assign(key, value);
  }
  for (StateChange& record : runtime.state->changes_since(mark)) {
    if (changes.contains(record.key)) continue;
    changes.emplace(std::move(record.key), record.new_value ? std::move(*record.new_value) : json::Value());
  }
  return changes;
}

}  // namespace

std::uint64_t attempt_count(const ir::Action& action) noexcept {
  if (action.failure_behavior != ir::FailureBehavior::retry) return 1;
  return std::uint64_t{action.max_retries} + 1;  // at most 2^32: no overflow in 64 bits
}

time::Duration saturating_millis(std::uint64_t ms) noexcept {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(time::Duration::max().count() / 1'000'000);
  if (ms > kMaxMs) return time::Duration::max();
  return std::chrono::milliseconds(ms);
}

time::Duration retry_pause(std::uint64_t attempt) noexcept {
  if (attempt < 2) return time::Duration::zero();
  const std::uint64_t doublings = attempt - 2;
  // 100 ms << 36 already exceeds the largest duration (about 292 years).
  if (doublings >= 36) return time::Duration::max();
  return saturating_millis(std::uint64_t{100} << doublings);
}

rt::awaitable<ProcessedAction> process_action(Runtime& runtime, const ir::Action& action,
                                              std::string_view proposal_id_view, WriteLedger* ledger,
                                              const log::SpanRef& trace_span, bool alone) {
  using eventlog::EventKind;
  const std::string proposal_id(proposal_id_view);

  // 1. Idempotent reuse.
  if (action.idempotent) {
    const std::string key = idempotency_key(action);
    auto cache = co_await runtime.idempotency_cache.lock();
    if (auto it = cache->find(key); it != cache->end()) {
      ActionResult reused = it->second;
      reused.action_id = action.id;
      reused.duration_ms = 0.0;
      reused.timestamp = time::now();
      {
        auto log = co_await runtime.log->lock();
        log->append(EventKind::action_deduplicated, action.id, proposal_id,
                    {{"cached_action_id", json::Value(it->second.action_id)}});
      }
      co_return ProcessedAction{std::move(reused), 0};
    }
  }

  // 2. Capabilities (the read lock stays held while a refusal is logged).
  {
    auto caps = co_await runtime.capabilities.read();
    if (*caps) {
      if (auto refusal = capability_refusal(**caps, action)) {
        co_return co_await reject(runtime, action, proposal_id, std::move(*refusal));
      }
    }
  }

  // 3. Validation.
  ActionValidation validation;
  {
    auto tools = co_await runtime.tools->read();
    validation = validate_action(action, *runtime.state, *tools);
  }
  if (!validation.valid()) {
    std::vector<std::string> messages;
    for (ValidationError& e : validation.errors) messages.push_back(std::move(e.message));
    co_return co_await reject(runtime, action, proposal_id, join(messages));
  }

  // 4. Policies (their read lock stays held while the violation is logged).
  {
    auto policies = co_await runtime.policies->read();
    std::vector<PolicyViolation> violations = policies->check_all(action, *runtime.state);
    if (!violations.empty()) {
      std::vector<std::string> messages;
      for (const PolicyViolation& v : violations) {
        messages.push_back(fmt::format("policy '{}': {}", v.policy_name, v.message));
      }
      ActionResult rejected = ActionResult::rejected(action.id, join(messages));
      {
        auto log = co_await runtime.log->lock();
        log->append(EventKind::policy_violation, action.id, proposal_id, {});
      }
      co_return ProcessedAction{std::move(rejected), 0};
    }
  }

  // 6. Attempts.
  const std::uint64_t attempts = attempt_count(action);
  std::optional<std::string> last_error;
  std::uint32_t retries = 0;
  std::optional<ActionResult> succeeded;
  for (std::uint64_t n = 1; n <= attempts && !succeeded; ++n) {
    if (n >= 2) {
      retries = saturating_add(retries, 1);
      const time::Duration pause = retry_pause(n);
      QEL_DEBUG(kExecutorTarget, "retry pause", {"action_id", action.id}, {"attempt", n},
                {"pause_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()});
      co_await rt::sleep_for(pause);
    }
    // 5. on the first attempt, or the retry; each with its "executing" under
    // one hold of the log.
    {
      auto log = co_await runtime.log->lock();
      if (n == 1) {
        log->append(EventKind::action_validated, action.id, proposal_id, {});
      } else {
        log->append(EventKind::action_retrying, action.id, proposal_id, {{"attempt", json::Value(n)}});
      }
      log->append(EventKind::action_executing, action.id, proposal_id, {});
    }
    const time::Instant start = time::monotonic_now();
    const std::size_t mark = runtime.state->journal_len();
    Answer answer = co_await attempt(runtime, action, ledger, alone);
    const double duration_ms = std::chrono::duration<double, std::milli>(time::monotonic_now() - start).count();

    if (!answer) {
      last_error = std::move(answer.error());
      co_await detail::append_event(runtime, EventKind::action_failed, action.id, proposal_id,
                                    detail::event_data("error", json::Value(*last_error), "attempt", json::Value(n)));
      continue;
    }
    json::Object changes = collect_changes(runtime, action, mark, ledger);
    {
      auto log = co_await runtime.log->lock();
      log->append(EventKind::action_succeeded, action.id, proposal_id, {{"duration_ms", json::Value(duration_ms)}});
      if (!changes.empty()) {
        log->append(EventKind::state_changed, action.id, proposal_id, {{"changes", json::Value(changes)}});
      }
    }
    ActionResult r;
    r.action_id = action.id;
    r.status = ActionStatus::succeeded;
    r.output = std::move(*answer);
    r.state_changes = std::move(changes);
    r.duration_ms = duration_ms;
    r.timestamp = time::now();
    succeeded = std::move(r);
  }

  // 7.
  ActionResult result;
  if (succeeded) {
    result = std::move(*succeeded);
  } else if (action.failure_behavior == ir::FailureBehavior::skip) {
    result = ActionResult::skipped(action.id, last_error.value_or("all attempts exhausted"));
  } else {
    result.action_id = action.id;
    result.status = ActionStatus::failed;
    result.error = last_error.value_or("all attempts exhausted");
    result.timestamp = time::now();
  }

  // 8. Remember an idempotent success.
  if (action.idempotent && result.status == ActionStatus::succeeded) {
    std::string key = idempotency_key(action);
    // Noted before the entry exists, so that a cancellation at any later point
    // still finds it to forget.
    if (ledger) ledger->add_remembered(key);
    auto cache = co_await runtime.idempotency_cache.lock();
    cache->insert_or_assign(std::move(key), result);
  }

  // 9.
  if (log::enabled(log::Level::info)) {
    log::Span in_span(trace_span);
    QEL_INFO(kExecutorTarget, "action completed", {"status", json::enum_name(result.status)},
             {"duration_ms", result.duration_ms ? fmt::format("{}", *result.duration_ms) : std::string("none")});
  }
  co_return ProcessedAction{std::move(result), retries};
}

}  // namespace qel::engine
