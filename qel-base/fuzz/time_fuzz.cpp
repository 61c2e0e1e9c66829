// Fuzz target: the time readers, parse_rfc3339 and parse_date. Any text gives
// a value or an error inside the text with a message; a value writes and reads
// back the same; a UTC reading of an ordinary second keeps the fields written
// in the text; a date is a real calendar day and survives the day count.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/base/time.hpp"

namespace time_ = qel::time;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

unsigned digits(std::string_view s, std::size_t at, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
  return v;
}

void check_date(const time_::CivilDate& d) {
  check(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= time_::days_in_month(d.year, d.month));
  check(time_::civil_from_days(time_::days_from_civil(d)) == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto t = time_::parse_rfc3339(s)) {
    const std::string written = t->to_rfc3339();
    const time_::CivilDateTime c = t->civil();
    check_date(c.date);
    // An offset can carry the instant out of the four-digit years that read.
    const bool four_digits = c.date.year >= 0 && c.date.year <= 9999;
    auto back = time_::parse_rfc3339(written);
    check(four_digits ? back && *back == *t : !back);
    // "YYYY-MM-DDTHH:MM:SS[.f]Z": in UTC the fields are the text's own, unless
    // the second is a clamped leap second.
    const char last = s.back();
    if ((last == 'Z' || last == 'z') && digits(s, 17, 2) < 60) {
      check(c.date.year == digits(s, 0, 4) && c.date.month == digits(s, 5, 2) && c.date.day == digits(s, 8, 2));
      check(c.hour == digits(s, 11, 2) && c.minute == digits(s, 14, 2) && c.second == digits(s, 17, 2));
    }
    check(time_::parse_date(written.substr(0, written.find('T'))).has_value() == four_digits);
  } else {
    check(t.error().offset <= s.size() && !t.error().message().empty());
  }

  if (auto d = time_::parse_date(s)) {
    check(s.size() == 10);
    check_date(*d);
    check(d->to_string() == s);
    auto midnight = time_::Timestamp::from_civil(time_::CivilDateTime{*d});
    check(midnight && midnight->date() == *d);
    const auto at_midnight = time_::parse_rfc3339(std::string(s) + "T00:00:00Z");
    check(at_midnight && *at_midnight == *midnight);
  } else {
    check(d.error().offset <= s.size() && !d.error().message().empty());
  }
  return 0;
}
