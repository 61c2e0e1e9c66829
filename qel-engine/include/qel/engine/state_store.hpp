#pragma once
// The runtime's key-value state: text keys to JSON values, with a journal that
// records every write so that a run can learn what changed and be rolled back.
//
// The journal keeps records only while someone may still need them: a running
// proposal takes a JournalHold before its first write, and the records of the
// writes made after the oldest live hold are kept; the rest are let go. With
// no hold (no proposal running) a write is counted but not kept, so a
// long-lived store holds its values and nothing more. Journal positions count
// every record ever made (journal_len() never drops when records are let go).
//
// Thread-safe; every operation is a plain call that never fails. Two short
// blocking mutexes guard the map and the journal; lock order: map, then journal
// (only `set` holds both, so the journal order of two writes is the order in
// which their values reached the map). Neither is ever held across a wait, so
// coroutines may call the store directly. Values go in and come out as copies.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/time.hpp"
#include "qel/ir/precondition.hpp"

namespace qel::engine {

// A whole state, key to value (keys in ascending byte order).
using StateMap = ir::State;

// One journal record, made by StateStore::set.
struct StateChange {
  std::string key;
  std::optional<json::Value> old_value;  // absent when the key was new
  std::optional<json::Value> new_value;  // always present in records made by set
  std::string writer;                    // "python", or the id of the writing action
  Timestamp timestamp;                   // the moment of the write (UTC)
  std::uint64_t seq = 0;                 // 1 for the store's first write, then one more per write
};

// The store is the StateView that preconditions of live actions are checked against.
class StateStore final : public ir::StateView {
 public:
  // An empty store whose journal is stamped by `clock` (the system clock by default).
  explicit StateStore(std::shared_ptr<const time::Clock> clock = nullptr);

  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Keeps the records of every write made after this call, for as long as
  // it lives. Release it (destroy it) before the store goes.
  class JournalHold {
   public:
    JournalHold() = default;
    JournalHold(JournalHold&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), after_seq_(other.after_seq_) {}
    JournalHold& operator=(JournalHold&& other) noexcept;
    JournalHold(const JournalHold&) = delete;
    JournalHold& operator=(const JournalHold&) = delete;
    ~JournalHold() { release(); }
    void release() noexcept;

   private:
    friend class StateStore;
    JournalHold(StateStore* store, std::uint64_t after_seq) : store_(store), after_seq_(after_seq) {}
    StateStore* store_ = nullptr;
    std::uint64_t after_seq_ = 0;
  };
  JournalHold hold_journal();

  std::optional<json::Value> get(std::string_view key) const override;
  bool contains(std::string_view key) const override;
  // Stores the value, appends a record to the journal and returns a copy of it.
  // Writing the value a key already holds still appends a record.
  StateChange set(std::string key, json::Value value, std::string_view writer);
  // Every key, in ascending byte order.
  std::vector<std::string> keys() const;
  StateMap snapshot() const;
  // Replaces the whole map with `snapshot`, then cuts the journal back to
  // `journal_len` records (left untouched when it holds fewer).
  void restore(StateMap snapshot, std::size_t journal_len);
  // Records made so far, kept or not.
  std::size_t journal_len() const;
  // Copies of the kept records from `index` to the end (none when index >=
  // length). Records made while a hold was live are all there.
  std::vector<StateChange> changes_since(std::size_t index) const;
  // Records held in memory now (for tests and figures).
  std::size_t journal_kept() const;
  // Undoes the writes with these sequence numbers (all made by one caller),
  // newest first, and takes their records out of the journal; every other
  // record and value stays. A key that another writer changed after one of
  // these writes keeps that writer's value. With no other writers since the
  // first of them, this equals restore() to the state and journal length
  // before them. Unknown numbers are ignored.
  void revert(std::span<const std::uint64_t> seqs);

 private:
  std::shared_ptr<const time::Clock> clock_;
  mutable std::mutex map_mu_;  // taken before journal_mu_
  // A tree, not the flat sorted vector of a JSON object: a new key is
  // inserted in logarithmic time however large the state grows (a sorted
  // vector moves every later member on each insert, quadratic over many
  // new keys). Snapshots turn it into a StateMap in one ordered pass.
  std::map<std::string, json::Value, std::less<>> map_;  // guarded by map_mu_
  // Lets go of the records no live hold needs. journal_mu_ held.
  void trim_journal() noexcept;

  mutable std::mutex journal_mu_;
  std::deque<StateChange> journal_;  // guarded by journal_mu_; in seq order
  std::size_t let_go_ = 0;           // guarded by journal_mu_: records made but no longer (or never) kept
  std::uint64_t last_seq_ = 0;       // guarded by journal_mu_
  std::multiset<std::uint64_t> holds_;  // guarded by journal_mu_: each live hold's last seq before it
};

}  // namespace qel::engine
