#pragma once
// Reading the schedule of a task: an interval ("30s", "1.5m", "2h", "45") or a
// five-field cron expression evaluated in local time. Both are read in full
// before a loop starts; a schedule that does not read is refused, never
// replaced by a default.
#include <bitset>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/time.hpp"
#include "qel/scheduler/task.hpp"

namespace qel::scheduler {

// An interval: a decimal number (no sign, exponent allowed) with an optional
// unit h, m or s (case-insensitive; seconds without a unit), blanks around the
// whole allowed. Refused with "invalid schedule \"...\": ..." when the text is
// no such number, the number is negative, not finite, or too large for a
// duration. "0s" is a valid zero interval.
std::expected<time::Duration, std::string> parse_interval(std::string_view text);

// A five-field cron expression: minute (0-59), hour (0-23), day of month
// (1-31), month (1-12), day of week (0-7, 0 and 7 both Sunday). Each field is
// a comma-separated list of `*`, `N`, `N-M`, each optionally followed by
// `/step`. As in the classic cron, when both day fields are restricted a day
// matches if either matches.
class CronExpr {
 public:
  static std::expected<CronExpr, std::string> parse(std::string_view text);

  // Whether a local wall-clock minute matches.
  bool matches(int minute, int hour, int day_of_month, int month, int day_of_week) const;

  // The first whole minute strictly after `after` whose local time (per the
  // process's time zone, TZ) matches, nullopt when nothing matches within the
  // next eight years. Across a daylight-saving change it does what the
  // classic cron does. A fixed-time job (neither the minute nor the hour
  // field led by "*") whose time falls in local minutes skipped by the change
  // runs once, at the first minute after it; of local minutes repeated by a
  // change it matches the first occurrence only. A job with a "*"-led minute
  // or hour field follows the passing time instead: skipped minutes are not
  // made up, repeated ones match each time they occur.
  std::optional<Timestamp> next_after(Timestamp after) const;

  // Neither the minute nor the hour field is led by "*".
  bool fixed_time() const noexcept;

 private:
  bool day_matches(const std::tm& lt) const;
  bool matches_time(const std::tm& lt) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;    // 1..31
  std::bitset<13> months_;  // 1..12
  std::bitset<7> weekdays_; // 0..6, Sunday 0
  bool days_any_ = true;
  bool weekdays_any_ = true;
  bool minutes_any_ = true;
  bool hours_any_ = true;
};

// The wait rule of an interval or cron task, read from its schedule text.
using Schedule = std::variant<time::Duration, CronExpr>;

// Reads the schedule for the task's trigger: interval and cron only (other
// triggers have no schedule to read and are refused).
std::expected<Schedule, std::string> parse_schedule(TaskTrigger trigger, std::string_view text);

}  // namespace qel::scheduler
