#include "qel/ffi_common/secret_store.hpp"

#include <algorithm>

#include "qel/ffi_common/secret_service.hpp"

namespace qel::ffi_common {

namespace {

namespace ss = secret_service;

constexpr std::string_view kProbeService = "qel-runtime-internal";
constexpr std::string_view kProbeKey = "__availability_probe__";

SecretError unavailable(std::string detail) { return {SecretError::Kind::unavailable, std::move(detail), {}, {}}; }
SecretError backend(std::string detail) { return {SecretError::Kind::backend, std::move(detail), {}, {}}; }

// A client failure other than "no entry", labelled with the step that failed.
SecretError map_failure(std::string_view op, const ss::Failure& f) {
  std::string label(op);
  switch (f.kind) {
    case ss::FailureKind::platform:
    case ss::FailureKind::no_access:
    case ss::FailureKind::outcome_unknown: return unavailable(label + ": " + f.text);
    case ss::FailureKind::bad_encoding: return backend(label + ": value encoding");
    case ss::FailureKind::invalid_attribute:
    case ss::FailureKind::ambiguous:
    case ss::FailureKind::too_large:
    case ss::FailureKind::no_entry: return backend(label + ": " + f.text);
  }
  return backend(label + ": " + f.text);
}

std::string effective(const std::optional<std::string>& service) {
  return service ? *service : std::string(kDefaultSecretService);
}

json::Object identity(const std::string& service, std::string_view key) {
  json::Object o;
  o.emplace("key", std::string(key));
  o.emplace("service", service);
  return o;
}

std::expected<json::Value, std::string> done(json::Object o) {
  return std::expected<json::Value, std::string>(std::in_place, std::move(o));
}

}  // namespace

std::string_view SecretError::code() const noexcept {
  switch (kind) {
    case Kind::unavailable: return "unavailable";
    case Kind::not_found: return "not_found";
    case Kind::backend: return "backend";
    case Kind::invalid_json: return "invalid_json";
  }
  return "backend";
}

std::string SecretError::message() const {
  switch (kind) {
    case Kind::unavailable: return "secret store unavailable: " + detail;
    case Kind::not_found: return "no entry for service=" + service + " key=" + key;
    case Kind::backend: return "secret store error: " + detail;
    case Kind::invalid_json: return "stored value is not valid JSON: " + detail;
  }
  return detail;
}

std::expected<std::string, SecretError> SecretStore::get_password() const {
  auto entry = ss::Entry::open(service_, key_);
  if (!entry) return std::unexpected(map_failure("entry", entry.error()));
  auto value = entry->get_password();
  if (value) return std::move(*value);
  if (value.error().kind == ss::FailureKind::no_entry) {
    return std::unexpected(SecretError{SecretError::Kind::not_found, {}, service_, key_});
  }
  return std::unexpected(map_failure("get_password", value.error()));
}

std::expected<void, SecretError> SecretStore::set_password(std::string_view value) const {
  auto entry = ss::Entry::open(service_, key_);
  if (!entry) return std::unexpected(map_failure("entry", entry.error()));
  if (auto ok = entry->set_password(value); !ok) return std::unexpected(map_failure("set_password", ok.error()));
  return {};
}

std::expected<void, SecretError> SecretStore::delete_credential() const {
  auto entry = ss::Entry::open(service_, key_);
  if (!entry) return std::unexpected(map_failure("entry", entry.error()));
  auto ok = entry->delete_credential();
  if (ok || ok.error().kind == ss::FailureKind::no_entry) return {};
  return std::unexpected(map_failure("delete_credential", ok.error()));
}

std::expected<SecretStatus, SecretError> SecretStore::status() const {
  auto entry = ss::Entry::open(service_, key_);
  if (!entry) return std::unexpected(map_failure("entry", entry.error()));
  auto value = entry->get_password();
  if (value) {
    // Only whether it is there: the text is wiped before it is dropped.
    std::fill(value->begin(), value->end(), '\0');
    return SecretStatus{service_, key_, true};
  }
  if (value.error().kind == ss::FailureKind::no_entry) return SecretStatus{service_, key_, false};
  return std::unexpected(map_failure("status", value.error()));
}

bool SecretStore::probe_available() {
  auto entry = ss::Entry::open(kProbeService, kProbeKey);
  if (!entry) return false;
  auto value = entry->get_password();
  if (value) return true;
  switch (value.error().kind) {
    case ss::FailureKind::platform:
    case ss::FailureKind::no_access:
    case ss::FailureKind::outcome_unknown: return false;
    case ss::FailureKind::too_large:
    case ss::FailureKind::no_entry:
    case ss::FailureKind::bad_encoding:
    case ss::FailureKind::invalid_attribute:
    case ss::FailureKind::ambiguous: return true;
  }
  return false;
}

std::string secret_error_json(const SecretError& e) {
  json::Object o;
  o.emplace("code", std::string(e.code()));
  o.emplace("message", e.message());
  if (e.kind == SecretError::Kind::not_found) {
    json::Object context;
    context.emplace("key", e.key);
    context.emplace("service", e.service);
    o.emplace("context", std::move(context));
  }
  return json::to_string(json::Value(std::move(o)));
}

std::expected<json::Value, std::string> secret_store_put(const std::optional<std::string>& service,
                                                         std::string_view key, std::string_view value) {
  std::string s = effective(service);
  if (auto ok = SecretStore(s, std::string(key)).set_password(value); !ok) {
    return std::unexpected(secret_error_json(ok.error()));
  }
  json::Object o = identity(s, key);
  o.emplace("stored", true);
  return done(std::move(o));
}

std::expected<json::Value, std::string> secret_store_get(const std::optional<std::string>& service,
                                                         std::string_view key) {
  std::string s = effective(service);
  auto value = SecretStore(s, std::string(key)).get_password();
  if (!value) return std::unexpected(secret_error_json(value.error()));
  json::Object o = identity(s, key);
  o.emplace("value", std::move(*value));
  return done(std::move(o));
}

std::expected<json::Value, std::string> secret_store_delete(const std::optional<std::string>& service,
                                                            std::string_view key) {
  std::string s = effective(service);
  if (auto ok = SecretStore(s, std::string(key)).delete_credential(); !ok) {
    return std::unexpected(secret_error_json(ok.error()));
  }
  json::Object o = identity(s, key);
  o.emplace("deleted", true);
  return done(std::move(o));
}

std::expected<json::Value, std::string> secret_store_status(const std::optional<std::string>& service,
                                                            std::string_view key) {
  std::string s = effective(service);
  auto st = SecretStore(s, std::string(key)).status();
  if (!st) return std::unexpected(secret_error_json(st.error()));
  json::Object o = identity(st->service, st->key);
  o.emplace("exists", st->exists);
  return done(std::move(o));
}

json::Value secret_store_available() {
  json::Object o;
  o.emplace("available", SecretStore::probe_available());
  return json::Value(std::move(o));
}

std::expected<std::string, std::string> secret_get_json(const std::optional<std::string>& service,
                                                         std::string_view key) {
  auto value = SecretStore(effective(service), std::string(key)).get_password();
  if (!value) return std::unexpected(secret_error_json(value.error()));
  return std::move(*value);
}

}  // namespace qel::ffi_common
