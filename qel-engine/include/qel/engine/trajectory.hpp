#pragma once
// Trajectories: one record per execution (the proposal, how it ended, how many
// replans it took, one step per action of its last run), appended as a line of
// JSON to the attached trajectory store. Written only when the Runtime has a
// store; nothing in the engine reads them back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/base/time.hpp"
#include "qel/engine/result.hpp"
#include "qel/engine/trace_event.hpp"
#include "qel/ir/actions.hpp"
#include "qel/ir/timestamp_json.hpp"

namespace qel::engine {

class Runtime;

enum class TrajectoryOutcome : std::uint8_t { success, failed, replan_success, replan_exhausted };
QEL_JSON_ENUM(TrajectoryOutcome, "success", "failed", "replan_success", "replan_exhausted")

struct Trajectory {
  std::string proposal_id;  // of the proposal first given to the execution
  std::string source;       // of that proposal
  std::uint64_t action_count = 0;  // of the proposal that ran last
  std::vector<TraceEvent> events;  // one per result of the last run
  TrajectoryOutcome outcome = TrajectoryOutcome::success;
  Timestamp timestamp;             // when the record was made
  double duration_ms = 0.0;        // total_duration_ms of the last run
  std::uint32_t replan_attempts = 0;

  static auto json_fields() {
    return json::record<Trajectory>(
        "Trajectory", json::field("proposal_id", &Trajectory::proposal_id),
        json::field("source", &Trajectory::source), json::field("action_count", &Trajectory::action_count),
        json::field("events", &Trajectory::events), json::field("outcome", &Trajectory::outcome),
        json::field("timestamp", &Trajectory::timestamp), json::field("duration_ms", &Trajectory::duration_ms),
        json::field("replan_attempts", &Trajectory::replan_attempts));
  }
  friend bool operator==(const Trajectory&, const Trajectory&) = default;
};

// Where trajectories go: the memory engine's trajectory files ("trajectories-
// YYYY-MM-DD.jsonl", one JSON line per record), through an adapter the host
// attaches. Called on the execution's task, sometimes with the event log's
// mutex held: implementations take no lock of the Runtime.
class TrajectoryStore {
 public:
  virtual ~TrajectoryStore() = default;
  // Appends the record; an error is its display text.
  virtual std::expected<void, std::string> append(const Trajectory& trajectory) = 0;
};

// The step of one result: kind by status, the tool of the first action of
// `proposal` with the result's id, data {"error": text} (or {}), duration,
// state_before from `snapshots`, state_after = the result's state changes
// when there are any, reward 1.0 / 0.0 for succeeded / failed and rejected.
TraceEvent trajectory_step_from_result(const ActionResult& result, const ir::ActionProposal& proposal,
                                       const PreActionSnapshots& snapshots);

// Builds the execution's trajectory and appends it to the runtime's store;
// nothing without a store. Answers the store's error text, if any.
std::optional<std::string> persist_trajectory(const Runtime& runtime, const ir::ActionProposal& first,
                                              const ir::ActionProposal& last, const ProposalResult& result,
                                              TrajectoryOutcome outcome, std::uint32_t attempts,
                                              const PreActionSnapshots& snapshots);

}  // namespace qel::engine
