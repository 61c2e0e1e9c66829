#pragma once
// Permission domains: whether this host lets the agent use the browser, the
// screen, the camera or the microphone. Linux has no permission registry, so
// each answer comes from probing the machine afresh (programs on the PATH, the
// display variables, device nodes); domains without a probe are not
// applicable. Bodies answer a JSON value, or the JSON text of an error object
// {code, message} that the binding raises as RuntimeError.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"

namespace qel::ffi_common {

enum class PermissionDomain {
  browser,
  contacts,
  calendar,
  mail,
  accessibility,
  screen_capture,
  automation,
  camera,
  microphone,
  health_read,
};

inline constexpr std::array<std::string_view, 10> kPermissionDomainNames = {
    "browser", "contacts",   "calendar",  "mail",       "accessibility",
    "screen_capture", "automation", "camera", "microphone", "health_read"};

enum class PermissionState {
  granted,
  denied,
  not_determined,
  restricted,
  not_applicable,
  restart_required,
  signature_changed,
};

std::string_view permission_state_name(PermissionState s) noexcept;

// Exact, byte-for-byte match of a wire name; otherwise the invalid-domain
// error object's JSON text.
std::expected<PermissionDomain, std::string> parse_permission_domain(std::string_view text);

// The probe of this host. Never fails on Linux: what cannot be read is denied.
PermissionState probe_linux_permission(PermissionDomain d);

struct PermissionExplanation {
  PermissionState state;
  std::string message;
  std::optional<std::string> fix;
};
PermissionExplanation linux_permission_explanation(PermissionDomain d);

// {"domain","status","target_bundle_id"} (also the answer of a request).
std::expected<json::Value, std::string> permissions_status(std::string_view domain,
                                                           const std::optional<std::string>& target_bundle_id);
// {"domain","fix","message","status","target_bundle_id"}.
std::expected<json::Value, std::string> permissions_explain(std::string_view domain,
                                                            const std::optional<std::string>& target_bundle_id);
// {"domains":[...]} in declaration order.
json::Value permissions_domains();

}  // namespace qel::ffi_common
