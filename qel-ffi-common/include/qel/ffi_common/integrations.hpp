#pragma once
// The personal-data integrations: accounts, calendar, contacts, mail and
// health. This build has no data source behind any of them, so every reading
// method answers in-band: `available` false, the backend that would serve it
// and a reason. Arguments are still read and validated in full. Only opening
// the desktop's account settings does real work.
//
// A body answers a JSON value, or an IntegrationFailure: a bad date or
// timestamp (the binding raises ValueError with its text) or an error object's
// JSON text {code, message} (raised as RuntimeError).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"

namespace qel::ffi_common {

struct IntegrationFailure {
  enum class Kind { bad_argument, error_object };
  Kind kind;
  std::string text;
};
using IntegrationAnswer = std::expected<json::Value, IntegrationFailure>;

// The settings program of the desktop's online accounts and its argument.
inline constexpr std::string_view kAccountSettingsProgram = "gnome-control-center";
inline constexpr std::string_view kAccountSettingsArgument = "online-accounts";

IntegrationAnswer accounts_list();
// Starts the settings program (searched on the PATH, inheriting the standard
// streams) and waits for it; exit code 0 answers {"opened":true}. Blocks the
// calling thread for as long as the program runs: callers release what they
// hold first.
IntegrationAnswer accounts_open(const std::optional<std::string>& account_id);

IntegrationAnswer calendar_list();
IntegrationAnswer calendar_events(std::string_view start_rfc3339, std::string_view end_rfc3339,
                                  const std::vector<std::string>& calendar_ids);
IntegrationAnswer contacts_containers();
IntegrationAnswer contacts_find(std::string_view query, uint64_t limit, const std::vector<std::string>& container_ids);

IntegrationAnswer mail_accounts();
IntegrationAnswer mail_inbox(const std::vector<std::string>& account_ids);
IntegrationAnswer mail_send(std::string_view send_request_json);

IntegrationAnswer health_status();
IntegrationAnswer health_sleep(std::string_view start_rfc3339, std::string_view end_rfc3339);
IntegrationAnswer health_workouts(std::string_view start_rfc3339, std::string_view end_rfc3339);
IntegrationAnswer health_activity(std::string_view start_ymd, std::string_view end_ymd);

}  // namespace qel::ffi_common
