#pragma once
// The executor: runs a proposal against a Runtime. Runtime::execute is the
// public entry; the operations below are its steps, exposed for the other
// parts of the executor and for tests.
//
//   Runtime::execute -> execute_with_replan (replan.cpp)
//     -> run_proposal, once per proposal run: proposal_received, the size
//        limit, the levels of ProposalDag in order, budget and abort skips,
//        rollback, results in proposal order, totals, learning hooks
//       -> process_action, once per action started: idempotent reuse,
//          capabilities, validation, policies, attempts with time limits and
//          growing pauses, state changes, events
//         -> perform_action, once per attempt: state read/write/assertion,
//            or a tool call through the result cache, the rate limiter, the
//            built-in inference and memory tools, the installed ToolExecutor
//            and the built-in agent tools
//
// Threads: one execution is one task on the shared runtime. The actions of a
// concurrent level (two or more actions, none with failure_behavior abort)
// are awaited together on that task and interleave at their waits (at most
// kLevelWindow of them at once). The executor never blocks a worker on a
// tool: the installed ToolExecutor must not block the calling thread
// (BlockingToolExecutor moves a blocking function to the blocking pool), and
// the built-in agent tools run on the blocking pool. So the tools of one concurrent level may be called from
// several threads at once.
//
// Locks: the Runtime's locks are taken one at a time and briefly, never
// across a tool call, an attempt, a pause or a replan wait; the event log's
// mutex is always the innermost. Exceptions: the memory engine's mutex is held
// across one context build or consolidation pass, and by the learning hooks
// across their pass with the event log's mutex inside it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/log.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/base/time.hpp"
#include "qel/engine/result.hpp"
#include "qel/engine/runtime.hpp"
#include "qel/ir/actions.hpp"

namespace qel::engine {

// The tracing target of the executor's diagnostics.
inline constexpr std::string_view kExecutorTarget = "qel_engine::executor";

// The state writes a run made itself (their journal sequence numbers), so that
// an abort undoes exactly those, and the idempotency keys its successes were
// remembered under, so that an abort forgets them too (a cancelled level never
// reports the results of the actions that finished in it, but their cache
// entries are there). Safe to use from several threads.
class WriteLedger {
 public:
  void add(std::uint64_t seq) {
    std::lock_guard lock(mu_);
    seqs_.push_back(seq);
  }
  std::vector<std::uint64_t> take() {
    std::lock_guard lock(mu_);
    return std::move(seqs_);
  }
  void add_remembered(std::string idempotency_key) {
    std::lock_guard lock(mu_);
    remembered_.push_back(std::move(idempotency_key));
  }
  std::vector<std::string> take_remembered() {
    std::lock_guard lock(mu_);
    return std::move(remembered_);
  }

 private:
  std::mutex mu_;
  std::vector<std::uint64_t> seqs_;       // guarded by mu_
  std::vector<std::string> remembered_;  // guarded by mu_
};

// The most actions of one concurrent level in flight at once; the others
// start, in level order, as those finish. Each action in flight holds its
// coroutine frames and working data while it waits, so a level of many
// thousands started all at once costs memory (and time) faster than
// linearly. As many as the blocking pool has threads: the tools of a level
// that block still overlap as far as the pool allows.
inline constexpr std::size_t kLevelWindow = 512;

// One proposal run: its result and the pre-action state of every action that
// ran (kept only when the runtime has a trajectory store, their one reader).
struct RunOutput {
  ProposalResult result;
  PreActionSnapshots snapshots;
};

// One processed action and the attempts it made after its first.
struct ProcessedAction {
  ActionResult result;
  std::uint32_t retries = 0;
};

// Runs the proposal, then replacement proposals from the replan callback as
// the runtime's ReplanConfig allows, records the trajectory, and returns the
// last run's result. Never fails. `trace_span`, when given, is the diagnostic
// span the actions' "action.process" spans are made under.
rt::awaitable<ProposalResult> execute_with_replan(Runtime& runtime, const ir::ActionProposal& proposal,
                                                  const log::SpanRef& trace_span = nullptr);

// One pass over one proposal. Never fails.
rt::awaitable<RunOutput> run_proposal(Runtime& runtime, const ir::ActionProposal& proposal,
                                      const log::SpanRef& trace_span = nullptr);

// Carries one action from admission to its result, writing its events under
// `proposal_id`. The run's own state writes go to `ledger` when given;
// "action completed" is emitted inside `trace_span` when given. `alone`: no
// other action of the run proceeds meanwhile, so a tool call without a time
// limit may be made on the calling thread (ToolExecutor::execute_alone).
// Never fails (a cancellation from outside travels on).
rt::awaitable<ProcessedAction> process_action(Runtime& runtime, const ir::Action& action,
                                              std::string_view proposal_id, WriteLedger* ledger = nullptr,
                                              const log::SpanRef& trace_span = nullptr, bool alone = false);

// One attempt of one action: its output or an error text. A state write goes
// to `ledger` when given. May be abandoned at any wait (time limits). `alone`
// as for process_action, and no time limit applies to this attempt.
rt::awaitable<std::expected<json::Value, std::string>> perform_action(Runtime& runtime, const ir::Action& action,
                                                                      WriteLedger* ledger = nullptr,
                                                                      bool alone = false);

// The current values of the state keys the action touches: its state
// dependencies, the keys of its expected effects and the "key" of a
// state_write; keys without a value are left out.
json::Object capture_action_state(const StateStore& state, const ir::Action& action);

// ---- attempt arithmetic, saturating rather than overflowing

// max_retries + 1 under failure_behavior retry, else 1.
std::uint64_t attempt_count(const ir::Action& action) noexcept;
// The pause before attempt n (n >= 2): 100 ms doubled n - 2 times, held at
// the largest duration instead of overflowing.
time::Duration retry_pause(std::uint64_t attempt) noexcept;
// Milliseconds as a duration, held at the largest duration.
time::Duration saturating_millis(std::uint64_t ms) noexcept;

}  // namespace qel::engine
