// Numeric settings from the environment: the one rule (ASCII digits only, a
// least value, a cap that larger numbers mean) and the warning, given once,
// for a value that cannot be used.
#include "qel/base/env.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/log.hpp"

namespace {

namespace env = qel::env;
namespace log = qel::log;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EnvNumber, OneRuleForEveryValue) {
  constexpr env::NumberRule kAnyPositive{};
  constexpr env::NumberRule kZeroAllowed{0, 1000};
  constexpr env::NumberRule kThreads{1, 1024};
  struct Case {
    const char* text;
    env::NumberRule rule;
    std::optional<std::uint64_t> want;
    const char* why;
  } cases[] = {
      {"1500", kAnyPositive, 1500, "digits"},
      {"0001500", kAnyPositive, 1500, "leading zeros are digits"},
      {"", kAnyPositive, std::nullopt, "no digits"},
      {" -1", kAnyPositive, std::nullopt, "a blank and a sign (strtoull would wrap it to 2^64 - 1)"},
      {"-1", kAnyPositive, std::nullopt, "a sign"},
      {"+5", kAnyPositive, std::nullopt, "a plus sign"},
      {" 5", kAnyPositive, std::nullopt, "a leading blank"},
      {"5 ", kAnyPositive, std::nullopt, "a trailing blank"},
      {"5\n", kAnyPositive, std::nullopt, "a line feed"},
      {"1.5", kAnyPositive, std::nullopt, "a point"},
      {"1e3", kAnyPositive, std::nullopt, "an exponent"},
      {"0x10", kAnyPositive, std::nullopt, "hexadecimal"},
      {"10ms", kAnyPositive, std::nullopt, "a unit"},
      {"\xd9\xa3", kAnyPositive, std::nullopt, "a digit outside ASCII"},
      {"0", kAnyPositive, std::nullopt, "below the least value"},
      {"0", kZeroAllowed, 0, "0 where 0 is a setting"},
      {"18446744073709551615", kAnyPositive, UINT64_MAX, "the largest number"},
      {"18446744073709551616", kAnyPositive, UINT64_MAX, "past 2^64 - 1: the cap"},
      {"99999999999999999999999999", kAnyPositive, UINT64_MAX, "far past it: the cap"},
      {"1024", kThreads, 1024, "at the cap"},
      {"1025", kThreads, 1024, "past the cap"},
      {"18446744073709551615", kThreads, 1024, "far past the cap"},
      {"9", env::NumberRule{1, 5}, 5, "one digit past a small cap"},
      {"3153600000000", env::kMilliseconds, env::kHundredYearsMs, "a hundred years"},
      {"3153600000001", env::kMilliseconds, env::kHundredYearsMs, "past a hundred years"},
      {"18446744073709551615", env::kSeconds, env::kHundredYearsMs / 1000, "seconds: a hundred years"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env::parse_number(c.text, c.rule), c.want) << c.why;
  }
}

// A value that cannot be used is reported once, naming the variable and the
// value; the default applies (nullopt). Unset and empty say nothing.
TEST(EnvNumber, AnUnusableValueIsReportedOnce) {
  // A name of its own for each run: what was reported stays reported in the
  // process, also across repeated runs of the test.
  static int round = 0;
  const std::string name = "QEL_ENV_TEST_NUMBER_" + std::to_string(round++);
  const char* kName = name.c_str();
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink installed(sink);
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& e : sink->events()) n += e.level == log::Level::warn ? 1 : 0;
    return n;
  };
  {
    ScopedEnv unset(kName, nullptr);
    EXPECT_EQ(env::number(kName), std::nullopt);
  }
  {
    ScopedEnv empty(kName, "");
    EXPECT_EQ(env::number(kName), std::nullopt);
  }
  {
    ScopedEnv good(kName, "250");
    EXPECT_EQ(env::number(kName), 250u);
  }
  EXPECT_EQ(warnings(), 0u);
  {
    ScopedEnv bad(kName, " -1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(env::number(kName), std::nullopt);
  }
  ASSERT_EQ(warnings(), 1u) << "once for this value";
  const log::Event e = sink->events().back();
  EXPECT_EQ(e.target, "qel_base::env");
  EXPECT_EQ(e.message,
            name + "=\" -1\" is not a number this setting can use (ASCII digits only, at least 1): "
            "the default applies");
  ASSERT_TRUE(e.field("variable") && e.field("value"));
  EXPECT_EQ(e.field("variable")->to_string(), kName);
  EXPECT_EQ(e.field("value")->to_string(), " -1");
  {
    ScopedEnv zero(kName, "0");
    EXPECT_EQ(env::number(kName), std::nullopt);
    EXPECT_EQ(env::number(kName, {0, 10}), 0u) << "0 is a setting where the rule allows it";
  }
  EXPECT_EQ(warnings(), 2u) << "another value is reported again";
}

// Counts warnings and keeps nothing of them.
class CountingSink final : public log::Sink {
 public:
  void on_event(const log::Event& e) override { warnings += e.level == log::Level::warn ? 1 : 0; }
  std::atomic<std::size_t> warnings{0};
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_SANITIZED_ALLOCATOR 1
#endif
#endif

// A variable set to ever new unusable values (a process that keeps changing
// its own environment) is reported for each change, and what is kept to
// report each only once does not grow with the values seen: a value goes
// back to being reported once another took its place.
TEST(EnvNumber, ReportsKeepOnlyTheLastFewValuesOfAVariable) {
  auto sink = std::make_shared<CountingSink>();
  log::ScopedSink installed(sink);
  static int round = 0;
  const std::string name = "QEL_ENV_TEST_VALUES_" + std::to_string(round++);
  const char* kName = name.c_str();
  const auto read_as = [&](const std::string& value) {
    ScopedEnv set(kName, value.c_str());
    return env::number(kName);
  };
  EXPECT_EQ(read_as("x"), std::nullopt);
  EXPECT_EQ(read_as("x"), std::nullopt);
  EXPECT_EQ(read_as("y"), std::nullopt);
  EXPECT_EQ(read_as("x"), std::nullopt);
  EXPECT_EQ(read_as("7"), 7u);
  EXPECT_EQ(read_as("x"), std::nullopt) << "a usable value in between forgets nothing";
  EXPECT_EQ(sink->warnings.load(), 2u) << "a process switching between two unusable values is told once of each";
  for (int i = 0; i < 100; ++i) EXPECT_EQ(read_as(i % 2 == 0 ? "x" : "y"), std::nullopt);
  EXPECT_EQ(sink->warnings.load(), 2u);

#ifdef QEL_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizers' allocators hold freed memory back: the heap in use says nothing here";
#else
  // 20,000 values of 4 KiB: 80 MB if each were kept. The variable is one
  // buffer of ours changed in place (setenv would keep every value itself).
  constexpr int kValues = 20'000;
  std::string entry = name + "=" + std::string(4096, 'v');
  const std::size_t value_at = name.size() + 1;
  const auto in_use = [] { return mallinfo2().uordblks; };
  ASSERT_EQ(::putenv(entry.data()), 0);
  EXPECT_EQ(env::number(kName), std::nullopt);
  const std::size_t before = in_use();
  for (int i = 0; i < kValues; ++i) {
    const std::string digits = std::to_string(i);
    entry.replace(value_at, digits.size(), digits);
    EXPECT_EQ(env::number(kName), std::nullopt);
  }
  const std::size_t after = in_use();
  ::unsetenv(kName);
  EXPECT_LT(after, before + (8u << 20)) << "grew by " << (after - before) << " bytes";
  EXPECT_EQ(sink->warnings.load(), 3u + kValues);
#endif
}

}  // namespace
