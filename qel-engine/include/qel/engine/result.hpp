#pragma once
// What an execution reports: one ActionResult per action, the CostSummary of
// the run and the ProposalResult that holds both. Execution never fails: every
// refusal, failure or skip is a result with its status and error text.
//
// JSON (written only, never read back): compact, fields in declaration order;
// `output`, `error` and `duration_ms` left out when absent (a present null
// output is written as null), `state_changes` always (keys ascending),
// `timestamp` as RFC 3339 UTC text, non-finite durations as null.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/base/time.hpp"
#include "qel/ir/actions.hpp"
#include "qel/ir/timestamp_json.hpp"

namespace qel::engine {

// The state of one action. Proposed, validated and executing are never
// produced by the executor; they exist for the record's other users.
enum class ActionStatus : std::uint8_t { proposed, validated, rejected, executing, succeeded, failed, skipped };
QEL_JSON_ENUM(ActionStatus, "proposed", "validated", "rejected", "executing", "succeeded", "failed", "skipped")

// Why the driver skipped an action it did not start.
inline constexpr std::string_view kSkipBudget = "cost budget exceeded";
inline constexpr std::string_view kSkipAbort = "skipped due to abort";
inline constexpr std::string_view kSkipEarlierAbort = "skipped due to earlier abort";

struct ActionResult {
  std::string action_id;
  ActionStatus status = ActionStatus::proposed;
  std::optional<json::Value> output;  // the tool step's answer (succeeded only)
  std::optional<std::string> error;
  json::Object state_changes;         // key -> new value, for succeeded actions
  std::optional<double> duration_ms;  // length of the succeeded attempt
  Timestamp timestamp;                // when the result was made

  // Status skipped / rejected with the text as error, stamped now.
  static ActionResult skipped(std::string action_id, std::string reason);
  static ActionResult rejected(std::string action_id, std::string message);

  static auto json_fields() {
    return json::record<ActionResult>(
        "ActionResult", json::field("action_id", &ActionResult::action_id),
        json::field("status", &ActionResult::status),
        json::field("output", &ActionResult::output).skip_if_none(),
        json::field("error", &ActionResult::error).skip_if_none(),
        json::field("state_changes", &ActionResult::state_changes).or_default(),
        json::field("duration_ms", &ActionResult::duration_ms).skip_if_none(),
        json::field("timestamp", &ActionResult::timestamp));
  }
  friend bool operator==(const ActionResult&, const ActionResult&) = default;
};

// The totals of one run. Counters saturate at their maximum.
struct CostSummary {
  std::uint32_t tool_calls = 0;        // succeeded tool_call actions
  std::uint32_t actions_executed = 0;  // rejected, succeeded and failed results
  std::uint32_t actions_skipped = 0;
  double total_duration_ms = 0.0;      // sum of the results' durations
  std::uint32_t retries = 0;           // attempts after the first, over the run

  static auto json_fields() {
    return json::record<CostSummary>(
        "CostSummary", json::field("tool_calls", &CostSummary::tool_calls),
        json::field("actions_executed", &CostSummary::actions_executed),
        json::field("actions_skipped", &CostSummary::actions_skipped),
        json::field("total_duration_ms", &CostSummary::total_duration_ms),
        json::field("retries", &CostSummary::retries));
  }
  friend bool operator==(const CostSummary&, const CostSummary&) = default;
};

struct ProposalResult {
  std::string proposal_id;
  std::vector<ActionResult> results;  // in proposal order
  CostSummary cost;

  static auto json_fields() {
    return json::record<ProposalResult>("ProposalResult",
                                        json::field("proposal_id", &ProposalResult::proposal_id),
                                        json::field("results", &ProposalResult::results),
                                        json::field("cost", &ProposalResult::cost));
  }
  friend bool operator==(const ProposalResult&, const ProposalResult&) = default;
};

// For every action that ran in one run: the values, just before it ran, of the
// state keys it touches (keys without a value left out). By action id; a
// later action with the same id replaces the entry. Not part of the result.
using PreActionSnapshots = std::unordered_map<std::string, json::Object>;

// Compact JSON text of a result.
std::string to_json(const ProposalResult& result);
std::string to_json(const ActionResult& result);

// a + b, held at the type's maximum instead of wrapping.
constexpr std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint32_t sum = a + b;
  return sum < a ? UINT32_MAX : sum;
}

// Action id -> position in the proposal; of repeated ids the later position
// wins. The views point into the actions, which must outlive the map.
using ActionIndex = std::unordered_map<std::string_view, std::size_t>;
ActionIndex index_actions_by_id(std::span<const ir::Action> actions);

// The totals of a run's results. `tool_calls` (succeeded tool_call actions)
// and `retries` are the running counts the run kept as each action finished,
// taken as given: ids may repeat within a proposal, so a result's id cannot
// tell which action it came from.
CostSummary compute_cost_summary(std::span<const ActionResult> results, std::uint32_t tool_calls,
                                 std::uint32_t retries);

}  // namespace qel::engine
