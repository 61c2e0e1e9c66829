/*
 * Reads and writes actions and proposals as JSON and builds fresh ones in memory. Reading fills a
 * derived record that notes whether the id and timestamp were given, then moves its base part into
 * the result and generates what was absent. Writing uses a second declaration bound to the plain
 * members. Both directions take their remaining fields from the same two templates, so names,
 * order and defaults cannot drift apart.
 */
#include "qel/ir/actions.hpp"

#include <utility>

namespace qel::ir {
namespace {

// A field value that remembers whether the text gave it, so that a default
// that must be fresh for every record (an identifier, the clock) is made only
// when the field is found absent.
template <class T>
struct Given {
  T value{};
  bool present = false;
};

}  // namespace
}  // namespace qel::ir

namespace qel::json {
template <class T>
struct Codec<ir::Given<T>> {
  // The flag is set after the value has been read, so it stays false on failure and for an absent
  // field. An empty text counts as given: "id":"" keeps the empty id and no new one is made.
  static bool read(Reader& r, ir::Given<T>& g) {
    if (!Codec<T>::read(r, g.value)) return false;
    g.present = true;
    return true;
  }
  static void write(Writer& w, const ir::Given<T>& g) { Codec<T>::write(w, g.value); }
};
}  // namespace qel::json

namespace qel::ir {
namespace {

// The fields of an action after its `id`, shared by the reading and the
// writing declaration.
template <class R, class IdField>
auto action_record(IdField id) {
  // The order here is both the order of written keys and the element order of the array form, so
  // moving a field changes the format. The defaults for max_retries and failure_behavior repeat
  // the member initializers of Action and must match them, or a read action would differ from one
  // made by new_action().
  return json::record<R>(
      "Action", id, json::field("type", &Action::type), json::field("tool", &Action::tool).skip_if_none(),
      json::field("parameters", &Action::parameters).or_default(),
      json::field("preconditions", &Action::preconditions).or_default(),
      json::field("expected_effects", &Action::expected_effects).or_default(),
      json::field("state_dependencies", &Action::state_dependencies).or_default(),
      json::field("idempotent", &Action::idempotent).or_default(),
      json::field("max_retries", &Action::max_retries).default_to(3u),
      json::field("failure_behavior", &Action::failure_behavior).default_to(FailureBehavior::abort),
      json::field("timeout_ms", &Action::timeout_ms).skip_if_none(),
      json::field("metadata", &Action::metadata).or_default());
}

template <class R, class IdField, class TimeField>
auto proposal_record(IdField id, TimeField timestamp) {
  return json::record<R>("ActionProposal", id,
                         json::field("source", &ActionProposal::source).default_to(std::string("unknown")),
                         json::field("actions", &ActionProposal::actions), timestamp,
                         json::field("context", &ActionProposal::context).or_default());
}

// An action as read: the base record plus whether `id` was given.
struct ActionIn : Action {
  // Receives the "id" key in place of the inherited Action::id, which stays empty while reading.
  Given<std::string> given_id;
  static auto json_fields() { return action_record<ActionIn>(json::field("id", &ActionIn::given_id).or_default()); }
};

struct ProposalIn : ActionProposal {
  Given<std::string> given_id;
  // Kept apart from the inherited timestamp, because an epoch value there could not be told from
  // one given in the text.
  Given<Timestamp> given_timestamp;
  static auto json_fields() {
    return proposal_record<ProposalIn>(json::field("id", &ProposalIn::given_id).or_default(),
                                       json::field("timestamp", &ProposalIn::given_timestamp).or_default());
  }
};

// Built on first use and then shared, so the returned reference stays valid between calls.
const auto& action_out_record() {
  static const auto rec = action_record<Action>(json::field("id", &Action::id));
  return rec;
}

const auto& proposal_out_record() {
  static const auto rec =
      proposal_record<ActionProposal>(json::field("id", &ActionProposal::id),
                                      json::field("timestamp", &ActionProposal::timestamp));
  return rec;
}

// Takes the record declaration as an argument because Action and ActionProposal have no
// json_fields() of their own to look up.
template <class R, class Rec>
void write_with(json::Writer& w, const Rec& rec, const R& v) {
  using Io = json::detail::RecordIo<Rec, R>;
  w.begin_object();
  Io::write_fields(w, rec, v);
  w.end_object();
}

}  // namespace

std::string action_type_json(ActionType t) { return json::to_string(t); }
std::string default_source() { return "unknown"; }
std::string default_operator() { return "eq"; }

Action new_action(ActionType type) {
  Action a;
  a.id = new_id();
  a.type = type;
  return a;
}

// Takes both arguments by value and moves them in. The actions keep the ids they came with; a
// fresh id is made for the proposal itself.
ActionProposal new_proposal(std::vector<Action> actions, std::string source) {
  ActionProposal p;
  p.id = new_id();
  p.source = std::move(source);
  p.actions = std::move(actions);
  p.timestamp = time::now();
  return p;
}

std::expected<ActionProposal, Error> parse_proposal(std::string_view text) {
  auto p = json::from_str<ActionProposal>(text);
  if (!p) return std::unexpected(Error::from_json(p.error()));
  return std::move(*p);
}

// All or nothing: an error comes back without the proposals read before it.
std::expected<std::vector<ActionProposal>, Error> parse_proposal_list(std::string_view text) {
  auto list = json::from_str<std::vector<ActionProposal>>(text);
  if (!list) return std::unexpected(Error::from_json(list.error()));
  return std::move(*list);
}

std::string proposal_to_json(const ActionProposal& proposal) { return json::to_string(proposal); }

}  // namespace qel::ir

namespace qel::json {

// Nothing is assigned to out until the whole record has been read, so a failed read leaves it as
// it was.
bool Codec<ir::Action>::read(Reader& r, ir::Action& out) {
  ir::ActionIn in;
  if (!detail::read_record(r, in)) return false;
  // Moves just the Action base; given_id belongs to the derived part and is still intact for the
  // next line. The order matters, since this assignment also overwrites out.id with the empty base
  // id.
  out = std::move(static_cast<ir::Action&>(in));
  out.id = in.given_id.present ? std::move(in.given_id.value) : ir::new_id();
  return true;
}

void Codec<ir::Action>::write(Writer& w, const ir::Action& a) { ir::write_with(w, ir::action_out_record(), a); }

// The nested actions have already passed through Codec<Action> by the time read_record returns, so
// each has its id. What remains is the proposal's own id and timestamp.
bool Codec<ir::ActionProposal>::read(Reader& r, ir::ActionProposal& out) {
  ir::ProposalIn in;
  if (!detail::read_record(r, in)) return false;
  out = std::move(static_cast<ir::ActionProposal&>(in));
  out.id = in.given_id.present ? std::move(in.given_id.value) : ir::new_id();
  // The clock is read here for each record, so two proposals of one list that lack a timestamp may
  // get different times.
  out.timestamp = in.given_timestamp.present ? in.given_timestamp.value : time::now();
  return true;
}

void Codec<ir::ActionProposal>::write(Writer& w, const ir::ActionProposal& p) {
  ir::write_with(w, ir::proposal_out_record(), p);
}

}  // namespace qel::json
