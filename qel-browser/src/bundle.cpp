/*
 * Turns a stored session, JSON text holding cookies, headers and local storage, into browser
 * operations placed ahead of the caller's own. resolve_session_ref fetches the text from the
 * secret source and read_session_bundle parses it by the fields listed in json_fields, where a
 * missing one reads as empty. The flag on a planned operation is true when it came from the
 * session and false when the caller gave it. A failed fetch or parse ends the call with an error
 * string, so no partial plan comes back.
 */
#include "qel/browser/bundle.hpp"

#include "script_json.hpp"

namespace qel::browser {

auto SessionBundle::json_fields() {
  return json::record<SessionBundle>("SessionBundle", json::field("cookies", &SessionBundle::cookies).or_default(),
                                     json::field("headers", &SessionBundle::headers).or_default(),
                                     json::field("local_storage", &SessionBundle::local_storage).or_default());
}

std::expected<SessionBundle, json::Error> read_session_bundle(std::string_view text) {
  json::Reader r(text);
  r.set_hide_values(true);
  SessionBundle out;
  // The end check refuses text that goes on after the object.
  if (!json::Codec<SessionBundle>::read(r, out) || !r.end()) return std::unexpected(r.error());
  return out;
}


std::expected<std::vector<PlannedOp>, std::string> resolve_session_ref(const std::optional<SessionRef>& ref,
                                                                       std::vector<BrowseOp> operations,
                                                                       SecretSource& secrets) {
  std::vector<PlannedOp> out;
  // Two extra places cover cookies and headers; local storage adds one operation per origin, so
  // the vector may still grow.
  out.reserve(operations.size() + 2);
  if (ref) {
    auto text = secrets.get(ref->service, ref->key);
    if (!text) return std::unexpected("session_ref: " + text.error());
    auto bundle = read_session_bundle(*text);
    if (!bundle) return std::unexpected("session_ref value is not a valid SessionBundle: " + bundle.error().to_string());
    // Where the headers may go is read before the cookies move on.
    HeaderScope scope;
    for (const auto& [origin, items] : bundle->local_storage) {
      // An origin that does not parse adds nothing to the scope, yet its local storage is still
      // planned below.
      if (auto o = url_origin(origin)) scope.origins.push_back(*o);
    }
    for (const auto& c : bundle->cookies) {
      if (!c.domain.empty()) scope.hosts.push_back(c.domain);
    }
    if (!bundle->cookies.empty()) {
      out.push_back({BrowseOp{BrowseOp::SetCookies{std::move(bundle->cookies)}}, true});
    }
    // The headers follow the cookies so the first request of the script carries both.
    if (!bundle->headers.empty()) {
      out.push_back({BrowseOp{BrowseOp::SetExtraHeaders{std::move(bundle->headers)}}, true, std::move(scope)});
    }
    for (auto& [origin, items] : bundle->local_storage) {
      out.push_back({BrowseOp{BrowseOp::SetLocalStorage{origin, std::move(items)}}, true});
    }
  }
  for (auto& op : operations) out.push_back({std::move(op), false});
  return out;
}

}  // namespace qel::browser
