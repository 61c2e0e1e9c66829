/*
 * Converts between timestamps held as Unix seconds plus nanoseconds, calendar dates, standard
 * clock values and RFC 3339 text. Arithmetic and unit changes go through a 128-bit count of
 * nanoseconds: total_nanos widens a timestamp, and from_total_nanos or clamp_to_i64 narrows the
 * result, saturating where it does not fit. Calendar conversions split the seconds into whole days
 * and time of day, rounding down so that instants before 1970 land on the right date. The clocks
 * at the end put the system time, or a time moved by hand under a mutex, behind one interface.
 */
#include "qel/base/time.hpp"

#include <fmt/format.h>

#include <limits>

namespace qel::time {
namespace {

using i128 = __int128;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds toward minus infinity, where C++ division truncates toward zero. floor_div(-1, 86'400)
// has quotient 0 and remainder -1 with differing signs, so it gives -1: one second before the
// epoch belongs to the day before it.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Builds a timestamp from a total count of nanoseconds since the epoch,
// saturating at the representable range.
Timestamp from_total_nanos(i128 total) {
  // The lower bound has no nanosecond part because nanoseconds count upward from their second; the
  // upper one takes in the whole last second.
  constexpr i128 kMin = static_cast<i128>(INT64_MIN) * kNanosPerSecond;
  constexpr i128 kMax = static_cast<i128>(INT64_MAX) * kNanosPerSecond + (kNanosPerSecond - 1);
  if (total < kMin) return Timestamp::min();
  if (total > kMax) return Timestamp::max();
  i128 secs = total / kNanosPerSecond;
  i128 rem = total % kNanosPerSecond;
  // Nanoseconds must end up in [0, 10^9). A total of -1 divides into 0 seconds and remainder -1,
  // which becomes second -1 and 999'999'999 ns. It also lets from_unix store the pair directly
  // instead of calling back here.
  if (rem < 0) {
    rem += kNanosPerSecond;
    secs -= 1;
  }
  return Timestamp::from_unix(static_cast<std::int64_t>(secs), static_cast<std::uint64_t>(rem));
}

// Cannot overflow: the largest product is about 9.2e27, far inside 128 bits.
i128 total_nanos(Timestamp t) {
  return static_cast<i128>(t.unix_seconds()) * kNanosPerSecond + t.subsec_nanos();
}

std::int64_t clamp_to_i64(i128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

void append_year(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  } else if (year > 9999) {
    fmt::format_to(std::back_inserter(out), "+{}", year);
  } else {
    // Negative: magnitude padded to four digits ("-0001"). -INT64_MIN cannot
    // occur: years stay far inside the int64 range.
    fmt::format_to(std::back_inserter(out), "-{:04}", -year);
  }
}

}  // namespace

// ---------------------------------------------------------------- calendar

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1 to 12 has 0 days, so any day from 1 up fails a comparison with the result.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// Howard Hinnant's days_from_civil / civil_from_days, in 64 bits.
std::int64_t days_from_civil(const CivilDate& d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01: y = 1969, era = 4, yoe = 369, mp = 10, doy = 306, doe = 135'080,
  // and 4 * 146'097 + 135'080 - 719'468 = 0.
  const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = d.month > 2 ? d.month - 3 : d.month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: for doe = 146'096 the sum is 145'999, giving year 399, where 146'000 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string CivilDate::to_string() const {
  std::string out;
  append_year(out, year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}", month, day);
  return out;
}

// ---------------------------------------------------------------- Timestamp

Timestamp Timestamp::from_unix(std::int64_t seconds, std::uint64_t nanos) noexcept {
  if (nanos < static_cast<std::uint64_t>(kNanosPerSecond)) {
    return Timestamp(seconds, static_cast<std::uint32_t>(nanos));
  }
  // Whole seconds inside nanos carry over: 5 s with 1'500'000'000 ns becomes 6 s with 500'000'000
  // ns.
  return from_total_nanos(static_cast<i128>(seconds) * kNanosPerSecond + nanos);
}

Timestamp Timestamp::from_unix_millis(std::int64_t millis) noexcept {
  return from_total_nanos(static_cast<i128>(millis) * 1'000'000);
}

Timestamp Timestamp::from_unix_nanos(std::int64_t nanos) noexcept { return from_total_nanos(nanos); }

Timestamp Timestamp::from_sys(std::chrono::system_clock::time_point tp) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return from_total_nanos(ns.count());
}

std::optional<Timestamp> Timestamp::from_civil(const CivilDateTime& dt) noexcept {
  const CivilDate& d = dt.date;
  // Keep years where the second count cannot overflow.
  if (d.year < -200'000'000'000 || d.year > 200'000'000'000) return std::nullopt;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month)) {
    return std::nullopt;
  }
  // Second 60 is refused here, so a caller that accepts leap seconds must change them first.
  if (dt.hour > 23 || dt.minute > 59 || dt.second > 59 || dt.nanos >= kNanosPerSecond) {
    return std::nullopt;
  }
  // At the year limit the product is about 6.3e18, still below the int64 maximum of about 9.2e18.
  const std::int64_t secs =
      days_from_civil(d) * kSecondsPerDay + dt.hour * 3600 + dt.minute * 60 + dt.second;
  return Timestamp(secs, dt.nanos);
}

std::int64_t Timestamp::unix_millis() const noexcept {
  const i128 t = total_nanos(*this);
  i128 q = t / 1'000'000;
  // Rounds down, so 1 ns before the epoch is millisecond -1 and not 0.
  if (t % 1'000'000 < 0) q -= 1;
  return clamp_to_i64(q);
}

std::int64_t Timestamp::unix_nanos() const noexcept { return clamp_to_i64(total_nanos(*this)); }

std::chrono::system_clock::time_point Timestamp::to_sys() const noexcept {
  using namespace std::chrono;
  // Instants more than about 292 years from 1970 do not fit in int64 nanoseconds and come out
  // clamped.
  const std::int64_t ns = unix_nanos();
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns)));
}

CivilDateTime Timestamp::civil() const noexcept {
  const std::int64_t days = floor_div(secs_, kSecondsPerDay);
  // Rounding the days down keeps this within 0 to 86'399. Second -1 gives day -1 and 86'399, which
  // is 1969-12-31 23:59:59.
  const std::int64_t sod = secs_ - days * kSecondsPerDay;
  CivilDateTime dt;
  dt.date = civil_from_days(days);
  dt.hour = static_cast<unsigned>(sod / 3600);
  dt.minute = static_cast<unsigned>(sod / 60 % 60);
  dt.second = static_cast<unsigned>(sod % 60);
  dt.nanos = nanos_;
  return dt;
}

namespace {
// Writes v as exactly `width` decimal digits (v < 10^width).
char* put_digits(char* p, std::uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}
}  // namespace

std::string Timestamp::to_rfc3339() const {
  const CivilDateTime dt = civil();
  std::string out;
  if (dt.date.year >= 0 && dt.date.year <= 9999) {
    char buf[4];
    put_digits(buf, static_cast<std::uint32_t>(dt.date.year), 4);
    out.assign(buf, 4);
  } else {
    append_year(out, dt.date.year);
  }
  // The longest tail, with nine fraction digits and the Z, takes 26 characters.
  char buf[32];
  char* p = buf;
  *p++ = '-';
  p = put_digits(p, dt.date.month, 2);
  *p++ = '-';
  p = put_digits(p, dt.date.day, 2);
  *p++ = 'T';
  p = put_digits(p, dt.hour, 2);
  *p++ = ':';
  p = put_digits(p, dt.minute, 2);
  *p++ = ':';
  p = put_digits(p, dt.second, 2);
  const std::uint32_t n = dt.nanos;
  if (n != 0) {
    *p++ = '.';
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500'000'000 ns prints as .500,
    // 1'500 ns as .000001500.
    if (n % 1'000'000 == 0) {
      p = put_digits(p, n / 1'000'000, 3);
    } else if (n % 1'000 == 0) {
      p = put_digits(p, n / 1'000, 6);
    } else {
      p = put_digits(p, n, 9);
    }
  }
  *p++ = 'Z';
  out.append(buf, p);
  return out;
}

std::optional<Timestamp> Timestamp::checked_add(Duration d) const noexcept {
  const i128 total = total_nanos(*this) + d.count();
  const Timestamp t = from_total_nanos(total);
  // from_total_nanos saturates without saying so; a total that does not survive the round trip was
  // out of range.
  if (total_nanos(t) != total) return std::nullopt;
  return t;
}

Timestamp operator+(Timestamp t, Duration d) noexcept {
  return from_total_nanos(total_nanos(t) + d.count());
}

Timestamp operator-(Timestamp t, Duration d) noexcept {
  return from_total_nanos(total_nanos(t) - static_cast<i128>(d.count()));
}

// A difference too large for int64 nanoseconds is clamped to the nearest limit.
Duration operator-(Timestamp a, Timestamp b) noexcept {
  return Duration(clamp_to_i64(total_nanos(a) - total_nanos(b)));
}

// ---------------------------------------------------------------- clocks

Timestamp now() noexcept { return Timestamp::from_sys(std::chrono::system_clock::now()); }

Instant monotonic_now() noexcept { return std::chrono::steady_clock::now(); }

namespace {
class SystemClock final : public Clock {
 public:
  // Qualified, since a plain now() would find this member and recurse.
  Timestamp now() const override { return time::now(); }
  Instant monotonic() const override { return monotonic_now(); }
};
}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Leaked on purpose: usable from static destructors of other objects.
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SystemClock>());
  return *clock;
}

ManualClock::ManualClock(Timestamp start) : wall_(start) {}

Timestamp ManualClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Instant ManualClock::monotonic() const {
  std::lock_guard lock(mu_);
  // A fixed origin away from zero, so callers may subtract modest durations.
  return Instant(std::chrono::hours(24)) + mono_;
}

void ManualClock::advance(Duration d) {
  // Zero and negative steps do nothing, so the monotonic time cannot run backwards.
  if (d.count() <= 0) return;
  std::lock_guard lock(mu_);
  wall_ += d;
  // Compares by subtraction because the sum itself could overflow.
  mono_ = d > Duration::max() - mono_ ? Duration::max() : mono_ + d;
}

// Moves only the wall time, forwards or backwards; the monotonic time stays, as when a real system
// clock is reset.
void ManualClock::set_now(Timestamp t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

}  // namespace qel::time
