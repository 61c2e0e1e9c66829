#include "qel/scheduler/schedule.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

namespace qel::scheduler {

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string invalid(std::string_view text, std::string_view why) {
  return "invalid schedule \"" + std::string(text) + "\": " + std::string(why);
}

}  // namespace

std::expected<time::Duration, std::string> parse_interval(std::string_view text) {
  std::string_view s = trim(text);
  double unit = 1.0;
  if (!s.empty()) {
    switch (s.back()) {
      case 'h': case 'H': unit = 3600.0; s.remove_suffix(1); break;
      case 'm': case 'M': unit = 60.0; s.remove_suffix(1); break;
      case 's': case 'S': s.remove_suffix(1); break;
      default: break;
    }
  }
  // Digits first: no sign, no blanks inside, no inf or nan words.
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) {
    if (!s.empty() && s[0] == '-') return std::unexpected(invalid(text, "an interval cannot be negative"));
    return std::unexpected(invalid(text, "expected a number with an optional unit h, m or s"));
  }
  double n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, std::chars_format::general);
  if (end != s.data() + s.size()) {
    return std::unexpected(invalid(text, "expected a number with an optional unit h, m or s"));
  }
  // Out of range: the value is unchanged by from_chars; strtod gives the
  // overflow (infinity) or underflow (about zero) it stands for.
  if (ec == std::errc::result_out_of_range) n = std::strtod(std::string(s).c_str(), nullptr);
  const double seconds = n * unit;
  // Durations count nanoseconds in 64 bits (about 292 years).
  constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9;
  if (!std::isfinite(seconds) || seconds >= kMaxSeconds) {
    return std::unexpected(invalid(text, "interval too large"));
  }
  return time::Duration(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

namespace {

bool read_int(std::string_view t, int& v) {
  if (t.empty() || t[0] < '0' || t[0] > '9') return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size();
}

// One field: sets the bits lo..hi it names from its comma-separated list.
template <size_t N>
std::expected<void, std::string> parse_field(std::string_view field, std::string_view name, int lo, int hi,
                                             std::bitset<N>& out) {
  auto bad = [&](std::string_view why) {
    return std::unexpected("cron " + std::string(name) + " field \"" + std::string(field) + "\": " +
                           std::string(why));
  };
  size_t pos = 0;
  while (true) {
    const size_t comma = field.find(',', pos);
    std::string_view item = field.substr(pos, comma == std::string_view::npos ? field.npos : comma - pos);
    int step = 1;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      if (!read_int(item.substr(slash + 1), step) || step < 1) return bad("the step must be a positive number");
      item = item.substr(0, slash);
      stepped = true;
    }
    int first = lo, last = hi;
    if (item != "*") {
      if (auto dash = item.find('-'); dash != std::string_view::npos) {
        if (!read_int(item.substr(0, dash), first) || !read_int(item.substr(dash + 1), last)) {
          return bad("expected a number, a range N-M or *");
        }
        if (first > last) return bad("a range must not run backwards");
      } else {
        if (!read_int(item, first)) return bad("expected a number, a range N-M or *");
        last = stepped ? hi : first;  // "N/step" runs from N to the field's end
      }
    }
    if (first < lo || last > hi) {
      return bad("values must lie in " + std::to_string(lo) + "-" + std::to_string(hi));
    }
    for (int v = first; v <= last; v += step) out.set(static_cast<size_t>(v));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return {};
}

}  // namespace

std::expected<CronExpr, std::string> CronExpr::parse(std::string_view text) {
  auto refuse = [&](const std::string& why) { return std::unexpected(invalid(text, why)); };
  std::vector<std::string_view> f;
  std::string_view s = text;
  const char* ws = " \t";
  while (true) {
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) break;
    s.remove_prefix(b);
    const auto e = s.find_first_of(ws);
    f.push_back(s.substr(0, e));
    if (e == std::string_view::npos) break;
    s.remove_prefix(e);
  }
  if (f.size() != 5) {
    return refuse("a cron expression has five fields (minute hour day-of-month month day-of-week), found " +
                  std::to_string(f.size()));
  }
  CronExpr c;
  std::bitset<8> weekdays;
  if (auto r = parse_field(f[0], "minute", 0, 59, c.minutes_); !r) return refuse(r.error());
  if (auto r = parse_field(f[1], "hour", 0, 23, c.hours_); !r) return refuse(r.error());
  if (auto r = parse_field(f[2], "day-of-month", 1, 31, c.days_); !r) return refuse(r.error());
  if (auto r = parse_field(f[3], "month", 1, 12, c.months_); !r) return refuse(r.error());
  if (auto r = parse_field(f[4], "day-of-week", 0, 7, weekdays); !r) return refuse(r.error());
  for (size_t d = 0; d < 7; ++d) c.weekdays_[d] = weekdays[d];
  if (weekdays[7]) c.weekdays_.set(0);
  // A field counts as unrestricted when it starts with "*" (so "*/2" restricts
  // nothing about which kind of day matches), as classic cron reads it.
  c.days_any_ = f[2].starts_with('*');
  c.weekdays_any_ = f[4].starts_with('*');
  c.minutes_any_ = f[0].starts_with('*');
  c.hours_any_ = f[1].starts_with('*');
  // Refuse expressions that no date can ever satisfy (31 in a 30-day month).
  if (c.weekdays_any_ || c.days_any_) {
    bool possible = false;
    static constexpr int kMaxDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m <= 12 && !possible; ++m) {
      if (!c.months_[static_cast<size_t>(m)]) continue;
      for (int d = 1; d <= kMaxDays[m]; ++d) possible = possible || c.days_[static_cast<size_t>(d)];
    }
    if (!possible) return refuse("no date matches its day-of-month and month fields");
  }
  return c;
}

bool CronExpr::matches_time(const std::tm& lt) const {
  return minutes_[static_cast<size_t>(lt.tm_min)] && hours_[static_cast<size_t>(lt.tm_hour)];
}

bool CronExpr::matches(int minute, int hour, int day_of_month, int month, int day_of_week) const {
  if (!minutes_[static_cast<size_t>(minute)] || !hours_[static_cast<size_t>(hour)] ||
      !months_[static_cast<size_t>(month)]) {
    return false;
  }
  const bool dom = days_[static_cast<size_t>(day_of_month)];
  const bool dow = weekdays_[static_cast<size_t>(day_of_week)];
  if (days_any_ || weekdays_any_) return dom && dow;
  return dom || dow;
}

namespace {

// A local wall-clock reading as a count of seconds, as if local time were
// UTC: two instants read the same local minute when these are equal, and a
// step of more than 60 between two consecutive absolute minutes is a gap.
std::optional<std::int64_t> local_seconds(time_t t, std::tm& lt) {
  if (localtime_r(&t, &lt) == nullptr) return std::nullopt;
  std::tm copy = lt;
  return static_cast<std::int64_t>(timegm(&copy));
}

// Whether the local reading of `t` (UTC offset `offset`) was already shown
// by an earlier instant: after a backward change the clock repeats the
// local times of the offset's difference. A change is looked for within the
// day before, which is as often as a zone has ever changed.
bool is_repeat(time_t t, long offset) {
  std::tm day_before{};
  const time_t earlier = t - 86400;
  if (localtime_r(&earlier, &day_before) == nullptr || day_before.tm_gmtoff <= offset) return false;
  const time_t first = t - static_cast<time_t>(day_before.tm_gmtoff - offset);
  std::tm then{};
  return localtime_r(&first, &then) != nullptr && then.tm_gmtoff == day_before.tm_gmtoff;
}

}  // namespace

bool CronExpr::day_matches(const std::tm& lt) const {
  if (!months_[static_cast<size_t>(lt.tm_mon + 1)]) return false;
  const bool dom = days_[static_cast<size_t>(lt.tm_mday)];
  const bool dow = weekdays_[static_cast<size_t>(lt.tm_wday)];
  return days_any_ || weekdays_any_ ? dom && dow : dom || dow;
}

bool CronExpr::fixed_time() const noexcept { return !minutes_any_ && !hours_any_; }

std::optional<Timestamp> CronExpr::next_after(Timestamp after) const {
  // Walk absolute minutes, reading each in local time; skip the rest of a
  // local hour whose hour or date cannot match. Local hours are 60 absolute
  // minutes long except across a daylight-saving change, which the minute
  // step re-reads.
  time_t t = static_cast<time_t>(after.unix_seconds());
  t = t - (((t % 60) + 60) % 60) + 60;
  const time_t limit = t + static_cast<time_t>(8) * 366 * 24 * 3600;
  while (t < limit) {
    std::tm lt{}, before{};
    const auto local = local_seconds(t, lt);
    const auto local_before = local_seconds(t - 60, before);
    if (!local || !local_before) return std::nullopt;
    // Local minutes the clock jumped over just before `t`: a fixed-time job
    // due in them runs once, now, as the first minute after the change.
    if (fixed_time() && *local - *local_before > 60) {
      for (std::int64_t skipped = *local_before + 60; skipped < *local; skipped += 60) {
        const time_t as_utc = static_cast<time_t>(skipped);
        std::tm g{};
        if (gmtime_r(&as_utc, &g) == nullptr) return std::nullopt;
        if (day_matches(g) && matches_time(g)) return Timestamp::from_unix(t);
      }
    }
    if (!day_matches(lt) || !hours_[static_cast<size_t>(lt.tm_hour)]) {
      const time_t next_hour = t + static_cast<time_t>(60 - lt.tm_min) * 60 - lt.tm_sec;
      // Never step over a change of the UTC offset: its gap is looked at
      // minute by minute above.
      std::tm then{};
      if (localtime_r(&next_hour, &then) != nullptr && then.tm_gmtoff == lt.tm_gmtoff) {
        t = next_hour;
        continue;
      }
      t += 60 - lt.tm_sec;
      continue;
    }
    // A fixed-time job runs at the first of two equal local minutes only;
    // one with a "*"-led minute or hour field runs through both, as time
    // passes.
    if (minutes_[static_cast<size_t>(lt.tm_min)] && !(fixed_time() && is_repeat(t, lt.tm_gmtoff))) {
      return Timestamp::from_unix(t);
    }
    t += 60 - lt.tm_sec;
  }
  return std::nullopt;
}

std::expected<Schedule, std::string> parse_schedule(TaskTrigger trigger, std::string_view text) {
  switch (trigger) {
    case TaskTrigger::interval: {
      auto d = parse_interval(text);
      if (!d) return std::unexpected(std::move(d).error());
      return Schedule(*d);
    }
    case TaskTrigger::cron: {
      auto c = CronExpr::parse(text);
      if (!c) return std::unexpected(std::move(c).error());
      return Schedule(std::move(*c));
    }
    default:
      return std::unexpected(invalid(text, "only interval and cron tasks have a schedule"));
  }
}

}  // namespace qel::scheduler
