#pragma once
// One execution step as the memory engine learns from it: the unit of skill
// distillation and of trajectories. Built from an ActionResult by the learning
// hooks (learning.hpp) and by trajectory recording (trajectory.hpp), each with
// its own rules.
//
// JSON: kind, action_id, tool (null when absent), data, then duration_ms,
// state_before, state_after and reward, each left out when absent.
#include <optional>
#include <string>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"

namespace qel::engine {

struct TraceEvent {
  std::string kind;  // "action_succeeded", "action_failed", "action_rejected", "action_skipped", "unknown"
  std::string action_id;
  std::optional<std::string> tool;
  json::Value data;
  std::optional<double> duration_ms;
  std::optional<json::Object> state_before;
  std::optional<json::Object> state_after;
  std::optional<double> reward;

  static auto json_fields() {
    return json::record<TraceEvent>(
        "TraceEvent", json::field("kind", &TraceEvent::kind), json::field("action_id", &TraceEvent::action_id),
        json::field("tool", &TraceEvent::tool), json::field("data", &TraceEvent::data).or_default(),
        json::field("duration_ms", &TraceEvent::duration_ms).skip_if_none(),
        json::field("state_before", &TraceEvent::state_before).skip_if_none(),
        json::field("state_after", &TraceEvent::state_after).skip_if_none(),
        json::field("reward", &TraceEvent::reward).skip_if_none());
  }
  friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

}  // namespace qel::engine
