/*
 * Holds qel::time to fixed values: RFC 3339 text written and read, calendar dates, arithmetic on
 * instants, and the system and manual clocks. An instant is a signed count of Unix seconds plus
 * nanoseconds that count forward from that second, and the tests build expected instants with
 * Timestamp::from_unix, often from kBase. The format and parse tests loop over tables whose rows
 * carry a name for the failure output. Written text is compared with literals and also parsed
 * again, so the formatter and the parser are held to each other too.
 */
#include "qel/base/time.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qel::time {
// Readable failure output.
void PrintTo(const Timestamp& t, std::ostream* os) { *os << t.to_rfc3339(); }
// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads must stay in the
// namespace of their types and not move to the anonymous one below.
void PrintTo(const CivilDate& d, std::ostream* os) { *os << d.to_string(); }
}  // namespace qel::time

using namespace std::chrono_literals;
using qel::time::CivilDate;
using qel::time::CivilDateTime;
using qel::time::Duration;
using qel::time::ParseError;
using qel::time::Timestamp;

namespace {

// 2026-12-14T13:53:19Z
constexpr std::int64_t kBase = 1'797'256'399;

// The fraction is written with none, three, six or nine digits, whichever group of three is the
// first to be exact: 500'000'000 ns gives .500, while 10 ns needs all nine digits and keeps its
// last zero.
TEST(TimestampFormat, FractionHasFewestExactDigits) {
  struct Case {
    const char* name;
    // Negative seconds still take nanoseconds that count forward: -1 with 250'000'000 is 0.75 s
    // before the epoch, which prints as 23:59:59.250.
    std::int64_t secs;
    std::uint32_t nanos;
    const char* text;
  };
  // Years 0 to 9999 have four digits and no sign. One second past either end the year gets a sign:
  // +10000 above, and -0001, still padded to four digits, below.
  const Case cases[] = {
      {"whole second", kBase, 0, "2026-12-14T13:53:19Z"},
      {"half second", kBase, 500'000'000, "2026-12-14T13:53:19.500Z"},
      {"one millisecond", kBase, 1'000'000, "2026-12-14T13:53:19.001Z"},
      {"one microsecond", kBase, 1'000, "2026-12-14T13:53:19.000001Z"},
      {"micro with millis", kBase, 123'456'000, "2026-12-14T13:53:19.123456Z"},
      {"one nanosecond", kBase, 1, "2026-12-14T13:53:19.000000001Z"},
      {"last nanosecond", kBase, 999'999'999, "2026-12-14T13:53:19.999999999Z"},
      {"ten nanoseconds", kBase, 10, "2026-12-14T13:53:19.000000010Z"},
      {"epoch", 0, 0, "1970-01-01T00:00:00Z"},
      {"before epoch", -1, 0, "1969-12-31T23:59:59Z"},
      {"before epoch with fraction", -1, 250'000'000, "1969-12-31T23:59:59.250Z"},
      {"leap day", 951'782'400, 0, "2000-02-29T00:00:00Z"},
      {"year 0", -62'167'219'200, 0, "0000-01-01T00:00:00Z"},
      {"year 9999 end", 253'402'300'799, 0, "9999-12-31T23:59:59Z"},
      {"year 10000", 253'402'300'800, 0, "+10000-01-01T00:00:00Z"},
      {"year -1", -62'167'219'201, 0, "-0001-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Timestamp::from_unix(c.secs, c.nanos).to_rfc3339(), c.text) << c.name;
  }
}

// The offset is taken away to reach UTC: 15:53:19+02:00 and 08:23:19-05:30 are both 13:53:19Z.
TEST(TimestampParse, AcceptedForms) {
  struct Case {
    const char* name;
    const char* text;
    std::int64_t secs;
    std::uint32_t nanos;
  };
  // Digits past the ninth are cut, not rounded: .1234567899 gives 123'456'789. Unix time has no
  // place for second 60, so it becomes the last nanosecond of second 59 and its own fraction is
  // dropped. The year 0 row lands in year -1 once its hour of offset is gone: -62'167'219'200 +
  // 1800 - 3600 = -62'167'221'000.
  const Case cases[] = {
      {"Z", "2026-12-14T13:53:19Z", kBase, 0},
      {"lower-case z and t", "2026-12-14t13:53:19z", kBase, 0},
      {"space separator", "2026-12-14 13:53:19Z", kBase, 0},
      {"positive offset", "2026-12-14T15:53:19+02:00", kBase, 0},
      {"negative offset", "2026-12-14T08:23:19-05:30", kBase, 0},
      {"minus zero offset", "2026-12-14T13:53:19-00:00", kBase, 0},
      {"offset crosses day", "2026-12-15T00:53:19+11:00", kBase, 0},
      {"largest offset", "2026-12-15T13:52:19+23:59", kBase, 0},
      {"one fraction digit", "2026-12-14T13:53:19.5Z", kBase, 500'000'000},
      {"four fraction digits", "2026-12-14T13:53:19.1234Z", kBase, 123'400'000},
      {"nine fraction digits", "2026-12-14T13:53:19.000000001Z", kBase, 1},
      {"extra digits truncated", "2026-12-14T13:53:19.1234567899Z", kBase, 123'456'789},
      {"leap second clamps", "2016-12-31T23:59:60Z", 1'483'228'799, 999'999'999},
      {"leap second with fraction", "2016-12-31T23:59:60.5Z", 1'483'228'799, 999'999'999},
      {"leap second at offset", "2017-01-01T00:59:60+01:00", 1'483'228'799, 999'999'999},
      {"year 0 at offset", "0000-01-01T00:30:00+01:00", -62'167'221'000, 0},
      {"leap day 2024", "2024-02-29T00:00:00Z", 1'709'164'800, 0},
  };
  for (const Case& c : cases) {
    auto t = qel::time::parse_rfc3339(c.text);
    // Must be an ASSERT, since the next line dereferences the result. The streamed error() is
    // evaluated only when the check fails, that is, when there is an error to read.
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().message();
    EXPECT_EQ(*t, Timestamp::from_unix(c.secs, c.nanos)) << c.name;
  }
}

TEST(TimestampParse, RefusedForms) {
  using Code = ParseError::Code;
  struct Case {
    const char* name;
    const char* text;
    Code code;
    // Byte index into the text. For too_short it is the length of the input, for invalid the first
    // byte that does not fit, for out_of_range the start of the field (8 for the day), and for
    // trailing the first byte after a complete timestamp.
    std::size_t offset;
  };
  // February 29 of 1900 is refused because a century year is a leap year only when 400 divides it.
  // In the unicode row the last hex escape ends at Z, which is no hex digit; a digit or a letter
  // from A to F there would be read as part of the escape.
  const Case cases[] = {
      {"empty", "", Code::too_short, 0},
      {"date only", "2026-12-14", Code::too_short, 10},
      {"no offset", "2026-12-14T13:53:19", Code::too_short, 19},
      {"no seconds", "2026-12-14T13:53Z", Code::invalid, 16},
      {"dot without digits", "2026-12-14T13:53:19.Z", Code::invalid, 20},
      {"dot at end", "2026-12-14T13:53:19.", Code::too_short, 20},
      {"offset without colon", "2026-12-14T13:53:19+0200", Code::invalid, 22},
      {"offset hours only", "2026-12-14T13:53:19+02", Code::too_short, 22},
      {"offset 24 hours", "2026-12-14T13:53:19+24:00", Code::out_of_range, 20},
      {"offset minute 60", "2026-12-14T13:53:19+01:60", Code::out_of_range, 23},
      {"trailing text", "2026-12-14T13:53:19Zx", Code::trailing, 20},
      {"trailing space", "2026-12-14T13:53:19Z ", Code::trailing, 20},
      {"leading space", " 2026-12-14T13:53:19Z", Code::invalid, 0},
      {"five-digit year", "20261-12-14T13:53:19Z", Code::invalid, 4},
      {"two-digit year", "26-12-14T13:53:19Z", Code::invalid, 2},
      {"month 13", "2026-13-14T13:53:19Z", Code::out_of_range, 5},
      {"month 0", "2026-00-14T13:53:19Z", Code::out_of_range, 5},
      {"day 0", "2026-12-00T13:53:19Z", Code::out_of_range, 8},
      {"February 29 of common year", "2026-02-29T00:00:00Z", Code::out_of_range, 8},
      {"February 29 of 1900", "1900-02-29T00:00:00Z", Code::out_of_range, 8},
      {"April 31", "2026-04-31T00:00:00Z", Code::out_of_range, 8},
      {"hour 24", "2026-12-14T24:00:00Z", Code::out_of_range, 11},
      {"minute 60", "2026-12-14T13:60:00Z", Code::out_of_range, 14},
      {"second 61", "2026-12-14T13:53:61Z", Code::out_of_range, 17},
      {"underscore separator", "2026-12-14_13:53:19Z", Code::invalid, 10},
      {"one-digit day", "2026-12-1T13:53:19Z", Code::invalid, 9},
      {"slashes", "2026/12/14T13:53:19Z", Code::invalid, 4},
      {"sign in field", "2026-+2-14T13:53:19Z", Code::invalid, 5},
      {"unicode digit", "2026-12-14T13:53:1\xd9\xa9Z", Code::invalid, 18},
  };
  for (const Case& c : cases) {
    auto t = qel::time::parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.name << " read as " << t->to_rfc3339();
    EXPECT_EQ(t.error().code, c.code) << c.name << ": " << t.error().message();
    EXPECT_EQ(t.error().offset, c.offset) << c.name;
  }
}

TEST(TimestampParse, MessagesAreFixedTexts) {
  EXPECT_EQ(qel::time::parse_rfc3339("2026").error().message(), "premature end of input");
  // This input is short as well, but its first byte already does not fit, so invalid wins over
  // too_short. In the line above, 2026 fits as far as it goes and then runs out.
  EXPECT_EQ(qel::time::parse_rfc3339("x").error().message(), "input contains invalid characters");
  EXPECT_EQ(qel::time::parse_rfc3339("2026-13-01T00:00:00Z").error().message(),
            "input is out of range");
  EXPECT_EQ(qel::time::parse_rfc3339("2026-12-01T00:00:00Z!").error().message(), "trailing input");
}

TEST(TimestampParse, WrittenTextReadsBackExactly) {
  const std::uint32_t fractions[] = {0, 1, 10, 999, 1'000, 1'000'000, 500'000'000, 999'999'999};
  // Stays within years 0 to 9999, from the first second of year 0 to the last of 9999, so no text
  // here has a signed year.
  const std::int64_t seconds[] = {kBase, 0, -1, -62'167'219'200, 253'402'300'799};
  for (std::int64_t s : seconds) {
    for (std::uint32_t n : fractions) {
      const Timestamp t = Timestamp::from_unix(s, n);
      auto back = qel::time::parse_rfc3339(t.to_rfc3339());
      ASSERT_TRUE(back.has_value()) << t.to_rfc3339();
      EXPECT_EQ(*back, t) << t.to_rfc3339();
    }
  }
}

// The expected date is counted on by hand, one day at a time, so an error shared by the two
// conversions cannot hide. The range holds two full 400-year cycles, the leap centuries 1600, 2000
// and 2400, the common ones between them, and day numbers on both sides of zero.
TEST(Calendar, DaysRoundTripAcrossEras) {
  // Every day from 1600 to 2400, and a few far away.
  const std::int64_t from = qel::time::days_from_civil({1600, 1, 1});
  const std::int64_t to = qel::time::days_from_civil({2400, 12, 31});
  CivilDate expected{1600, 1, 1};
  for (std::int64_t d = from; d <= to; ++d) {
    const CivilDate c = qel::time::civil_from_days(d);
    // ASSERT stops at the first wrong day; with EXPECT one slip could repeat for nearly 300'000
    // days.
    ASSERT_EQ(c, expected) << d;
    ASSERT_EQ(qel::time::days_from_civil(c), d);
    // The day is raised inside the condition: after 1601-02-28 it becomes 29, more than 28, so the
    // date turns to March 1. After December 31 the month reaches 13 and the year moves on.
    if (++expected.day > qel::time::days_in_month(expected.year, expected.month)) {
      expected.day = 1;
      if (++expected.month > 12) {
        expected.month = 1;
        ++expected.year;
      }
    }
  }
  // A billion days is about 2.7 million years, too far to count on by hand, so here the two
  // conversions are only checked to undo each other.
  for (std::int64_t d : {-1'000'000'000LL, 1'000'000'000LL}) {
    EXPECT_EQ(qel::time::days_from_civil(qel::time::civil_from_days(d)), d);
  }
}

TEST(Calendar, DateOfTimestampIsUtc) {
  struct Case {
    const char* text;
    const char* date;
  };
  // 00:30+01:00 is 23:30Z of the day before, and 20:00-05:00 is 01:00Z of the day after. One
  // second before the epoch must round down to day -1; rounding toward zero would give 1970-01-01.
  const Case cases[] = {
      {"2026-12-14T23:59:59.999999999Z", "2026-12-14"},
      {"2026-12-15T00:30:00+01:00", "2026-12-14"},
      {"2026-12-14T20:00:00-05:00", "2026-12-15"},
      {"1969-12-31T23:59:59Z", "1969-12-31"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::time::parse_rfc3339(c.text)->date().to_string(), c.date) << c.text;
  }
}

TEST(Calendar, ParseDate) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(qel::time::parse_date("2024-02-29"), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(qel::time::parse_date("2023-02-29").error().code, ParseError::Code::out_of_range);
  // The whole input must be a date, so even the T that would go on to a time is refused.
  EXPECT_EQ(qel::time::parse_date("2024-02-29T").error().code, ParseError::Code::trailing);
  EXPECT_EQ(qel::time::parse_date("2024-2-9").error().code, ParseError::Code::invalid);
}

TEST(Calendar, FromCivilValidates) {
  EXPECT_EQ(Timestamp::from_civil({{2026, 12, 14}, 13, 53, 19, 0}), Timestamp::from_unix(kBase));
  EXPECT_FALSE(Timestamp::from_civil({{2026, 2, 30}, 0, 0, 0, 0}));
  EXPECT_FALSE(Timestamp::from_civil({{2026, 1, 1}, 24, 0, 0, 0}));
  // Stricter than parse_rfc3339, which takes second 60 and clamps it.
  EXPECT_FALSE(Timestamp::from_civil({{2026, 1, 1}, 0, 0, 60, 0}));
  // Too many nanoseconds are refused here, whereas from_unix carries them into the seconds.
  EXPECT_FALSE(Timestamp::from_civil({{2026, 1, 1}, 0, 0, 0, 1'000'000'000}));
}

TEST(TimestampArithmetic, AddSubtractCompare) {
  const Timestamp t = Timestamp::from_unix(kBase, 900'000'000);
  // Carries: 0.9 s + 0.2 s = 1.1 s, so one second moves over and 100'000'000 ns stay.
  EXPECT_EQ(t + 200ms, Timestamp::from_unix(kBase + 1, 100'000'000));
  // Borrows: 0.9 s - 1.000000001 s = -0.100000001 s, which is one second back plus 899'999'999 ns.
  EXPECT_EQ(t - 1'000'000'001ns, Timestamp::from_unix(kBase - 1, 899'999'999));
  EXPECT_EQ((t + 36h) - t, Duration(36h));
  EXPECT_EQ(t - (t + 5ns), Duration(-5));
  EXPECT_LT(t, t + 1ns);
  EXPECT_GT(t, t - 1ns);
  EXPECT_EQ((t + 24h).date().to_string(), "2026-12-15");
  Timestamp u = t;
  u += 100ms;
  // The sum is exactly one second, so the nanoseconds must return to 0 and not stay at
  // 1'000'000'000.
  EXPECT_EQ(u, Timestamp::from_unix(kBase + 1));
}

// The operators stop at the limit, while checked_add gives an empty result when the sum does not
// fit.
TEST(TimestampArithmetic, SaturatesAtTheLimits) {
  EXPECT_EQ(Timestamp::max() + 1ns, Timestamp::max());
  EXPECT_EQ(Timestamp::min() - 1ns, Timestamp::min());
  EXPECT_FALSE(Timestamp::max().checked_add(1ns));
  EXPECT_EQ(Timestamp::max().checked_add(-1ns), Timestamp::from_unix(INT64_MAX, 999'999'998));
  // The span between the limits does not fit a Duration, so the difference saturates too.
  EXPECT_EQ(Timestamp::max() - Timestamp::min(), Duration::max());
  // 3'000'000'000 ns are three whole seconds, carried over: 5 + 3 = 8.
  EXPECT_EQ(Timestamp::from_unix(5, 3'000'000'000ULL), Timestamp::from_unix(8));
}

TEST(TimestampConversions, UnixAndSystemClock) {
  const Timestamp t = Timestamp::from_unix(-2, 500'000'000);
  EXPECT_EQ(t.unix_millis(), -1500);
  EXPECT_EQ(t.unix_nanos(), -1'500'000'000);
  EXPECT_EQ(Timestamp::from_unix_millis(-1500), t);
  EXPECT_EQ(Timestamp::from_unix_nanos(-1'500'000'000), t);
  EXPECT_EQ(Timestamp::from_unix(0, 1).unix_millis(), 0);
  // One nanosecond before the epoch is -1 ms, because the division rounds down; rounding toward
  // zero would give 0 and merge the two sides of the epoch.
  EXPECT_EQ(Timestamp::from_unix(-1, 999'999'999).unix_millis(), -1);
  EXPECT_EQ(Timestamp::from_sys(t.to_sys()), t);
}

TEST(Clocks, SystemClockIsNearWallClock) {
  const Timestamp a = qel::time::now();
  const Timestamp b = qel::time::system_clock()->now();
  EXPECT_LE(a, b);
  // A lower bound that lies in November 2023, so the test needs a machine whose clock is set.
  EXPECT_GT(a.unix_seconds(), 1'700'000'000);
  const auto m1 = qel::time::system_clock()->monotonic();
  // Holds only if both readings count from the same origin.
  EXPECT_LE(m1, qel::time::monotonic_now());
}

TEST(Clocks, ManualClockMovesOnlyWhenTold) {
  qel::time::ManualClock clock(Timestamp::from_unix(kBase));
  // Only differences from this first reading are checked, so the monotonic origin is left open.
  const auto m0 = clock.monotonic();
  EXPECT_EQ(clock.now(), Timestamp::from_unix(kBase));
  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), Timestamp::from_unix(kBase + 1, 500'000'000));
  EXPECT_EQ(clock.monotonic() - m0, Duration(1500ms));
  clock.advance(-10s);  // ignored: the monotonic reading never goes back
  EXPECT_EQ(clock.monotonic() - m0, Duration(1500ms));
  // Sets the wall time alone, even backwards; the monotonic reading keeps its 1500 ms.
  clock.set_now(Timestamp::from_unix(0));
  EXPECT_EQ(clock.now(), Timestamp::from_unix(0));
  EXPECT_EQ(clock.monotonic() - m0, Duration(1500ms));
}

// Four threads add 1000 steps of 1 ms each, so the clock must end at exactly 4 s; a lost update
// would leave it short. The now() calls mix reads with the writes.
TEST(Clocks, ManualClockIsSafeAcrossThreads) {
  auto clock = std::make_shared<qel::time::ManualClock>(Timestamp::from_unix(0));
  std::shared_ptr<const qel::time::Clock> as_clock = clock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        clock->advance(1ms);
        (void)as_clock->now();
      }
    });
  }
  // Joined before the final read so that all steps are in, and because destroying a thread that is
  // still joinable ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock->now(), Timestamp::from_unix(4));
}

}  // namespace
