#pragma once
// Successful tool results remembered per tool for the tool's time-to-live. A
// hit is the same tool with parameters of the same canonical JSON text (keys
// sorted at every depth), compared in full, so one call is never answered with
// another call's result. Tools without a time-to-live are never cached.
//
// `ttls` and `entries` each sit behind their own asynchronous mutex; get and
// put release `ttls` before taking `entries`. Ages come from a monotonic clock
// that tests can replace. Entries are dropped when a lookup finds them expired
// and when their tool is invalidated; nothing else sweeps the map.
//
// A lookup may name a scope besides the parameters (the file tools give the
// working directory, against which their relative paths are read): entries
// of different scopes never answer each other.
//
// Arguments passed by reference or view are borrowed until the returned
// awaitable completes: await it at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel/base/json.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/base/time.hpp"

namespace qel::engine {

struct CacheEntry {
  json::Value value;
  time::Instant inserted_at{};
  time::Duration ttl{};  // the tool's time-to-live when the entry was stored

  // Older than its time-to-live (an entry exactly ttl old is still fresh).
  bool is_expired(time::Instant now) const noexcept { return now - inserted_at > ttl; }
};

class ResultCache {
 public:
  explicit ResultCache(std::shared_ptr<const time::Clock> clock = nullptr);
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // Records or replaces the tool's time-to-live; stored entries keep theirs.
  rt::awaitable<void> set_ttl(std::string tool, time::Duration ttl);
  rt::awaitable<std::optional<time::Duration>> ttl(std::string_view tool);
  // False while no tool has a time-to-live: get() then answers nothing and
  // put() stores nothing, so a caller may skip both.
  bool caches_any() const noexcept { return any_ttl_.load(std::memory_order_acquire); }

  // A copy of a fresh result of the tool for equal parameters. Counts a hit,
  // or a miss (removing an expired entry); a tool without a time-to-live
  // answers nothing and counts neither.
  rt::awaitable<std::optional<json::Value>> get(std::string_view tool, const json::Value& params,
                                                std::string_view scope = {});

  // Stores a result of a tool with a time-to-live, replacing an equal call's.
  // `epoch_seen`, when given, is epoch() read before the tool ran: if the
  // tool's results were invalidated since, the result may be stale and is
  // dropped.
  rt::awaitable<void> put(std::string_view tool, const json::Value& params, json::Value result,
                          std::optional<std::uint64_t> epoch_seen = std::nullopt, std::string_view scope = {});

  // Drops every stored result of these tools (their files changed).
  rt::awaitable<void> invalidate(std::span<const std::string_view> tools);
  // Grows by one with every invalidate().
  std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }

  std::uint64_t hits() const noexcept { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const noexcept { return misses_.load(std::memory_order_relaxed); }

 private:
  // The key of a call: the canonical parameter text, then the scope after a
  // line break (compact JSON never holds one).
  static std::string key_of(const json::Value& params, std::string_view scope);

  std::shared_ptr<const time::Clock> clock_;
  rt::AsyncMutex ttls_mu_;
  std::unordered_map<std::string, time::Duration> ttls_;  // guarded by ttls_mu_
  std::atomic<bool> any_ttl_{false};                      // set once ttls_ holds an entry
  rt::AsyncMutex entries_mu_;
  // tool -> canonical parameter text -> entry; guarded by entries_mu_
  std::unordered_map<std::string, std::unordered_map<std::string, CacheEntry>> entries_;
  std::atomic<std::uint64_t> epoch_{0};  // written under entries_mu_
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace qel::engine
