#pragma once
// Replanning: when a run has failed actions, an attached ReplanCallback may be
// asked for a replacement proposal, which is checked (when the settings say
// so) and run, up to ReplanConfig::max_replans times per execution. Nothing in
// the system attaches a callback; an embedding program does, with
// Runtime::with_replan_callback.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/ir/actions.hpp"

namespace qel::engine {

struct FailedAction {
  std::string action_id;
  std::string error;                // empty when the result had none
  std::optional<std::string> tool;  // of the first action of the last run with that id
  json::Object parameters;          // of that action; empty when there is none

  static auto json_fields() {
    return json::record<FailedAction>(
        "FailedAction", json::field("action_id", &FailedAction::action_id),
        json::field("error", &FailedAction::error), json::field("tool", &FailedAction::tool),
        json::field("parameters", &FailedAction::parameters));
  }
  friend bool operator==(const FailedAction&, const FailedAction&) = default;
};

// What the callback is told about the execution so far.
struct ReplanContext {
  std::string proposal_id;  // of the proposal first given, in every attempt
  std::vector<FailedAction> failed_actions;      // failed results of the last run, in order
  std::vector<std::string> succeeded_action_ids; // succeeded results of the last run, in order
  std::string source;                            // of the first proposal
  json::Object state_snapshot;                   // the whole state after the last run
  json::Object context;                          // of the first proposal
  std::size_t initial_action_count = 0;          // actions of the first proposal
  std::uint32_t attempt = 0;                     // this attempt, from 1
  std::uint32_t replans_remaining = 0;           // max_replans - attempt, at least 0

  static auto json_fields() {
    return json::record<ReplanContext>(
        "ReplanContext", json::field("proposal_id", &ReplanContext::proposal_id),
        json::field("failed_actions", &ReplanContext::failed_actions),
        json::field("succeeded_action_ids", &ReplanContext::succeeded_action_ids),
        json::field("source", &ReplanContext::source),
        json::field("state_snapshot", &ReplanContext::state_snapshot),
        json::field("context", &ReplanContext::context),
        json::field("initial_action_count", &ReplanContext::initial_action_count),
        json::field("attempt", &ReplanContext::attempt),
        json::field("replans_remaining", &ReplanContext::replans_remaining));
  }
  friend bool operator==(const ReplanContext&, const ReplanContext&) = default;
};

class ReplanCallback {
 public:
  virtual ~ReplanCallback() = default;
  // A replacement proposal, or an error text (which ends replanning). Awaited
  // on the execution's task with no engine lock held; `context` stays valid
  // until the call completes.
  virtual rt::awaitable<std::expected<ir::ActionProposal, std::string>> replan(const ReplanContext& context) = 0;
};

}  // namespace qel::engine
