#include "qel/engine/trajectory.hpp"

#include "qel/engine/learning.hpp"
#include "qel/engine/runtime.hpp"

namespace qel::engine {

TraceEvent trajectory_step_from_result(const ActionResult& result, const ir::ActionProposal& proposal,
                                       const PreActionSnapshots& snapshots) {
  TraceEvent e;
  e.kind = std::string(trace_kind(result.status));
  e.action_id = result.action_id;
  for (const ir::Action& action : proposal.actions) {
    if (action.id == result.action_id) {
      e.tool = action.tool;
      break;
    }
  }
  json::Object data;
  if (result.error) data.emplace("error", json::Value(*result.error));
  e.data = json::Value(std::move(data));
  e.duration_ms = result.duration_ms;
  if (auto it = snapshots.find(result.action_id); it != snapshots.end()) e.state_before = it->second;
  if (!result.state_changes.empty()) e.state_after = result.state_changes;
  switch (result.status) {
    case ActionStatus::succeeded:
      e.reward = 1.0;
      break;
    case ActionStatus::failed:
    case ActionStatus::rejected:
      e.reward = 0.0;
      break;
    default:
      break;
  }
  return e;
}

std::optional<std::string> persist_trajectory(const Runtime& runtime, const ir::ActionProposal& first,
                                              const ir::ActionProposal& last, const ProposalResult& result,
                                              TrajectoryOutcome outcome, std::uint32_t attempts,
                                              const PreActionSnapshots& snapshots) {
  if (!runtime.trajectory_store) return std::nullopt;
  Trajectory t;
  t.proposal_id = first.id;
  t.source = first.source;
  t.action_count = last.actions.size();
  t.events.reserve(result.results.size());
  for (const ActionResult& r : result.results) t.events.push_back(trajectory_step_from_result(r, last, snapshots));
  t.outcome = outcome;
  t.timestamp = time::now();
  t.duration_ms = result.cost.total_duration_ms;
  t.replan_attempts = attempts;
  std::expected<void, std::string> written;
  try {
    written = runtime.trajectory_store->append(t);
  } catch (const std::exception& e) {
    written = std::unexpected(std::string(e.what()));
  }
  if (!written) return std::move(written.error());
  return std::nullopt;
}

}  // namespace qel::engine
