#pragma once
// Stored browser sessions: a SessionBundle is JSON text kept in the secret
// store under the (service, key) of a script's session_ref,
//
//   {"cookies": [{"name": "sid", "value": "…", "domain": "127.0.0.1"}],
//    "headers": {"Authorization": "Bearer …"},
//    "local_storage": {"http://127.0.0.1:8000": {"token": "…"}}}
//
// and a run puts its operations in front of the script's own: one
// set_cookies (when there are cookies), one set_extra_headers (when there are
// headers), one set_local_storage per origin. Everything in a bundle is
// secret: its values never appear in reading errors, step data or logs.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/browser/backend.hpp"
#include "qel/browser/page_types.hpp"
#include "qel/browser/script.hpp"

namespace qel::browser {

struct SessionBundle {
  std::vector<CookieParam> cookies;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::map<std::string, std::string>> local_storage;  // origin -> key -> value
  static auto json_fields();
};

// Reads a bundle text. Each member may be absent (empty); other members are
// skipped. Errors name what they found without its content
// ("invalid type: string, expected a boolean at line 1 column 40").
std::expected<SessionBundle, json::Error> read_session_bundle(std::string_view text);

// Where stored sessions are read from. get blocks the calling thread (the real
// store talks D-Bus); it answers the stored text, or the store's error text,
// which must not hold the secret.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  // service nullopt: the store's default service ("qel-runtime").
  virtual std::expected<std::string, std::string> get(const std::optional<std::string>& service,
                                                      std::string_view key) = 0;
};

// An operation of a run and where it came from: bundle operations carry
// secrets and are handled with that in mind by the runner.
struct PlannedOp {
  BrowseOp op;
  bool from_bundle = false;
  // For a bundle's set_extra_headers: where its headers may go (the origins
  // of its local storage and the hosts of its cookies).
  HeaderScope header_scope = {};
};

// The operations of a run: without a reference, the script's own; with one,
// the stored bundle's operations first. Failures: "session_ref: {}" with the
// store's text, "session_ref value is not a valid SessionBundle: {}" with the
// reader's message. Blocks on the store.
std::expected<std::vector<PlannedOp>, std::string> resolve_session_ref(const std::optional<SessionRef>& ref,
                                                                       std::vector<BrowseOp> operations,
                                                                       SecretSource& secrets);

}  // namespace qel::browser
