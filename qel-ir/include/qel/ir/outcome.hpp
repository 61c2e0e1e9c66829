#pragma once
// The structured verdict of one agent run: how it ended, a summary, the
// evidence for the verdict and counters of the work done. Carried in the
// optional `outcome` member of an agent's output; nothing here interprets it.
//
// Reading follows the rules of the proposal records (actions.hpp) except that
// every field is required but Evidence's `data` (absent or null: none). In the
// array form every element is required, `data` included.
// Writing: compact, declaration order, every field written (`data` as null when
// none; `duration_ms` with a fraction, "12.0", and null when not finite).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/base/time.hpp"
#include "qel/ir/error.hpp"
#include "qel/ir/timestamp_json.hpp"

namespace qel::ir {

enum class OutcomeStatus : std::uint8_t { success, partial_success, give_up, timeout, failure, done };
QEL_JSON_ENUM(OutcomeStatus, "success", "partial_success", "give_up", "timeout", "failure", "done")

enum class EvidenceKind : std::uint8_t {
  self_assessment,
  tool_result,
  state_change,
  external_verification,
  stop_reason,
  evaluator
};
QEL_JSON_ENUM(EvidenceKind, "self_assessment", "tool_result", "state_change", "external_verification",
              "stop_reason", "evaluator")

struct Evidence {
  EvidenceKind kind = EvidenceKind::self_assessment;
  std::string description;
  std::optional<json::Value> data;  // none: absent or null in the text

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct OutcomeMetrics {
  std::uint32_t turns = 0;       // model turns taken
  std::uint32_t tool_calls = 0;  // tool calls made
  double duration_ms = 0;        // wall time of the run
  std::uint32_t retries = 0;
  std::uint32_t actions_succeeded = 0;
  std::uint32_t actions_failed = 0;

  static auto json_fields() {
    return json::record<OutcomeMetrics>(
        "OutcomeMetrics", json::field("turns", &OutcomeMetrics::turns),
        json::field("tool_calls", &OutcomeMetrics::tool_calls),
        json::field("duration_ms", &OutcomeMetrics::duration_ms), json::field("retries", &OutcomeMetrics::retries),
        json::field("actions_succeeded", &OutcomeMetrics::actions_succeeded),
        json::field("actions_failed", &OutcomeMetrics::actions_failed));
  }
  friend bool operator==(const OutcomeMetrics&, const OutcomeMetrics&) = default;
};

}  // namespace qel::ir

namespace qel::json {
// Evidence needs its own codec: `data` is optional in the object form but a
// required element of the array form.
template <>
struct Codec<ir::Evidence> {
  static bool read(Reader& r, ir::Evidence& out);
  static void write(Writer& w, const ir::Evidence& e);
};
}  // namespace qel::json

namespace qel::ir {

struct AgentOutcome {
  OutcomeStatus status = OutcomeStatus::success;
  std::string summary;
  std::vector<Evidence> evidence;  // in the agent's order
  OutcomeMetrics metrics;
  time::Timestamp timestamp;

  static auto json_fields() {
    return json::record<AgentOutcome>(
        "AgentOutcome", json::field("status", &AgentOutcome::status), json::field("summary", &AgentOutcome::summary),
        json::field("evidence", &AgentOutcome::evidence), json::field("metrics", &AgentOutcome::metrics),
        json::field("timestamp", &AgentOutcome::timestamp));
  }
  friend bool operator==(const AgentOutcome&, const AgentOutcome&) = default;
};

std::expected<AgentOutcome, Error> parse_agent_outcome(std::string_view text);
// Compact JSON text; cannot fail.
std::string agent_outcome_to_json(const AgentOutcome& outcome);

}  // namespace qel::ir
