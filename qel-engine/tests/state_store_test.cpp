#include "qel/engine/state_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace json = qel::json;
using qel::Timestamp;
using qel::engine::StateChange;
using qel::engine::StateMap;
using qel::engine::StateStore;

TEST(StateStore, EmptyStore) {
  StateStore s;
  EXPECT_EQ(s.get("k"), std::nullopt);
  EXPECT_FALSE(s.contains("k"));
  EXPECT_TRUE(s.keys().empty());
  EXPECT_TRUE(s.snapshot().empty());
  EXPECT_EQ(s.journal_len(), 0u);
  EXPECT_TRUE(s.changes_since(0).empty());
}

TEST(StateStore, SetRecordsOldAndNewValuesInOrder) {
  auto clock = std::make_shared<qel::time::ManualClock>(Timestamp::from_unix(100));
  StateStore s(clock);
  const auto hold = s.hold_journal();
  StateChange first = s.set("k", 1, "python");
  clock->advance(std::chrono::seconds(1));
  StateChange second = s.set("k", json::Object{{"a", 2}}, "act-1");
  s.set("k", json::Object{{"a", 2}}, "act-2");  // the same value again still records
  s.set("other", nullptr, "act-3");

  EXPECT_EQ(first.old_value, std::nullopt);
  EXPECT_EQ(first.new_value, json::Value(1));
  EXPECT_EQ(first.writer, "python");
  EXPECT_EQ(first.timestamp, Timestamp::from_unix(100));
  EXPECT_EQ(second.old_value, json::Value(1));
  EXPECT_EQ(second.timestamp, Timestamp::from_unix(101));

  first.key = "changed";  // the returned record is a copy
  std::vector<StateChange> all = s.changes_since(0);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].key, "k");
  EXPECT_EQ(all[2].old_value, json::Value(json::Object{{"a", 2}}));
  EXPECT_EQ(all[2].writer, "act-2");
  EXPECT_EQ(all[3].new_value, json::Value());
  EXPECT_TRUE(s.contains("other"));  // null counts as present
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"k", "other"}));
}

TEST(StateStore, ChangesSinceAPosition) {
  StateStore s;
  const auto hold = s.hold_journal();
  s.set("a", 1, "w");
  const size_t mark = s.journal_len();
  s.set("b", 2, "w");
  s.set("a", 3, "w");
  std::vector<StateChange> since = s.changes_since(mark);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].key, "b");
  EXPECT_EQ(since[1].new_value, json::Value(3));
  EXPECT_TRUE(s.changes_since(3).empty());
  EXPECT_TRUE(s.changes_since(1000).empty());
}

TEST(StateStore, RestoreRollsBackValuesAndJournal) {
  StateStore s;
  const auto hold = s.hold_journal();
  s.set("a", 1, "w");
  s.set("b", 2, "w");
  StateMap snap = s.snapshot();
  const size_t len = s.journal_len();
  s.set("a", 10, "w");
  s.set("c", 3, "w");
  s.restore(snap, len);
  EXPECT_EQ(s.get("a"), json::Value(1));
  EXPECT_FALSE(s.contains("c"));
  EXPECT_EQ(s.journal_len(), len);
  EXPECT_EQ(s.changes_since(0).back().key, "b");

  // A length beyond the journal leaves the journal alone but still replaces the map.
  s.restore(StateMap{{"z", true}}, 99);
  EXPECT_EQ(s.journal_len(), len);
  EXPECT_EQ(s.keys(), std::vector<std::string>{"z"});
}

// Overwriting one large key again and again keeps one value, not every
// version of it: without a hold nobody can roll the writes back.
TEST(StateStoreJournal, WritesWithoutAHoldAreCountedNotKept) {
  StateStore s;
  const json::Value big(std::string(1 << 20, 'x'));
  for (int i = 0; i < 300; ++i) s.set("big", big, "python");
  EXPECT_EQ(s.journal_len(), 300u);
  EXPECT_EQ(s.journal_kept(), 0u);
  EXPECT_TRUE(s.changes_since(0).empty());
  EXPECT_EQ(s.get("big"), big);
}

// Each record stays while a hold that began before it lives; overlapping
// holds keep what the oldest of them needs.
TEST(StateStoreJournal, HoldsKeepTheRecordsMadeAfterThem) {
  StateStore s;
  s.set("before", 0, "w");
  auto first = s.hold_journal();
  s.set("a", 1, "w");
  auto second = s.hold_journal();
  s.set("b", 2, "w");
  const auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& c : s.changes_since(0)) out.push_back(c.key);
    return out;
  };
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.changes_since(2).front().key, "b");  // positions count the record let go
  first.release();
  EXPECT_EQ(keys(), std::vector<std::string>{"b"});
  StateStore::JournalHold moved = std::move(second);
  second.release();  // a moved-from hold holds nothing
  EXPECT_EQ(keys(), std::vector<std::string>{"b"});
  moved = StateStore::JournalHold();
  EXPECT_EQ(s.journal_kept(), 0u);
  EXPECT_EQ(s.journal_len(), 3u);
}

// A rollback inside a hold still sees every write it needs, and letting go of
// records afterwards does not confuse a later hold.
TEST(StateStoreJournal, RevertWithinAHold) {
  StateStore s;
  s.set("k", 1, "python");
  {
    const auto hold = s.hold_journal();
    const std::uint64_t mine[] = {s.set("k", 2, "run").seq, s.set("n", 3, "run").seq};
    s.set("other", 4, "python");
    s.revert(mine);
  }
  EXPECT_EQ(s.get("k"), json::Value(1));
  EXPECT_FALSE(s.contains("n"));
  EXPECT_EQ(s.journal_kept(), 0u);
  const auto hold = s.hold_journal();
  const std::size_t mark = s.journal_len();
  s.set("k", 5, "run");
  ASSERT_EQ(s.changes_since(mark).size(), 1u);
  EXPECT_EQ(s.changes_since(mark)[0].old_value, json::Value(1));
}

TEST(StateStore, ValuesAreCopies) {
  StateStore s;
  json::Value v = json::Object{{"list", json::Array{1, 2}}};
  s.set("k", v, "w");
  v.set("list", 0);  // the caller's value is its own
  json::Value got = *s.get("k");
  got.set("extra", 1);
  StateMap snap = s.snapshot();
  snap["k"] = 5;
  EXPECT_EQ(s.get("k"), json::Value(json::Object{{"list", json::Array{1, 2}}}));
}

// Many writers, readers, snapshots and journal readers at once. Checks that no
// write is lost and that, key by key, the journal is one unbroken chain: each
// record's old value is the previous record's new value, so the journal order
// is the order in which values reached the map.
TEST(StateStoreConcurrency, JournalStaysAChainUnderContention) {
  StateStore s;
  const auto hold = s.hold_journal();
  constexpr int kWriters = 8;
  constexpr int kWrites = 400;
  constexpr int kKeys = 5;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        std::string key = "k" + std::to_string((w + i) % kKeys);
        s.set(key, json::Object{{"w", w}, {"i", i}}, "writer-" + std::to_string(w));
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      size_t seen = 0;
      while (!stop.load()) {
        switch (r) {
          case 0: (void)s.snapshot(); break;
          case 1: (void)s.get("k1"); (void)s.contains("k2"); (void)s.keys(); break;
          case 2: {
            size_t len = s.journal_len();
            EXPECT_GE(len, seen);  // the journal only grows here
            seen = len;
            (void)s.changes_since(len > 10 ? len - 10 : 0);
            break;
          }
          default: {
            auto snap = s.snapshot();
            for (const auto& [k, v] : snap) EXPECT_TRUE(v.is_object()) << k;
          }
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  std::vector<StateChange> journal = s.changes_since(0);
  ASSERT_EQ(journal.size(), size_t{kWriters * kWrites});
  std::map<std::string, std::optional<json::Value>> last;
  for (const StateChange& c : journal) {
    auto it = last.find(c.key);
    std::optional<json::Value> expected_old = it == last.end() ? std::nullopt : it->second;
    ASSERT_EQ(c.old_value, expected_old) << c.key;
    last[c.key] = c.new_value;
  }
  for (const auto& [key, value] : last) EXPECT_EQ(s.get(key), value) << key;
}
