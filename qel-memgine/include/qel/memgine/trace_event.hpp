#pragma once
// One step of an execution trace: what skill distillation learns from and what
// a trajectory records per action.
//
// JSON: "kind", "action_id", "tool" and "data" are always written ("action_id"
// and "tool" as null when absent); "duration_ms", "state_before",
// "state_after" and "reward" only when present. Every key may be absent on
// input; a key given twice refuses the record ("duplicate field `k`").
#include <optional>
#include <string>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"

namespace qel::memgine {

struct TraceEvent {
  std::string kind;  // snake_case event kind, e.g. "action_succeeded"
  std::optional<std::string> action_id;
  std::optional<std::string> tool;
  json::Value data;  // a failure carries its error text under "error"
  std::optional<double> duration_ms;
  std::optional<json::Object> state_before;
  std::optional<json::Object> state_after;
  std::optional<double> reward;

  static auto json_fields() {
    return json::record<TraceEvent>("TraceEvent",
                                    json::field("kind", &TraceEvent::kind).or_default(),
                                    json::field("action_id", &TraceEvent::action_id),
                                    json::field("tool", &TraceEvent::tool),
                                    json::field("data", &TraceEvent::data).or_default(),
                                    json::field("duration_ms", &TraceEvent::duration_ms).skip_if_none(),
                                    json::field("state_before", &TraceEvent::state_before).skip_if_none(),
                                    json::field("state_after", &TraceEvent::state_after).skip_if_none(),
                                    json::field("reward", &TraceEvent::reward).skip_if_none());
  }
  friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

}  // namespace qel::memgine
