#include "qel/engine/rate_limit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "qel/base/rt.hpp"

namespace qel::engine {

std::expected<void, Error> RateLimitConfig::validate(std::string_view tool) const {
  if (max_calls == 0) {
    return std::unexpected(Error{ErrorCode::invalid_rate_limit, std::string(tool),
                                 fmt::format("invalid rate limit for tool '{}': max_calls must be at least 1", tool)});
  }
  if (!std::isfinite(window_secs) || window_secs <= 0) {
    return std::unexpected(Error{
        ErrorCode::invalid_rate_limit, std::string(tool),
        fmt::format("invalid rate limit for tool '{}': window_secs must be positive and finite, got {}", tool,
                    window_secs)});
  }
  return {};
}

TokenBucket::TokenBucket(double cap, double rate, time::Instant now) noexcept
    : tokens(cap), capacity(cap), refill_rate(rate), last_refill(now) {}

void TokenBucket::refill(time::Instant now) noexcept {
  double elapsed = now > last_refill ? std::chrono::duration<double>(now - last_refill).count() : 0.0;
  double sum = tokens + elapsed * refill_rate;
  tokens = std::isnan(sum) ? capacity : std::min(capacity, sum);
  last_refill = now;
}

bool TokenBucket::try_acquire(time::Instant now) noexcept {
  refill(now);
  if (tokens >= 1.0) {
    tokens -= 1.0;
    return true;
  }
  return false;
}

double TokenBucket::wait_time(time::Instant now) noexcept {
  refill(now);
  return tokens >= 1.0 ? 0.0 : (1.0 - tokens) / refill_rate;
}

RateLimiter::RateLimiter(std::shared_ptr<const time::Clock> clock, SleepFn sleep)
    : clock_(clock ? std::move(clock) : time::system_clock()),
      sleep_(sleep ? std::move(sleep) : SleepFn([](time::Duration d) { return rt::sleep_for(d); })) {}

rt::awaitable<std::expected<void, Error>> RateLimiter::set_limit(std::string tool, RateLimitConfig config) {
  if (auto valid = config.validate(tool); !valid) co_return valid;
  {
    rt::MutexGuard guard = co_await limits_mu_.lock();
    limits_.insert_or_assign(tool, config);
  }
  TokenBucket fresh(static_cast<double>(config.max_calls), config.max_calls / config.window_secs,
                    clock_->monotonic());
  rt::MutexGuard guard = co_await buckets_mu_.lock();
  buckets_.insert_or_assign(std::move(tool), fresh);
  any_bucket_.store(true, std::memory_order_release);
  co_return std::expected<void, Error>{};
}

namespace {

// A wait in seconds as a duration, rounded up so that the next try finds a
// token. A wait longer than the duration can count (about 292 years in
// nanoseconds), or not a number, becomes the longest duration: converting it
// would wrap around to a negative wait that returns at once and spins.
time::Duration wait_duration(double secs) {
  constexpr double kLongestNs = 9.2e18;  // below 2^63 with room for the rounding
  if (!(secs * 1e9 < kLongestNs)) return time::Duration::max();
  return std::chrono::ceil<time::Duration>(std::chrono::duration<double>(secs));
}

}  // namespace

rt::awaitable<void> RateLimiter::acquire(std::string_view tool) {
  while (true) {
    double wait = 0;
    {
      rt::MutexGuard guard = co_await buckets_mu_.lock();
      auto it = buckets_.find(std::string(tool));
      if (it == buckets_.end()) co_return;
      const time::Instant now = clock_->monotonic();
      if (it->second.try_acquire(now)) co_return;
      wait = it->second.wait_time(now);
    }
    // set_limit admits only buckets with a positive, finite refill rate, so
    // the wait is finite, though it may be centuries.
    co_await sleep_(wait_duration(wait));
  }
}

rt::awaitable<std::optional<RateLimitConfig>> RateLimiter::limit(std::string_view tool) {
  rt::MutexGuard guard = co_await limits_mu_.lock();
  auto it = limits_.find(std::string(tool));
  if (it == limits_.end()) co_return std::nullopt;
  co_return it->second;
}

rt::awaitable<std::optional<TokenBucket>> RateLimiter::bucket(std::string_view tool) {
  rt::MutexGuard guard = co_await buckets_mu_.lock();
  auto it = buckets_.find(std::string(tool));
  if (it == buckets_.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace qel::engine
