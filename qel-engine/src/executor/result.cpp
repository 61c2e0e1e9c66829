#include "qel/engine/result.hpp"

#include <utility>

namespace qel::engine {

namespace {

ActionResult refused(std::string action_id, ActionStatus status, std::string text) {
  ActionResult r;
  r.action_id = std::move(action_id);
  r.status = status;
  r.error = std::move(text);
  r.timestamp = time::now();
  return r;
}

}  // namespace

ActionResult ActionResult::skipped(std::string action_id, std::string reason) {
  return refused(std::move(action_id), ActionStatus::skipped, std::move(reason));
}

ActionResult ActionResult::rejected(std::string action_id, std::string message) {
  return refused(std::move(action_id), ActionStatus::rejected, std::move(message));
}

std::string to_json(const ProposalResult& result) { return json::to_string(result); }
std::string to_json(const ActionResult& result) { return json::to_string(result); }

ActionIndex index_actions_by_id(std::span<const ir::Action> actions) {
  ActionIndex index;
  index.reserve(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) index.insert_or_assign(actions[i].id, i);
  return index;
}

CostSummary compute_cost_summary(std::span<const ActionResult> results, std::uint32_t tool_calls,
                                 std::uint32_t retries) {
  CostSummary cost;
  cost.tool_calls = tool_calls;
  cost.retries = retries;
  for (const ActionResult& r : results) {
    switch (r.status) {
      case ActionStatus::rejected:
      case ActionStatus::failed:
        cost.actions_executed = saturating_add(cost.actions_executed, 1);
        break;
      case ActionStatus::succeeded:
        cost.actions_executed = saturating_add(cost.actions_executed, 1);
        break;
      case ActionStatus::skipped:
        cost.actions_skipped = saturating_add(cost.actions_skipped, 1);
        break;
      case ActionStatus::proposed:
      case ActionStatus::validated:
      case ActionStatus::executing:
        break;
    }
    if (r.duration_ms) cost.total_duration_ms += *r.duration_ms;
  }
  return cost;
}

}  // namespace qel::engine
