#include "qel/ffi_common/integrations.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qel/base/json_record.hpp"
#include "qel/base/time.hpp"

extern char** environ;

namespace qel::ffi_common {

namespace {

constexpr std::string_view kCalendarReason =
    "Evolution Data Server + CalDAV backends not yet wired. API shape is stable; downstream apps can code "
    "against it now.";
constexpr std::string_view kContactsReason =
    "Evolution Data Server + CardDAV backends not yet wired. API shape is stable; downstream apps can code "
    "against it now.";
constexpr std::string_view kMailReason =
    "Mail requires IMAP/SMTP client + per-OS Mail app inspection, not yet wired. Depends on qel-accounts (which "
    "accounts to use) and qel-secrets (credentials). API shape is stable.";
constexpr std::string_view kHealthReason =
    "No OS-level wearable registry on this platform. Vendor OAuth clients (Fitbit / Garmin / Oura / Whoop / "
    "Polar) not yet wired. API shape is stable; credentials live in qel-secrets, discovery in qel-accounts.";
constexpr std::string_view kHealthGuidance =
    "No OS-level wearable API on this platform. Store vendor OAuth tokens (Fitbit / Garmin / Oura / Whoop / "
    "Polar) via `qel secret put` and the adapter will pick them up once it lands.";
constexpr std::string_view kAccountsReason =
    "Linux has no standard OS-level account registry. Use qel-secrets to store credentials and run OAuth flows "
    "from the app layer.";
constexpr std::string_view kAccountSettingsHint =
    "No standard account settings UI on Linux; open your DE's account manager manually (GNOME Online Accounts, "
    "KDE System Settings, etc.)";

// The answer head of an unavailable integration, with its empty payload.
json::Object unavailable(std::string_view backend, std::string_view reason) {
  json::Object o;
  o.emplace("available", false);
  o.emplace("backend", std::string(backend));
  o.emplace("reason", std::string(reason));
  return o;
}

// Built in place: the answer's object never passes through a temporary.
IntegrationAnswer done(json::Object o) { return IntegrationAnswer(std::in_place, std::move(o)); }

IntegrationAnswer with(json::Object head, std::string_view key) {
  head.emplace(std::string(key), json::Value(json::Array()));
  return done(std::move(head));
}

std::string error_object(std::string_view code, std::string message) {
  json::Object o;
  o.emplace("code", std::string(code));
  o.emplace("message", std::move(message));
  return json::to_string(json::Value(std::move(o)));
}

IntegrationFailure bad_argument(std::string_view which, const time::ParseError& e) {
  return {IntegrationFailure::Kind::bad_argument, "parse " + std::string(which) + ": " + e.message()};
}

// Start first, then end; the two are never compared.
std::expected<void, IntegrationFailure> check_range(std::string_view start, std::string_view end) {
  if (auto s = time::parse_rfc3339(start); !s) return std::unexpected(bad_argument("start", s.error()));
  if (auto e = time::parse_rfc3339(end); !e) return std::unexpected(bad_argument("end", e.error()));
  return {};
}

std::expected<void, IntegrationFailure> check_dates(std::string_view start, std::string_view end) {
  if (auto s = time::parse_date(start); !s) return std::unexpected(bad_argument("start", s.error()));
  if (auto e = time::parse_date(end); !e) return std::unexpected(bad_argument("end", e.error()));
  return {};
}

// The message handed to the send backend. Reading it is the whole check: the
// fields' JSON types, nothing about their contents.
struct SendRequest {
  std::string account_id;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  bool draft_only = false;

  static auto json_fields() {
    return json::record<SendRequest>(
        "SendRequest", json::field("account_id", &SendRequest::account_id), json::field("to", &SendRequest::to),
        json::field("cc", &SendRequest::cc).or_default(), json::field("bcc", &SendRequest::bcc).or_default(),
        json::field("subject", &SendRequest::subject), json::field("body", &SendRequest::body),
        json::field("draft_only", &SendRequest::draft_only).or_default());
  }
};

// Runs the program with its argument, searched on the PATH, sharing the
// caller's standard streams; true only for a start and an exit code of 0.
bool run_settings_program() {
  std::string program(kAccountSettingsProgram);
  std::string argument(kAccountSettingsArgument);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

IntegrationAnswer accounts_list() {
  json::Object o;
  o.emplace("accounts", json::Value(json::Array()));
  o.emplace("available", false);
  o.emplace("provider", "none");
  o.emplace("reason", std::string(kAccountsReason));
  return done(std::move(o));
}

IntegrationAnswer accounts_open(const std::optional<std::string>& /*account_id*/) {
  // The settings open on their general page whichever account was named.
  if (!run_settings_program()) {
    return std::unexpected(IntegrationFailure{IntegrationFailure::Kind::error_object,
                                              error_object("backend", "accounts backend failed: " +
                                                                          std::string(kAccountSettingsHint))});
  }
  json::Object o;
  o.emplace("opened", true);
  return done(std::move(o));
}

IntegrationAnswer calendar_list() { return with(unavailable("eds", kCalendarReason), "calendars"); }

IntegrationAnswer calendar_events(std::string_view start_rfc3339, std::string_view end_rfc3339,
                                  const std::vector<std::string>& /*calendar_ids*/) {
  if (auto ok = check_range(start_rfc3339, end_rfc3339); !ok) return std::unexpected(std::move(ok).error());
  return with(unavailable("eds", kCalendarReason), "events");
}

IntegrationAnswer contacts_containers() {
  return with(unavailable("eds", kContactsReason), "containers");
}

IntegrationAnswer contacts_find(std::string_view /*query*/, uint64_t /*limit*/,
                                const std::vector<std::string>& /*container_ids*/) {
  json::Object o = unavailable("eds", kContactsReason);
  o.emplace("contacts", json::Value(json::Array()));
  o.emplace("total", 0);
  return done(std::move(o));
}

IntegrationAnswer mail_accounts() { return with(unavailable("imap_smtp", kMailReason), "accounts"); }

IntegrationAnswer mail_inbox(const std::vector<std::string>& /*account_ids*/) {
  return with(unavailable("imap_smtp", kMailReason), "summaries");
}

IntegrationAnswer mail_send(std::string_view send_request_json) {
  auto request = json::from_str<SendRequest>(send_request_json);
  if (!request) {
    return std::unexpected(IntegrationFailure{
        IntegrationFailure::Kind::error_object,
        error_object("parse", "parse SendRequest: " + request.error().to_string())});
  }
  // No mail client here: the request is read in full, then nothing is sent.
  json::Object o = unavailable("imap_smtp", kMailReason);
  o.emplace("message_id", nullptr);
  o.emplace("sent", false);
  return done(std::move(o));
}

IntegrationAnswer health_status() {
  json::Object o = unavailable("vendor", kHealthReason);
  o.emplace("guidance", std::string(kHealthGuidance));
  o.emplace("paired", false);
  return done(std::move(o));
}

IntegrationAnswer health_sleep(std::string_view start_rfc3339, std::string_view end_rfc3339) {
  if (auto ok = check_range(start_rfc3339, end_rfc3339); !ok) return std::unexpected(std::move(ok).error());
  return with(unavailable("vendor", kHealthReason), "windows");
}

IntegrationAnswer health_workouts(std::string_view start_rfc3339, std::string_view end_rfc3339) {
  if (auto ok = check_range(start_rfc3339, end_rfc3339); !ok) return std::unexpected(std::move(ok).error());
  return with(unavailable("vendor", kHealthReason), "workouts");
}

IntegrationAnswer health_activity(std::string_view start_ymd, std::string_view end_ymd) {
  if (auto ok = check_dates(start_ymd, end_ymd); !ok) return std::unexpected(std::move(ok).error());
  return with(unavailable("vendor", kHealthReason), "days");
}

}  // namespace qel::ffi_common
