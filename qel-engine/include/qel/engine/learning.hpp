#pragma once
// The learning hooks of a proposal run: with learning on and a memory engine
// attached, a run's results become trace events from which the memory engine
// distils skills, and the domains it reports as needing evolution are evolved
// from the run's failures. They change nothing in the run's result.
#include <span>
#include <vector>

#include "qel/base/rt_sync.hpp"
#include "qel/engine/result.hpp"
#include "qel/engine/trace_event.hpp"
#include "qel/ir/actions.hpp"

namespace qel::engine {

class Runtime;

// kind by status, the tool of the first action with the result's id, data
// {"error": ..., "output": ...} with what the result has, its duration, and
// reward 1.0 for succeeded, 0.0 for failed and rejected; no state.
TraceEvent trace_event_from_result(const ActionResult& result, std::span<const ir::Action> actions);

// Copies of the events of kind action_failed or action_rejected, in order.
std::vector<TraceEvent> failed_trace_events(std::span<const TraceEvent> events);

// The kind of a trace event for a result status ("action_succeeded", ...,
// "unknown" for statuses the executor does not produce).
std::string_view trace_kind(ActionStatus status) noexcept;

// The hook pass over a finished run's ordered results: distil (no skills: the
// pass ends, no event), store the skills, skill_distilled, then for each
// domain needing evolution with the run's failures, evolve and write
// evolution_triggered when skills came of it. Holds the memory engine's mutex
// for the whole pass and, once skills were distilled, the event log's mutex
// inside it. The runtime must have a memory engine.
rt::awaitable<void> run_learning_hooks(Runtime& runtime, std::span<const ActionResult> results,
                                       const ir::ActionProposal& proposal);

}  // namespace qel::engine
