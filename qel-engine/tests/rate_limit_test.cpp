#include "qel/engine/rate_limit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "async_test_util.hpp"

namespace rt = qel::rt;
using namespace std::chrono_literals;
using qel::engine::RateLimitConfig;
using qel::engine::RateLimiter;
using qel::engine::TokenBucket;
using qel::engine::testing::block;
using qel::engine::testing::ClockSleeper;
using qel::time::Instant;

TEST(TokenBucket, TakesRefillsAndWaits) {
  const Instant t0{};
  TokenBucket b(2.0, 1.0, t0);
  EXPECT_TRUE(b.try_acquire(t0));
  EXPECT_TRUE(b.try_acquire(t0));
  EXPECT_FALSE(b.try_acquire(t0));
  EXPECT_DOUBLE_EQ(b.wait_time(t0), 1.0);
  EXPECT_DOUBLE_EQ(b.wait_time(t0 + 250ms), 0.75);  // refills as it asks, takes nothing
  EXPECT_TRUE(b.try_acquire(t0 + 1s));
  EXPECT_FALSE(b.try_acquire(t0 + 1s));

  TokenBucket quarter(1.0, 0.5, t0);
  quarter.tokens = 0.25;
  EXPECT_DOUBLE_EQ(quarter.wait_time(t0), 1.5);

  TokenBucket idle(3.0, 100.0, t0);
  idle.tokens = 0;
  EXPECT_DOUBLE_EQ(idle.wait_time(t0 + 24h), 0.0);
  EXPECT_DOUBLE_EQ(idle.tokens, 3.0);  // never above capacity

  TokenBucket back(1.0, 1.0, t0 + 5s);
  back.tokens = 0;
  EXPECT_FALSE(back.try_acquire(t0));  // a clock reading earlier than the last refill adds nothing
  EXPECT_DOUBLE_EQ(back.tokens, 0.0);
}

TEST(RateLimitConfig, RefusesLimitsThatNeverLetACallThrough) {
  struct Case {
    RateLimitConfig config;
    const char* message;  // empty: accepted
  };
  const double inf = std::numeric_limits<double>::infinity();
  Case cases[] = {
      {{1, 1.0}, ""},
      {{100, 0.001}, ""},
      {{0, 1.0}, "invalid rate limit for tool 't': max_calls must be at least 1"},
      {{1, 0.0}, "invalid rate limit for tool 't': window_secs must be positive and finite, got 0"},
      {{1, -2.5}, "invalid rate limit for tool 't': window_secs must be positive and finite, got -2.5"},
      {{1, inf}, "invalid rate limit for tool 't': window_secs must be positive and finite, got inf"},
      {{1, std::nan("")}, "invalid rate limit for tool 't': window_secs must be positive and finite, got nan"},
  };
  for (const Case& c : cases) {
    auto r = c.config.validate("t");
    if (*c.message == 0) {
      EXPECT_TRUE(r.has_value()) << c.config.max_calls << "/" << c.config.window_secs;
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().code, qel::engine::ErrorCode::invalid_rate_limit);
      RateLimiter limiter;
      EXPECT_FALSE(block(limiter.set_limit("t", c.config)).has_value());
      EXPECT_EQ(block(limiter.bucket("t")), std::nullopt);  // nothing was created
      EXPECT_EQ(block(limiter.limit("t")), std::nullopt);
    }
  }
}

TEST(RateLimiter, WaitsUntilATokenIsThere) {
  ClockSleeper sleeper{std::make_shared<qel::time::ManualClock>()};
  RateLimiter limiter(sleeper.clock, sleeper.fn());
  block(limiter.acquire("free"));  // no bucket: at once
  EXPECT_TRUE(sleeper.slept->empty());

  ASSERT_TRUE(block(limiter.set_limit("t", {2, 1.0})));  // 2 per second: a token every 0.5 s
  block(limiter.acquire("t"));
  block(limiter.acquire("t"));
  EXPECT_TRUE(sleeper.slept->empty());
  block(limiter.acquire("t"));
  ASSERT_EQ(sleeper.slept->size(), 1u);
  EXPECT_EQ((*sleeper.slept)[0], 500ms);

  sleeper.clock->advance(250ms);
  block(limiter.acquire("t"));  // half a token there: waits the other half
  ASSERT_EQ(sleeper.slept->size(), 2u);
  EXPECT_EQ((*sleeper.slept)[1], 250ms);
}

TEST(RateLimiter, SettingALimitAgainRefillsTheBucket) {
  ClockSleeper sleeper{std::make_shared<qel::time::ManualClock>()};
  RateLimiter limiter(sleeper.clock, sleeper.fn());
  ASSERT_TRUE(block(limiter.set_limit("t", {1, 60.0})));
  block(limiter.acquire("t"));
  EXPECT_DOUBLE_EQ(block(limiter.bucket("t"))->tokens, 0.0);
  ASSERT_TRUE(block(limiter.set_limit("t", {1, 60.0})));
  block(limiter.acquire("t"));
  EXPECT_TRUE(sleeper.slept->empty());
  EXPECT_EQ(block(limiter.limit("t")), (RateLimitConfig{1, 60.0}));
}

// Many tasks compete for one bucket on the real clock: all get through, none
// is lost, and no lock is held while one sleeps (other tools pass freely).
TEST(RateLimiterConcurrency, CompetingCallersAllGetThrough) {
  auto limiter = std::make_shared<RateLimiter>();
  ASSERT_TRUE(block(limiter->set_limit("t", {20, 0.02})));  // 1000 calls per second
  constexpr int kTasks = 12;
  constexpr int kCalls = 10;
  std::vector<rt::JoinHandle<int>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt::spawn([](std::shared_ptr<RateLimiter> l) -> rt::awaitable<int> {
      int done = 0;
      for (int i = 0; i < kCalls; ++i) {
        co_await l->acquire("t");
        co_await l->acquire("unlimited");
        ++done;
      }
      co_return done;
    }(limiter)));
  }
  int total = 0;
  for (auto& task : tasks) total += block(task.join()).value_or(0);
  EXPECT_EQ(total, kTasks * kCalls);
  auto bucket = block(limiter->bucket("t"));
  ASSERT_TRUE(bucket);
  EXPECT_LE(bucket->tokens, 20.0);
  EXPECT_GE(bucket->tokens, 0.0);
}

// A token centuries away (past the roughly 292 years that a nanosecond count
// holds) makes the caller wait as long as the clock can count, never a
// wrapped-around wait that returns at once and spins.
TEST(RateLimiter, WaitsBeyondTheNanosecondRangeSaturate) {
  auto clock = std::make_shared<qel::time::ManualClock>();
  auto slept = std::make_shared<std::vector<qel::time::Duration>>();
  RateLimiter limiter(clock, [slept](qel::time::Duration d) -> rt::awaitable<void> {
    slept->push_back(d);
    throw std::runtime_error("one wait is all this test needs");
    co_return;
  });
  using qel::time::Duration;
  const std::pair<double, bool> cases[] = {
      {1e9, false},  // 31 years: still counted (about 1e18 ns)
      {1e10, true},
      {1e12, true},
      {1e300, true},
  };
  for (const auto& [window, saturates] : cases) {
    slept->clear();
    ASSERT_TRUE(block(limiter.set_limit("t", {1, window})));
    block(limiter.acquire("t"));
    EXPECT_FALSE(rt::block_on(limiter.acquire("t")));
    ASSERT_EQ(slept->size(), 1u) << window;
    if (saturates) {
      EXPECT_EQ(slept->front(), Duration::max()) << window;
    } else {
      EXPECT_NEAR(static_cast<double>(slept->front().count()), 1e18, 1e6);
    }
  }
}
