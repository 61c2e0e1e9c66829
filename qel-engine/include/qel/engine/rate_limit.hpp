#pragma once
// Per-tool call rates: one token bucket per limited tool; a caller of a limited
// tool waits until a token is there. Tools without a limit are never delayed.
//
// The two maps each sit behind their own asynchronous mutex, never both held
// at once (set_limit releases `limits` before taking `buckets`), and no lock is
// held while a caller sleeps. Ages are read from a monotonic clock that tests
// can replace, and the sleep itself is a seam too. A tool name passed as a
// view is borrowed until the returned awaitable completes.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel/base/rt_sync.hpp"
#include "qel/base/time.hpp"
#include "qel/engine/error.hpp"

namespace qel::engine {

// The call rate allowed for a tool: `max_calls` per `window_secs` seconds,
// which is also the burst size.
struct RateLimitConfig {
  std::uint32_t max_calls = 1;
  double window_secs = 1.0;

  // A limit that could never let a call through (0 calls, or a window that is
  // not a positive finite number) is refused: "invalid rate limit for tool '{}': ...".
  std::expected<void, Error> validate(std::string_view tool) const;
  friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

// A bucket of fractional tokens refilled continuously up to its capacity.
struct TokenBucket {
  double tokens = 0;
  double capacity = 0;
  double refill_rate = 0;  // tokens per second
  time::Instant last_refill{};

  // A full bucket.
  TokenBucket(double capacity, double refill_rate, time::Instant now) noexcept;

  // Takes one token when there is one.
  bool try_acquire(time::Instant now) noexcept;
  // Seconds until a token is there (0 when there is one); takes nothing.
  double wait_time(time::Instant now) noexcept;

 private:
  void refill(time::Instant now) noexcept;
};

class RateLimiter {
 public:
  // How a caller waits; the default sleeps on the shared runtime's timers.
  using SleepFn = std::function<rt::awaitable<void>(time::Duration)>;

  explicit RateLimiter(std::shared_ptr<const time::Clock> clock = nullptr, SleepFn sleep = nullptr);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Records the limit and gives the tool a fresh, full bucket (replacing any
  // it had). A limit that fails validate() changes nothing.
  rt::awaitable<std::expected<void, Error>> set_limit(std::string tool, RateLimitConfig config);
  // Returns once the tool may be called: at once for a tool without a bucket,
  // otherwise after taking a token, sleeping as often as needed. Callers of one
  // tool compete again after each sleep; there is no queue.
  rt::awaitable<void> acquire(std::string_view tool);
  // False while no tool has a bucket: acquire() then returns at once, so a
  // caller may skip it.
  bool limits_any() const noexcept { return any_bucket_.load(std::memory_order_acquire); }

  rt::awaitable<std::optional<RateLimitConfig>> limit(std::string_view tool);
  rt::awaitable<std::optional<TokenBucket>> bucket(std::string_view tool);

 private:
  std::shared_ptr<const time::Clock> clock_;
  SleepFn sleep_;
  rt::AsyncMutex limits_mu_;
  std::unordered_map<std::string, RateLimitConfig> limits_;  // guarded by limits_mu_
  rt::AsyncMutex buckets_mu_;
  std::unordered_map<std::string, TokenBucket> buckets_;  // guarded by buckets_mu_
  std::atomic<bool> any_bucket_{false};                     // set once buckets_ holds an entry
};

}  // namespace qel::engine
