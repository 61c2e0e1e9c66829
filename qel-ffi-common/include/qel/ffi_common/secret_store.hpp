#pragma once
// The secret store: UTF-8 text secrets named by (service, key) in the
// desktop's Secret Service. Each operation opens its entry anew; nothing is
// cached. Bodies answer a JSON value or the JSON text of an error object
// {code, message[, context]} that the binding raises as RuntimeError. No
// failure text ever holds a secret value.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/json.hpp"

namespace qel::ffi_common {

inline constexpr std::string_view kDefaultSecretService = "qel-runtime";

struct SecretError {
  enum class Kind { unavailable, not_found, backend, invalid_json };
  Kind kind;
  std::string detail;   // unavailable, backend, invalid_json
  std::string service;  // not_found
  std::string key;      // not_found

  std::string_view code() const noexcept;
  std::string message() const;
};

struct SecretStatus {
  std::string service;
  std::string key;
  bool exists = false;
};

class SecretStore {
 public:
  SecretStore(std::string service, std::string key) : service_(std::move(service)), key_(std::move(key)) {}

  std::expected<std::string, SecretError> get_password() const;
  std::expected<void, SecretError> set_password(std::string_view value) const;
  // A missing entry counts as deleted.
  std::expected<void, SecretError> delete_credential() const;
  std::expected<SecretStatus, SecretError> status() const;
  // Whether a store answers at all (a locked or absent one does not).
  static bool probe_available();

 private:
  std::string service_;
  std::string key_;
};

// {"code","message"} plus "context":{"key","service"} for not_found.
std::string secret_error_json(const SecretError& e);

std::expected<json::Value, std::string> secret_store_put(const std::optional<std::string>& service,
                                                         std::string_view key, std::string_view value);
std::expected<json::Value, std::string> secret_store_get(const std::optional<std::string>& service,
                                                         std::string_view key);
std::expected<json::Value, std::string> secret_store_delete(const std::optional<std::string>& service,
                                                            std::string_view key);
std::expected<json::Value, std::string> secret_store_status(const std::optional<std::string>& service,
                                                            std::string_view key);
json::Value secret_store_available();

// The stored text unparsed, or the error object's JSON text.
std::expected<std::string, std::string> secret_get_json(const std::optional<std::string>& service,
                                                         std::string_view key);

}  // namespace qel::ffi_common
