#include "qel/engine/state_store.hpp"

#include <algorithm>
#include <utility>

namespace qel::engine {

StateStore::StateStore(std::shared_ptr<const time::Clock> clock)
    : clock_(clock ? std::move(clock) : time::system_clock()) {}

std::optional<json::Value> StateStore::get(std::string_view key) const {
  std::lock_guard lock(map_mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool StateStore::contains(std::string_view key) const {
  std::lock_guard lock(map_mu_);
  return map_.find(key) != map_.end();
}

StateChange StateStore::set(std::string key, json::Value value, std::string_view writer) {
  StateChange change;
  change.key = key;
  change.writer = std::string(writer);
  change.new_value = value;
  std::lock_guard map_lock(map_mu_);
  auto [it, inserted] = map_.try_emplace(std::move(key));
  if (!inserted) change.old_value = std::move(it->second);
  it->second = std::move(value);
  change.timestamp = clock_->now();
  {
    std::lock_guard journal_lock(journal_mu_);
    journal_.push_back(change);
  }
  return change;
}

std::vector<std::string> StateStore::keys() const {
  std::lock_guard lock(map_mu_);
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& entry : map_) out.push_back(entry.first);
  return out;
}

StateMap StateStore::snapshot() const {
  std::lock_guard lock(map_mu_);
  return map_;
}

void StateStore::restore(StateMap snapshot, std::size_t journal_len) {
  StateMap old;
  {
    std::lock_guard lock(map_mu_);
    old.swap(map_);
    map_ = std::move(snapshot);
  }
  {
    std::lock_guard lock(journal_mu_);
    if (journal_len <= journal_.size()) {
      journal_.erase(journal_.begin() + static_cast<std::ptrdiff_t>(journal_len), journal_.end());
    }
  }
  // `old` is destroyed here, outside both locks.
}

std::size_t StateStore::journal_len() const {
  std::lock_guard lock(journal_mu_);
  return journal_.size();
}

std::vector<StateChange> StateStore::changes_since(std::size_t index) const {
  std::lock_guard lock(journal_mu_);
  std::size_t start = std::min(index, journal_.size());
  return {journal_.begin() + static_cast<std::ptrdiff_t>(start), journal_.end()};
}

}  // namespace qel::engine
