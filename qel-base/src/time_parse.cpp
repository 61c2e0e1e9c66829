// Reading RFC 3339 date-times and plain dates (see time.hpp for the accepted forms).
#include "qel/base/time.hpp"

namespace qel::time {
namespace {

using Code = ParseError::Code;

// A cursor over the text that only moves forward. Errors carry a position in it, by default the
// character where reading stopped.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= s_.size(); }
  // Does no bounds check: test at_end() first.
  char peek() const { return s_[pos_]; }
  void skip() { ++pos_; }
  ParseError error(Code code) const { return ParseError{code, pos_}; }

  // Exactly n ASCII digits.
  std::expected<unsigned, ParseError> digits(int n) {
    // The callers ask for 2 or 4 digits, so the value cannot overflow. On failure the cursor stays
    // on the offending character, or at the end of the text.
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return std::unexpected(error(Code::too_short));
      const char c = peek();
      if (c < '0' || c > '9') return std::unexpected(error(Code::invalid));
      v = v * 10 + static_cast<unsigned>(c - '0');
      skip();
    }
    return v;
  }

  // A field of two digits within [lo, hi]; the error points at the field.
  std::expected<unsigned, ParseError> field2(unsigned lo, unsigned hi) {
    // Saved because digits() moves past the field: month 13 in "2024-13-01" is reported at
    // position 5, not 7. An error from digits() keeps its own position.
    const std::size_t start = pos_;
    auto v = digits(2);
    if (v && (*v < lo || *v > hi)) return std::unexpected(ParseError{Code::out_of_range, start});
    return v;
  }

  std::expected<void, ParseError> expect(char c) {
    if (at_end()) return std::unexpected(error(Code::too_short));
    if (peek() != c) return std::unexpected(error(Code::invalid));
    skip();
    return {};
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::expected<CivilDate, ParseError> read_date(Reader& r) {
  auto year = r.digits(4);
  if (!year) return std::unexpected(year.error());
  if (auto e = r.expect('-'); !e) return std::unexpected(e.error());
  auto month = r.field2(1, 12);
  if (!month) return std::unexpected(month.error());
  if (auto e = r.expect('-'); !e) return std::unexpected(e.error());
  // The upper limit depends on the year and month just read, so the day is checked here by hand:
  // "2023-02-29" is out of range at position 8.
  const std::size_t day_pos = r.pos();
  auto day = r.digits(2);
  if (!day) return std::unexpected(day.error());
  if (*day < 1 || *day > days_in_month(*year, *month)) {
    return std::unexpected(ParseError{Code::out_of_range, day_pos});
  }
  return CivilDate{*year, *month, *day};
}

// The fraction after '.', as nanoseconds; digits past the ninth are dropped.
std::expected<std::uint32_t, ParseError> read_fraction(Reader& r) {
  if (r.at_end()) return std::unexpected(r.error(Code::too_short));
  // At least one digit must follow the point.
  if (r.peek() < '0' || r.peek() > '9') return std::unexpected(r.error(Code::invalid));
  std::uint32_t nanos = 0;
  int count = 0;
  while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
    // Further digits are still consumed, so that the offset is read from the right place. Nine
    // digits reach at most 999'999'999, which fits in 32 bits.
    if (count < 9) {
      nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++count;
    }
    r.skip();
  }
  // Scales short fractions up to nanoseconds: ".5" leaves 5 with count 1, and eight
  // multiplications make 500'000'000.
  for (; count < 9; ++count) nanos *= 10;
  return nanos;
}

// Offset east of UTC in seconds.
std::expected<std::int64_t, ParseError> read_offset(Reader& r) {
  if (r.at_end()) return std::unexpected(r.error(Code::too_short));
  const char c = r.peek();
  if (c == 'Z' || c == 'z') {
    r.skip();
    return 0;
  }
  if (c != '+' && c != '-') return std::unexpected(r.error(Code::invalid));
  r.skip();
  auto hours = r.field2(0, 23);
  if (!hours) return std::unexpected(hours.error());
  if (auto e = r.expect(':'); !e) return std::unexpected(e.error());
  auto minutes = r.field2(0, 59);
  if (!minutes) return std::unexpected(minutes.error());
  // Stored as a signed 64-bit number before the negation below, which would wrap on the unsigned
  // fields. "-05:30" gives 19'800 and returns -19'800.
  const std::int64_t secs = *hours * 3600 + *minutes * 60;
  return c == '-' ? -secs : secs;
}

}  // namespace

std::string ParseError::message() const {
  switch (code) {
    case Code::too_short: return "premature end of input";
    case Code::invalid: return "input contains invalid characters";
    case Code::out_of_range: return "input is out of range";
    case Code::trailing: return "trailing input";
  }
  return "input contains invalid characters";
}

// Reads the fields strictly in text order and returns at the first failure, so the error describes
// the earliest problem. The offset is required: text that ends after the seconds is too short.
std::expected<Timestamp, ParseError> parse_rfc3339(std::string_view text) {
  Reader r(text);
  auto date = read_date(r);
  if (!date) return std::unexpected(date.error());
  if (r.at_end()) return std::unexpected(r.error(Code::too_short));
  if (const char sep = r.peek(); sep != 'T' && sep != 't' && sep != ' ') {
    return std::unexpected(r.error(Code::invalid));
  }
  r.skip();
  auto hour = r.field2(0, 23);
  if (!hour) return std::unexpected(hour.error());
  if (auto e = r.expect(':'); !e) return std::unexpected(e.error());
  auto minute = r.field2(0, 59);
  if (!minute) return std::unexpected(minute.error());
  if (auto e = r.expect(':'); !e) return std::unexpected(e.error());
  // Allows 60 in any minute, not only where a leap second really took place.
  auto second = r.field2(0, 60);
  if (!second) return std::unexpected(second.error());
  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    auto f = read_fraction(r);
    if (!f) return std::unexpected(f.error());
    nanos = *f;
  }
  auto offset = read_offset(r);
  if (!offset) return std::unexpected(offset.error());
  if (!r.at_end()) return std::unexpected(r.error(Code::trailing));

  // from_civil refuses second 60, so it is replaced before the call. The fraction read is
  // overwritten too: "23:59:60.5Z" becomes 23:59:59.999999999, which keeps the result inside the
  // same minute.
  unsigned sec = *second;
  if (sec == 60) {  // leap second: clamp to the end of second 59
    sec = 59;
    nanos = static_cast<std::uint32_t>(kNanosPerSecond - 1);
  }
  const auto local = Timestamp::from_civil(CivilDateTime{*date, *hour, *minute, sec, nanos});
  // Every field was checked above, so from_civil cannot refuse.
  if (!local) return std::unexpected(ParseError{Code::out_of_range, 0});
  // The offset counts east of UTC, so it is subtracted: 12:00 at +02:00 is 10:00 UTC. This may
  // move the result to another day or year.
  return *local - std::chrono::seconds(*offset);
}

std::expected<CivilDate, ParseError> parse_date(std::string_view text) {
  Reader r(text);
  auto date = read_date(r);
  if (!date) return std::unexpected(date.error());
  // The date must be the whole text; a full date-time fails here at position 10.
  if (!r.at_end()) return std::unexpected(r.error(Code::trailing));
  return date;
}

}  // namespace qel::time
