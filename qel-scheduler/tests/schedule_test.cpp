// Schedules: interval reading and the next matching minute of cron
// expressions, evaluated against fixed instants in fixed time zones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qel/scheduler/schedule.hpp"

namespace qel::scheduler {
namespace {

using namespace std::chrono_literals;

Timestamp utc(const std::string& text) { return *time::parse_rfc3339(text); }

// Sets TZ for one test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ParseInterval, Table) {
  struct Case {
    const char* text;
    std::optional<time::Duration> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"30", 30s},
      {"45s", 45s},
      {"1.5m", 90s},
      {" 2H ", 2h},
      {"0s", 0s},
      {"0", 0s},
      {".5s", 500ms},
      {"1e2s", 100s},
      {"24h", 24h},
      {"-5m", std::nullopt},
      {"-0.5s", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e400", std::nullopt},
      {"1e300h", std::nullopt},
      {"9300000000s", std::nullopt},  // beyond 292 years of nanoseconds
      {"10x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"5 m", std::nullopt},
      {"h", std::nullopt},
      {"0 * * * *", std::nullopt},
      {"+5s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_interval(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_TRUE(got.error().starts_with("invalid schedule \"" + std::string(c.text) + "\": ")) << got.error();
    }
  }
}

TEST(CronParse, RefusesMalformedExpressions) {
  const char* bad[] = {
      "",           "* * * *",     "* * * * * *", "60 * * * *",  "* 24 * * *", "* * 0 * *",
      "* * * 13 *", "* * * * 8",   "5-1 * * * *", "*/0 * * * *", "a * * * *",  "1,,2 * * * *",
      "-1 * * * *", "* * 31 2 *",  "* * 31 2,4,6,9,11 *",     "1- * * * *", "*/x * * * *",
  };
  for (const char* text : bad) {
    auto c = CronExpr::parse(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_TRUE(c.error().starts_with("invalid schedule \"")) << c.error();
  }
  EXPECT_TRUE(CronExpr::parse(" 0  * * * * ").has_value());
}

TEST(CronParse, ScheduleRefusesInsteadOfDefaulting) {
  auto s = parse_schedule(TaskTrigger::cron, "every minute");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().find("five fields"), std::string::npos) << s.error();
  auto i = parse_schedule(TaskTrigger::interval, "-5m");
  ASSERT_FALSE(i.has_value());
  auto ok = parse_schedule(TaskTrigger::cron, "*/5 * * * *");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(std::holds_alternative<CronExpr>(*ok));
}

struct NextCase {
  const char* expr;
  const char* after;
  const char* want;  // nullptr: nothing within the search span
};

void check_next(const NextCase& c) {
  auto e = CronExpr::parse(c.expr);
  ASSERT_TRUE(e.has_value()) << c.expr << ": " << e.error();
  auto got = e->next_after(utc(c.after));
  if (c.want == nullptr) {
    EXPECT_FALSE(got.has_value()) << c.expr;
    return;
  }
  ASSERT_TRUE(got.has_value()) << c.expr << " after " << c.after;
  EXPECT_EQ(got->to_rfc3339(), c.want) << c.expr << " after " << c.after;
}

TEST(CronNext, UtcTable) {
  ZoneGuard zone("UTC0");
  const NextCase cases[] = {
      {"* * * * *", "2026-03-01T08:00:00Z", "2026-03-01T08:01:00Z"},      // strictly after
      {"* * * * *", "2026-03-01T08:00:59.999Z", "2026-03-01T08:01:00Z"},
      {"*/5 * * * *", "2026-03-01T08:03:10Z", "2026-03-01T08:05:00Z"},
      {"*/5 * * * *", "2026-03-01T08:55:00Z", "2026-03-01T09:00:00Z"},
      {"0 * * * *", "2026-12-31T23:30:00Z", "2027-01-01T00:00:00Z"},     // year end
      {"0 0 1 * *", "2026-01-31T12:00:00Z", "2026-02-01T00:00:00Z"},     // month end
      {"0 0 31 * *", "2026-04-01T00:00:00Z", "2026-05-31T00:00:00Z"},    // skips 30-day April
      {"30 12 29 2 *", "2026-03-01T00:00:00Z", "2028-02-29T12:30:00Z"},  // leap day
      {"0 0 28-31 2 *", "2027-02-28T00:00:00Z", "2028-02-28T00:00:00Z"},
      {"15,45 9-10 * * *", "2026-03-01T09:20:00Z", "2026-03-01T09:45:00Z"},
      {"15,45 9-10 * * *", "2026-03-01T10:50:00Z", "2026-03-02T09:15:00Z"},
      {"0 9 * * 1-5", "2026-12-18T10:00:00Z", "2026-12-21T09:00:00Z"},   // Friday -> Monday
      {"0 9 * * 7", "2026-12-14T00:00:00Z", "2026-12-20T09:00:00Z"},     // 7 is Sunday
      {"0 0 1 * 1", "2026-12-14T12:00:00Z", "2026-12-21T00:00:00Z"},     // day fields OR-ed
      {"0 0 */10 * *", "2026-03-02T00:00:00Z", "2026-03-11T00:00:00Z"},
      {"10-20/5 * * * *", "2026-03-01T08:16:00Z", "2026-03-01T08:20:00Z"},
      {"7/20 * * * *", "2026-03-01T08:28:00Z", "2026-03-01T08:47:00Z"},
  };
  for (const auto& c : cases) check_next(c);
}

TEST(CronNext, LocalTimeAcrossDaylightSavingChanges) {
  // New York rules without the zone database: EST/EDT, second Sunday of
  // March to first Sunday of November, changes at 02:00 local.
  ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
  const NextCase cases[] = {
      // 09:00 local is 14:00Z in winter and 13:00Z in summer.
      {"0 9 * * *", "2026-03-07T15:00:00Z", "2026-03-08T13:00:00Z"},
      // 02:30 does not exist on 2026-03-08 (01:59 EST -> 03:00 EDT): the job
      // runs once, right after the change, at 03:00 EDT; then as usual.
      {"30 2 * * *", "2026-03-08T05:00:00Z", "2026-03-08T07:00:00Z"},
      {"30 2 * * *", "2026-03-08T07:00:00Z", "2026-03-09T06:30:00Z"},
      {"15,45 2 * * *", "2026-03-08T05:00:00Z", "2026-03-08T07:00:00Z"},  // once for both
      {"15,45 2 * * *", "2026-03-08T07:00:00Z", "2026-03-09T06:15:00Z"},
      // 03:00 EDT comes right after 01:59 EST.
      {"0 3 * * *", "2026-03-08T06:58:00Z", "2026-03-08T07:00:00Z"},
      // A "*"-led field follows the passing time: nothing is made up.
      {"*/20 2 * * *", "2026-03-08T05:00:00Z", "2026-03-09T06:00:00Z"},
      {"30 * * * *", "2026-03-08T06:31:00Z", "2026-03-08T07:30:00Z"},
      // 01:30 happens twice on 2026-11-01, first in EDT, then in EST: a
      // fixed-time job runs at the first only.
      {"30 1 * * *", "2026-11-01T05:00:00Z", "2026-11-01T05:30:00Z"},
      {"30 1 * * *", "2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"},
      // ... one led by "*" at both, as the time passes.
      {"*/30 1 * * *", "2026-11-01T05:30:00Z", "2026-11-01T06:00:00Z"},
      {"30 * * * *", "2026-11-01T05:30:00Z", "2026-11-01T06:30:00Z"},
      {"0 0 * * *", "2026-11-01T12:00:00Z", "2026-11-02T05:00:00Z"},
  };
  for (const auto& c : cases) check_next(c);
}

// Every run of a schedule from `from` for `days` days, as local readings.
std::vector<std::string> runs_between(const char* expr, const char* from, int days) {
  auto e = CronExpr::parse(expr);
  EXPECT_TRUE(e.has_value());
  std::vector<std::string> out;
  const Timestamp end = utc(from) + std::chrono::hours(24 * days);
  for (auto t = e->next_after(utc(from)); t && *t < end; t = e->next_after(*t)) {
    const time_t secs = static_cast<time_t>(t->unix_seconds());
    std::tm lt{};
    localtime_r(&secs, &lt);
    char buf[64];
    std::strftime(buf, sizeof buf, "%m-%d %H:%M %Z", &lt);
    out.emplace_back(buf);
  }
  return out;
}

TEST(CronNext, DailyJobRunsOnceOnBothChangeDays) {
  // Central European rules: 02:00 CET -> 03:00 CEST on 2026-03-29, 03:00
  // CEST -> 02:00 CET on 2026-10-25, so 02:30 is skipped once and repeated once.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(runs_between("30 2 * * *", "2026-03-27T12:00:00Z", 4),
            (std::vector<std::string>{"03-28 02:30 CET", "03-29 03:00 CEST", "03-30 02:30 CEST",
                                      "03-31 02:30 CEST"}));
  EXPECT_EQ(runs_between("30 2 * * *", "2026-10-23T12:00:00Z", 4),
            (std::vector<std::string>{"10-24 02:30 CEST", "10-25 02:30 CEST", "10-26 02:30 CET",
                                      "10-27 02:30 CET"}));
  // A job at an hour the change does not touch keeps its local time.
  EXPECT_EQ(runs_between("0 9 * * *", "2026-03-28T12:00:00Z", 2),
            (std::vector<std::string>{"03-29 09:00 CEST", "03-30 09:00 CEST"}));
  // An hourly "*"-led job runs every hour as time passes: in spring there is
  // no 02:00 to run at, in autumn it runs at both.
  const auto spring = runs_between("0 * * * *", "2026-03-28T23:30:00Z", 1);
  ASSERT_EQ(spring.size(), 24u);
  EXPECT_EQ(spring[0], "03-29 01:00 CET");
  EXPECT_EQ(spring[1], "03-29 03:00 CEST");
  const auto autumn = runs_between("0 * * * *", "2026-10-24T23:30:00Z", 1);
  ASSERT_EQ(autumn.size(), 24u);
  EXPECT_EQ(autumn[0], "10-25 02:00 CEST");
  EXPECT_EQ(autumn[1], "10-25 02:00 CET");
}

TEST(CronNext, HalfHourZone) {
  ZoneGuard zone("IST-5:30");
  check_next({"0 9 * * *", "2026-03-01T00:00:00Z", "2026-03-01T03:30:00Z"});
  check_next({"*/15 * * * *", "2026-03-01T00:01:00Z", "2026-03-01T00:15:00Z"});
}

TEST(CronMatches, DayFields) {
  auto e = CronExpr::parse("0 12 13 * 5");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->matches(0, 12, 13, 6, 2));   // the 13th
  EXPECT_TRUE(e->matches(0, 12, 20, 6, 5));   // a Friday
  EXPECT_FALSE(e->matches(0, 12, 20, 6, 4));
  auto star = CronExpr::parse("0 12 */2 * 5");
  ASSERT_TRUE(star.has_value());
  EXPECT_FALSE(star->matches(0, 12, 1, 6, 4));  // "*"-led day field: both must match
  EXPECT_TRUE(star->matches(0, 12, 3, 6, 5));
  EXPECT_FALSE(star->matches(0, 12, 2, 6, 5));
}

}  // namespace
}  // namespace qel::scheduler
