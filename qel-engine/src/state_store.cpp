#include "qel/engine/state_store.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace qel::engine {

StateStore::StateStore(std::shared_ptr<const time::Clock> clock)
    : clock_(clock ? std::move(clock) : time::system_clock()) {}

StateStore::JournalHold& StateStore::JournalHold::operator=(JournalHold&& other) noexcept {
  if (this != &other) {
    release();
    store_ = std::exchange(other.store_, nullptr);
    after_seq_ = other.after_seq_;
  }
  return *this;
}

void StateStore::JournalHold::release() noexcept {
  StateStore* store = std::exchange(store_, nullptr);
  if (store == nullptr) return;
  std::lock_guard lock(store->journal_mu_);
  if (const auto it = store->holds_.find(after_seq_); it != store->holds_.end()) store->holds_.erase(it);
  store->trim_journal();
}

StateStore::JournalHold StateStore::hold_journal() {
  std::lock_guard lock(journal_mu_);
  holds_.insert(last_seq_);
  return JournalHold(this, last_seq_);
}

void StateStore::trim_journal() noexcept {
  // Records at or before the oldest hold's start were made before any live
  // hold began: no running proposal can roll them back.
  const std::uint64_t keep_after = holds_.empty() ? last_seq_ : *holds_.begin();
  while (!journal_.empty() && journal_.front().seq <= keep_after) {
    journal_.pop_front();
    ++let_go_;
  }
}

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
    change.seq = ++last_seq_;
    if (holds_.empty()) {
      ++let_go_;  // nobody can roll it back: counted, not kept
    } else {
      journal_.push_back(change);
    }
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
  StateMap::Members members;
  {
    std::lock_guard lock(map_mu_);
    members.reserve(map_.size());
    for (const auto& [key, value] : map_) members.emplace_back(key, value);
  }
  // Already in ascending key order: from_unsorted only checks that.
  return StateMap::from_unsorted(std::move(members));
}

void StateStore::restore(StateMap snapshot, std::size_t journal_len) {
  // Built outside the lock; the members come in key order, so each insert
  // at the end is constant time.
  decltype(map_) fresh;
  for (auto& [key, value] : snapshot) fresh.emplace_hint(fresh.end(), std::move(key), std::move(value));
  decltype(map_) old;
  {
    std::lock_guard lock(map_mu_);
    old.swap(map_);
    map_.swap(fresh);
  }
  {
    std::lock_guard lock(journal_mu_);
    if (journal_len < let_go_) {
      journal_.clear();
      let_go_ = journal_len;
    } else if (journal_len - let_go_ <= journal_.size()) {
      journal_.erase(journal_.begin() + static_cast<std::ptrdiff_t>(journal_len - let_go_), journal_.end());
    }
  }
  // `old` is destroyed here, outside both locks.
}

std::size_t StateStore::journal_len() const {
  std::lock_guard lock(journal_mu_);
  return let_go_ + journal_.size();
}

std::size_t StateStore::journal_kept() const {
  std::lock_guard lock(journal_mu_);
  return journal_.size();
}

std::vector<StateChange> StateStore::changes_since(std::size_t index) const {
  std::lock_guard lock(journal_mu_);
  const std::size_t start = std::min(std::max(index, let_go_) - let_go_, journal_.size());
  return {journal_.begin() + static_cast<std::ptrdiff_t>(start), journal_.end()};
}

void StateStore::revert(std::span<const std::uint64_t> seqs) {
  if (seqs.empty()) return;
  std::unordered_set<std::uint64_t> mine(seqs.begin(), seqs.end());
  std::vector<json::Value> displaced;  // old values, destroyed after the locks
  std::lock_guard map_lock(map_mu_);
  std::lock_guard journal_lock(journal_mu_);
  // Walk back from the newest record: a key is restored only while no later
  // record of another writer has touched it.
  std::unordered_set<std::string_view> overwritten;
  std::vector<bool> drop(journal_.size(), false);
  std::size_t left = mine.size();
  for (std::size_t i = journal_.size(); i-- > 0 && left > 0;) {
    const StateChange& c = journal_[i];
    if (!mine.contains(c.seq)) {
      overwritten.insert(c.key);
      continue;
    }
    --left;
    drop[i] = true;
    if (overwritten.contains(c.key)) continue;
    auto it = map_.find(c.key);
    if (c.old_value) {
      if (it == map_.end()) {
        map_.emplace(c.key, *c.old_value);
      } else {
        displaced.push_back(std::exchange(it->second, *c.old_value));
      }
    } else if (it != map_.end()) {
      displaced.push_back(std::move(it->second));
      map_.erase(it);
    }
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < journal_.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) journal_[out] = std::move(journal_[i]);
    ++out;
  }
  journal_.erase(journal_.begin() + static_cast<std::ptrdiff_t>(out), journal_.end());
}

}  // namespace qel::engine
