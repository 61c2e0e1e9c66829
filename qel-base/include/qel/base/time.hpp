#pragma once
// UTC date-times with nanosecond resolution, their RFC 3339 text, calendar
// helpers, and the clocks (wall and monotonic) with an interface that tests
// can replace.
//
// Writing: "YYYY-MM-DDTHH:MM:SS" + fraction + "Z". The fraction has 0, 3, 6 or
// 9 digits, the fewest that hold the nanoseconds exactly. Years outside
// 0000..9999 are written with a sign and at least four digits ("+10000",
// "-0001"); no leap second is ever written.
//
// Reading (parse_rfc3339) accepts RFC 3339 date-times:
//   - date "YYYY-MM-DD" (exactly four-digit year), a separator 'T', 't' or a
//     single space, time "HH:MM:SS", an optional fraction "." + 1 or more
//     digits (digits past the ninth are dropped, i.e. truncated toward the
//     past), and an offset "Z", "z" or "+HH:MM" / "-HH:MM" (hours 00..23,
//     minutes 00..59). "-00:00" reads as UTC. An offset without its colon, a
//     missing offset, or anything after the offset is refused.
//   - second 60 (a leap second) is accepted at any minute and clamped to the
//     last nanosecond of second 59 (HH:MM:59.999999999 at the given offset):
//     the instant cannot be represented, and this keeps the order of events
//     and the calendar date of the reading.
// The result is converted to UTC; the offset is not kept.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qel::time {

using Duration = std::chrono::nanoseconds;
// A reading of the monotonic clock: for ages, waits and lifetimes.
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A calendar date in the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..days_in_month

  // "YYYY-MM-DD" (years outside 0..9999 as described at the top).
  std::string to_string() const;
  auto operator<=>(const CivilDate&) const = default;
};

struct CivilDateTime {
  CivilDate date;
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59
  std::uint32_t nanos = 0;
  auto operator<=>(const CivilDateTime&) const = default;
};

bool is_leap_year(std::int64_t year);
// 0 when month is outside 1..12.
unsigned days_in_month(std::int64_t year, unsigned month);
// Days since 1970-01-01 of a date (which must be valid), and back.
std::int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(std::int64_t days);

// An instant in UTC: whole seconds since the Unix epoch plus nanoseconds
// (0..999'999'999). Every int64 second count is representable; arithmetic
// with durations saturates at min() and max().
class Timestamp {
 public:
  constexpr Timestamp() noexcept = default;  // 1970-01-01T00:00:00Z

  // nanos of a second or more carry into the seconds (saturating).
  static Timestamp from_unix(std::int64_t seconds, std::uint64_t nanos = 0) noexcept;
  static Timestamp from_unix_millis(std::int64_t millis) noexcept;
  static Timestamp from_unix_nanos(std::int64_t nanos) noexcept;
  static Timestamp from_sys(std::chrono::system_clock::time_point tp) noexcept;
  // nullopt when a field is out of range (month 13, February 30, hour 24, ...).
  static std::optional<Timestamp> from_civil(const CivilDateTime& dt) noexcept;

  static constexpr Timestamp min() noexcept { return Timestamp(INT64_MIN, 0); }
  static constexpr Timestamp max() noexcept { return Timestamp(INT64_MAX, kNanosPerSecond - 1); }

  constexpr std::int64_t unix_seconds() const noexcept { return secs_; }
  constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }
  // Rounded toward the past; saturating.
  std::int64_t unix_millis() const noexcept;
  std::int64_t unix_nanos() const noexcept;
  std::chrono::system_clock::time_point to_sys() const noexcept;  // saturating

  CivilDateTime civil() const noexcept;
  CivilDate date() const noexcept { return civil().date; }

  // "2026-12-14T13:53:19Z", "2026-12-14T13:53:19.500Z", ...
  std::string to_rfc3339() const;

  // nullopt when the result leaves the representable range.
  std::optional<Timestamp> checked_add(Duration d) const noexcept;

  friend Timestamp operator+(Timestamp t, Duration d) noexcept;
  friend Timestamp operator-(Timestamp t, Duration d) noexcept;
  // a - b, saturating at the limits of Duration (about ±292 years).
  friend Duration operator-(Timestamp a, Timestamp b) noexcept;
  Timestamp& operator+=(Duration d) noexcept { return *this = *this + d; }
  Timestamp& operator-=(Duration d) noexcept { return *this = *this - d; }

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(std::int64_t s, std::uint32_t n) noexcept : secs_(s), nanos_(n) {}
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// Why an RFC 3339 text (or a date) was refused. message() is the display text,
// e.g. "premature end of input".
struct ParseError {
  enum class Code {
    too_short,     // the text ends before the date-time is complete
    invalid,       // a character that does not fit the format
    out_of_range,  // a field outside its range (month 13, February 30, offset 24:00)
    trailing,      // more text after a complete date-time
  };
  Code code = Code::invalid;
  std::size_t offset = 0;  // byte position where reading stopped

  std::string message() const;
  bool operator==(const ParseError&) const = default;
};

std::expected<Timestamp, ParseError> parse_rfc3339(std::string_view text);
// A date alone, "YYYY-MM-DD" (four-digit year).
std::expected<CivilDate, ParseError> parse_date(std::string_view text);

// The wall clock (UTC) and the monotonic clock of the system.
Timestamp now() noexcept;
Instant monotonic_now() noexcept;

// A source of time for components that measure expiry, ages or default
// timestamps, so that tests can drive it. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
  virtual Instant monotonic() const = 0;
};

// The process-wide system clock (never destroyed).
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told. advance() moves both readings;
// set_now() moves only the wall reading (the monotonic one never goes back).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp::from_unix(1'767'225'600));  // 2026-01-01
  Timestamp now() const override;
  Instant monotonic() const override;
  void advance(Duration d);  // d must not be negative; negative moves are ignored
  void set_now(Timestamp t);

 private:
  mutable std::mutex mu_;
  Timestamp wall_;  // guarded by mu_
  Duration mono_{}; // guarded by mu_; added to a fixed origin
};

}  // namespace qel::time

namespace qel {
using time::Timestamp;
}
