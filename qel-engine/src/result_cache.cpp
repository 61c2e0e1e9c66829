#include "qel/engine/result_cache.hpp"

#include <utility>

#include "qel/base/rt.hpp"

namespace qel::engine {

ResultCache::ResultCache(std::shared_ptr<const time::Clock> clock)
    : clock_(clock ? std::move(clock) : time::system_clock()) {}

rt::awaitable<void> ResultCache::set_ttl(std::string tool, time::Duration ttl) {
  rt::MutexGuard guard = co_await ttls_mu_.lock();
  ttls_.insert_or_assign(std::move(tool), ttl);
  any_ttl_.store(true, std::memory_order_release);
}

rt::awaitable<std::optional<time::Duration>> ResultCache::ttl(std::string_view tool) {
  rt::MutexGuard guard = co_await ttls_mu_.lock();
  auto it = ttls_.find(std::string(tool));
  if (it == ttls_.end()) co_return std::nullopt;
  co_return it->second;
}

std::string ResultCache::key_of(const json::Value& params, std::string_view scope) {
  std::string key = json::to_string(params);
  if (!scope.empty()) {
    key += '\n';
    key += scope;
  }
  return key;
}

rt::awaitable<std::optional<json::Value>> ResultCache::get(std::string_view tool, const json::Value& params,
                                                           std::string_view scope) {
  if (!caches_any()) co_return std::nullopt;
  if (!(co_await ttl(tool))) co_return std::nullopt;
  const std::string key = key_of(params, scope);
  rt::MutexGuard guard = co_await entries_mu_.lock();
  auto by_tool = entries_.find(std::string(tool));
  if (by_tool == entries_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    co_return std::nullopt;
  }
  auto it = by_tool->second.find(key);
  if (it == by_tool->second.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    co_return std::nullopt;
  }
  if (it->second.is_expired(clock_->monotonic())) {
    by_tool->second.erase(it);
    misses_.fetch_add(1, std::memory_order_relaxed);
    co_return std::nullopt;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  co_return it->second.value;
}

rt::awaitable<void> ResultCache::put(std::string_view tool, const json::Value& params, json::Value result,
                                     std::optional<std::uint64_t> epoch_seen, std::string_view scope) {
  if (!caches_any()) co_return;
  std::optional<time::Duration> ttl = co_await this->ttl(tool);
  if (!ttl) co_return;
  std::string key = key_of(params, scope);
  rt::MutexGuard guard = co_await entries_mu_.lock();
  if (epoch_seen && *epoch_seen != epoch_.load(std::memory_order_relaxed)) co_return;
  entries_[std::string(tool)].insert_or_assign(std::move(key),
                                               CacheEntry{std::move(result), clock_->monotonic(), *ttl});
}

rt::awaitable<void> ResultCache::invalidate(std::span<const std::string_view> tools) {
  rt::MutexGuard guard = co_await entries_mu_.lock();
  for (std::string_view tool : tools) entries_.erase(std::string(tool));
  epoch_.fetch_add(1, std::memory_order_release);
}

}  // namespace qel::engine
