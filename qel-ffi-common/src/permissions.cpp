#include "qel/ffi_common/permissions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qel/base/text.hpp"

namespace qel::ffi_common {

namespace {

constexpr std::string_view kNotApplicableMessage =
    "Not applicable on Linux \u2014 no OS-level permission registry for this domain. Access is governed by "
    "file perms, DE settings, or app-specific config.";

constexpr std::array<std::string_view, 4> kBrowserPrograms = {"google-chrome", "chromium", "chromium-browser",
                                                              "microsoft-edge"};

// An environment variable holding valid UTF-8 text (the empty text included).
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool exists_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

PermissionState probe_browser() {
  auto path = utf8_env("PATH");
  if (!path) return PermissionState::denied;
  std::string_view rest = *path;
  // Every colon separates an entry; an empty entry is the current directory,
  // where joining gives the bare program name.
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    for (std::string_view name : kBrowserPrograms) {
      std::string candidate(dir);
      if (!candidate.empty() && candidate.back() != '/') candidate += '/';
      candidate += name;
      if (exists_following_links(candidate)) return PermissionState::granted;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return PermissionState::denied;
}

PermissionState probe_readable(const char* path) {
  if (!exists_following_links(path)) return PermissionState::denied;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return PermissionState::denied;
  ::close(fd);
  return PermissionState::granted;
}

std::string error_object(std::string_view code, std::string message) {
  json::Object o;
  o.emplace("code", std::string(code));
  o.emplace("message", std::move(message));
  return json::to_string(json::Value(std::move(o)));
}

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

}  // namespace

std::string_view permission_state_name(PermissionState s) noexcept {
  switch (s) {
    case PermissionState::granted: return "granted";
    case PermissionState::denied: return "denied";
    case PermissionState::not_determined: return "not_determined";
    case PermissionState::restricted: return "restricted";
    case PermissionState::not_applicable: return "not_applicable";
    case PermissionState::restart_required: return "restart_required";
    case PermissionState::signature_changed: return "signature_changed";
  }
  return "denied";
}

std::expected<PermissionDomain, std::string> parse_permission_domain(std::string_view text) {
  for (std::size_t i = 0; i < kPermissionDomainNames.size(); ++i) {
    if (kPermissionDomainNames[i] == text) return static_cast<PermissionDomain>(i);
  }
  return std::unexpected(error_object("invalid_domain", "unknown permission domain: " + std::string(text)));
}

PermissionState probe_linux_permission(PermissionDomain d) {
  switch (d) {
    case PermissionDomain::browser: return probe_browser();
    case PermissionDomain::screen_capture:
      if (utf8_env("WAYLAND_DISPLAY") || utf8_env("DISPLAY")) return PermissionState::granted;
      return PermissionState::denied;
    case PermissionDomain::camera: return probe_readable("/dev/video0");
    case PermissionDomain::microphone: return probe_readable("/dev/snd");
    case PermissionDomain::contacts:
    case PermissionDomain::calendar:
    case PermissionDomain::mail:
    case PermissionDomain::accessibility:
    case PermissionDomain::automation:
    case PermissionDomain::health_read: return PermissionState::not_applicable;
  }
  return PermissionState::not_applicable;
}

PermissionExplanation linux_permission_explanation(PermissionDomain d) {
  PermissionState state = probe_linux_permission(d);
  if (state == PermissionState::granted) return {state, "Granted.", std::nullopt};
  if (state == PermissionState::not_applicable) return {state, std::string(kNotApplicableMessage), std::nullopt};
  switch (d) {
    case PermissionDomain::browser:
      return {state, "No Chrome/Chromium binary found.",
              "Install google-chrome, chromium, or chromium-browser via your package manager."};
    case PermissionDomain::screen_capture:
      return {state, "Screen capture requires a graphical session.",
              "Run under X11 or Wayland with xdg-desktop-portal available."};
    case PermissionDomain::camera:
      return {state, "Camera device /dev/video0 is not readable by the current user.",
              "Add your user to the 'video' group and re-login, or ensure a camera is connected."};
    case PermissionDomain::microphone:
      return {state, "Audio device /dev/snd is not accessible.",
              "Add your user to the 'audio' group and re-login, and check that PulseAudio/PipeWire is running."};
    default: return {state, std::string(kNotApplicableMessage), std::nullopt};
  }
}

std::expected<json::Value, std::string> permissions_status(std::string_view domain,
                                                           const std::optional<std::string>& target_bundle_id) {
  auto d = parse_permission_domain(domain);
  if (!d) return std::unexpected(std::move(d).error());
  json::Object o;
  o.emplace("domain", std::string(domain));
  o.emplace("status", std::string(permission_state_name(probe_linux_permission(*d))));
  o.emplace("target_bundle_id", optional_text(target_bundle_id));
  return json::Value(std::move(o));
}

std::expected<json::Value, std::string> permissions_explain(std::string_view domain,
                                                            const std::optional<std::string>& target_bundle_id) {
  auto d = parse_permission_domain(domain);
  if (!d) return std::unexpected(std::move(d).error());
  PermissionExplanation e = linux_permission_explanation(*d);
  json::Object o;
  o.emplace("domain", std::string(domain));
  o.emplace("fix", optional_text(e.fix));
  o.emplace("message", std::move(e.message));
  o.emplace("status", std::string(permission_state_name(e.state)));
  o.emplace("target_bundle_id", optional_text(target_bundle_id));
  return json::Value(std::move(o));
}

json::Value permissions_domains() {
  json::Array names;
  for (std::string_view n : kPermissionDomainNames) names.emplace_back(std::string(n));
  json::Object o;
  o.emplace("domains", std::move(names));
  return json::Value(std::move(o));
}

}  // namespace qel::ffi_common
