/*
 * Maps a browse script's JSON text onto the typed operations that the runner carries out. Each
 * json_fields ties JSON keys to struct members, and read_browse_script is the entry that parses a
 * whole script through these records. Parsing touches no browser: the result is plain data, whose
 * operations the runner then takes in order.
 */
#include "qel/browser/script.hpp"

#include "script_json.hpp"

namespace qel::browser {

// The record names are those of the messages: "struct variant
// BrowseOp::SetLocalStorage with 2 elements", "struct SessionRef".
auto BrowseOp::Navigate::json_fields() {
  return json::record<Navigate>("Navigate", json::field("url", &Navigate::url));
}
auto BrowseOp::Observe::json_fields() { return json::record<Observe>("Observe"); }
auto BrowseOp::Click::json_fields() { return json::record<Click>("Click", json::field("element_id", &Click::element_id)); }
auto BrowseOp::Type::json_fields() {
  return json::record<Type>("Type", json::field("element_id", &Type::element_id), json::field("text", &Type::text));
}
auto BrowseOp::Scroll::json_fields() { return json::record<Scroll>("Scroll", json::field("delta_y", &Scroll::delta_y)); }
// A script may leave out modifiers, which then take their default value; key has no such fallback
// here.
auto BrowseOp::Keypress::json_fields() {
  return json::record<Keypress>("Keypress", json::field("key", &Keypress::key),
                                json::field("modifiers", &Keypress::modifiers).or_default());
}
// A wait given only a condition reaches op_wait with timeout_ms 30000, that is 30 seconds.
auto BrowseOp::Wait::json_fields() {
  return json::record<Wait>("Wait", json::field("condition", &Wait::condition),
                            json::field("timeout_ms", &Wait::timeout_ms).default_to(30000));
}
auto BrowseOp::SetCookies::json_fields() {
  return json::record<SetCookies>("SetCookies", json::field("cookies", &SetCookies::cookies));
}
auto BrowseOp::SetExtraHeaders::json_fields() {
  return json::record<SetExtraHeaders>("SetExtraHeaders", json::field("headers", &SetExtraHeaders::headers));
}
// The runner compares origin with the current page's: if they differ, the items are deferred until
// that origin loads.
auto BrowseOp::SetLocalStorage::json_fields() {
  return json::record<SetLocalStorage>("SetLocalStorage", json::field("origin", &SetLocalStorage::origin),
                                       json::field("items", &SetLocalStorage::items));
}
auto SessionRef::json_fields() {
  return json::record<SessionRef>("SessionRef", json::field("service", &SessionRef::service),
                                  json::field("key", &SessionRef::key));
}
// The script object is closed: a key other than its two fails at once.
auto BrowseScript::json_fields() {
  return json::record<BrowseScript>("BrowseScript", json::field("operations", &BrowseScript::operations),
                                    json::field("session_ref", &BrowseScript::session_ref))
      .deny_unknown_fields();
}

// A parse failure comes back as the error value, and the runner reports it after "parse script: "
// without running any operation.
std::expected<BrowseScript, json::Error> read_browse_script(std::string_view text) {
  return json::from_str<BrowseScript>(text);
}

}  // namespace qel::browser
