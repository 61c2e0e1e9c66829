/*
 * Reads and writes agent outcomes as JSON, with evidence accepted as an object or as a positional
 * array. Both forms share one field list and differ only in whether `data` must be present. The
 * evidence reader therefore picks a thin derived type that carries the right rule, fills it, and
 * moves its base part to the caller. Writing gives the object form.
 */
#include "qel/ir/outcome.hpp"

#include <utility>

namespace qel::ir {
namespace {

json::Field<Evidence, std::optional<json::Value>> data_field(json::Presence presence) {
  return json::Field<Evidence, std::optional<json::Value>>{"data", &Evidence::data, presence};
}

auto evidence_record(json::Presence data_presence) {
  return json::record<Evidence>("Evidence", json::field("kind", &Evidence::kind),
                                json::field("description", &Evidence::description), data_field(data_presence));
}

// The object form: `data` may be left out.
struct EvidenceObject : Evidence {
  static auto json_fields() { return evidence_record(json::Presence::Optional); }
};
// The array form: all three elements must be there (`data` may be null).
struct EvidenceArray : Evidence {
  static auto json_fields() { return evidence_record(json::Presence::Required); }
};

}  // namespace

std::expected<AgentOutcome, Error> parse_agent_outcome(std::string_view text) {
  auto o = json::from_str<AgentOutcome>(text);
  if (!o) return std::unexpected(Error::from_json(o.error()));
  return std::move(*o);
}

std::string agent_outcome_to_json(const AgentOutcome& outcome) { return json::to_string(outcome); }

}  // namespace qel::ir

namespace qel::json {

bool Codec<ir::Evidence>::read(Reader& r, ir::Evidence& out) {
  // The opening character picks the form; whatever is not an array goes to the object reader,
  // which then reports the mismatch.
  if (r.peek_ws() == '[') {
    ir::EvidenceArray in;
    if (!detail::read_record(r, in)) return false;
    // The derived type adds no data members, so moving the base part loses nothing.
    out = std::move(static_cast<ir::Evidence&>(in));
    return true;
  }
  ir::EvidenceObject in;
  if (!detail::read_record(r, in)) return false;
  out = std::move(static_cast<ir::Evidence&>(in));
  return true;
}

void Codec<ir::Evidence>::write(Writer& w, const ir::Evidence& e) {
  // Static, so the field list is built once, on the first call.
  static const auto rec = ir::evidence_record(Presence::Optional);
  using Io = detail::RecordIo<std::remove_cvref_t<decltype(rec)>, ir::Evidence>;
  w.begin_object();
  Io::write_fields(w, rec, e);
  w.end_object();
}

}  // namespace qel::json
