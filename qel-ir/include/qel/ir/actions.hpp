#pragma once
// Proposal records: an ActionProposal holds an ordered list of Actions, each
// with its Preconditions on the key-value state. Plain values, copied whole,
// read from and written to JSON through qel::json.
//
// Reading (parse_proposal, json::from_str / from_value on these types):
//   - a record is an object (keys exact, unknown keys skipped, a key given twice
//     is "duplicate field `k`") or an array of its fields in declaration order
//     with trailing defaulted fields left off;
//   - required: `actions` of a proposal, `type` of an action, `key` of a
//     precondition ("missing field `k`"); every other absent field takes its
//     default, and each absent `id` gets its own fresh new_id(), each absent
//     `timestamp` the wall clock at the moment of reading;
//   - null counts as absent only for `tool` and `timeout_ms`; `value` null is
//     JSON null; elsewhere null is a wrong-kind error;
//   - enumerations by exact name, or {"name": null};
//   - nesting deeper than 127 arrays/objects fails ("recursion limit exceeded").
// Writing (proposal_to_json, json::to_string): compact, keys in declaration
// order, `tool` and `timeout_ms` left out when absent, maps in ascending key
// order. A written proposal reads back to the same record.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/id.hpp"
#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/base/time.hpp"
#include "qel/ir/error.hpp"
#include "qel/ir/timestamp_json.hpp"

namespace qel::ir {

using qel::new_id;
using time::Timestamp;

// A map of a record (parameters, expected effects, metadata, context).
using Map = json::Object;

// What performing an action does. No default.
enum class ActionType : std::uint8_t { tool_call, state_write, state_read, assertion };
QEL_JSON_ENUM(ActionType, "tool_call", "state_write", "state_read", "assertion")

// What follows the final failure of an action. Default abort.
enum class FailureBehavior : std::uint8_t { abort, retry, skip };
QEL_JSON_ENUM(FailureBehavior, "abort", "retry", "skip")

// "tool_call", "state_write", ...
inline std::string_view action_type_name(ActionType t) { return json::enum_name(t); }
// The JSON text of a type on its own: the name in double quotes ("\"tool_call\"").
std::string action_type_json(ActionType t);

// "unknown": the source of a proposal that names none.
std::string default_source();
// "eq": the operator of a precondition that names none.
std::string default_operator();

struct Precondition {
  std::string key;  // the state key examined
  // Kept as read, any text; evaluation (precondition.hpp) decides what it means.
  std::string op = "eq";  // JSON key "operator"
  json::Value value;      // the operand; null when absent
  std::string description;

  static auto json_fields() {
    return json::record<Precondition>("Precondition", json::field("key", &Precondition::key),
                                      json::field("operator", &Precondition::op).default_to(std::string("eq")),
                                      json::field("value", &Precondition::value).or_default(),
                                      json::field("description", &Precondition::description).or_default());
  }
  friend bool operator==(const Precondition&, const Precondition&) = default;
};

// One step of a proposal. A default-constructed Action has an empty id; use
// new_action() for one with a fresh id, as reading gives.
struct Action {
  std::string id;
  ActionType type = ActionType::tool_call;
  std::optional<std::string> tool;  // the registered tool of a tool_call
  Map parameters;
  std::vector<Precondition> preconditions;
  Map expected_effects;                     // state keys and values the action declares it writes
  std::vector<std::string> state_dependencies;  // state keys it reads
  bool idempotent = false;
  std::uint32_t max_retries = 3;
  FailureBehavior failure_behavior = FailureBehavior::abort;
  std::optional<std::uint64_t> timeout_ms;
  Map metadata;

  friend bool operator==(const Action&, const Action&) = default;
};

// The unit of work an agent hands to the engine. A default-constructed
// proposal has an empty id and the epoch as timestamp; use new_proposal() for
// the defaults that reading gives.
struct ActionProposal {
  std::string id;
  std::string source = "unknown";
  std::vector<Action> actions;  // in proposal order
  Timestamp timestamp;
  Map context;

  friend bool operator==(const ActionProposal&, const ActionProposal&) = default;
};

// An action of the given type with a fresh id and every other field at its default.
Action new_action(ActionType type);
// A proposal with a fresh id, the current time and the given actions and source.
ActionProposal new_proposal(std::vector<Action> actions, std::string source = default_source());

// Exactly one proposal (white space around it allowed).
std::expected<ActionProposal, Error> parse_proposal(std::string_view text);
// Exactly one JSON array of proposals.
std::expected<std::vector<ActionProposal>, Error> parse_proposal_list(std::string_view text);
// Compact JSON text; cannot fail.
std::string proposal_to_json(const ActionProposal& proposal);

}  // namespace qel::ir

namespace qel::json {

// Actions and proposals read through their own codecs so that an absent `id`
// or `timestamp` is filled when it is found absent (a fresh value per record).
template <>
struct Codec<ir::Action> {
  static bool read(Reader& r, ir::Action& out);
  static void write(Writer& w, const ir::Action& a);
};

template <>
struct Codec<ir::ActionProposal> {
  static bool read(Reader& r, ir::ActionProposal& out);
  static void write(Writer& w, const ir::ActionProposal& p);
};

}  // namespace qel::json
