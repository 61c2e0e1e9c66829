// Undoing one writer's journal records while others' writes stay.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qel/engine/state_store.hpp"

namespace json = qel::json;
using qel::engine::StateMap;
using qel::engine::StateStore;

namespace {

std::vector<std::string> journal_keys_and_writers(const StateStore& s) {
  std::vector<std::string> out;
  for (const auto& c : s.changes_since(0)) out.push_back(c.key + "@" + c.writer);
  return out;
}

}  // namespace

TEST(StateStoreRevert, SequenceNumbersGrowByOnePerWrite) {
  StateStore s;
  const auto hold = s.hold_journal();
  EXPECT_EQ(s.set("a", 1, "w").seq, 1u);
  EXPECT_EQ(s.set("a", 2, "w").seq, 2u);
  EXPECT_EQ(s.changes_since(0)[1].seq, 2u);
}

TEST(StateStoreRevert, AloneEqualsRestoreToBeforeTheWrites) {
  StateStore s;
  const auto hold = s.hold_journal();
  s.set("keep", 0, "python");
  s.set("x", 1, "python");
  const StateMap before = s.snapshot();
  const std::size_t len = s.journal_len();
  std::vector<std::uint64_t> mine;
  mine.push_back(s.set("x", 2, "a1").seq);
  mine.push_back(s.set("new", true, "a2").seq);
  mine.push_back(s.set("x", 3, "a3").seq);
  s.revert(mine);
  EXPECT_EQ(s.snapshot(), before);
  EXPECT_EQ(s.journal_len(), len);
}

TEST(StateStoreRevert, OtherWritersKeepTheirValuesAndRecords) {
  StateStore s;
  const auto hold = s.hold_journal();
  s.set("x", 1, "python");
  std::vector<std::uint64_t> mine;
  mine.push_back(s.set("x", 2, "a1").seq);  // python overwrites it later: python's value stays
  mine.push_back(s.set("y", 5, "a2").seq);  // likewise
  s.set("y", 4, "python");
  s.set("x", 9, "python");
  mine.push_back(s.set("z", 1, "a3").seq);  // new key, untouched by others: removed
  s.set("other", "o", "agent");
  s.revert(mine);
  EXPECT_EQ(s.get("x"), json::Value(9));
  EXPECT_EQ(s.get("y"), json::Value(4));
  EXPECT_FALSE(s.contains("z"));
  EXPECT_EQ(s.get("other"), json::Value("o"));
  EXPECT_EQ(journal_keys_and_writers(s),
            (std::vector<std::string>{"x@python", "y@python", "x@python", "other@agent"}));
}

TEST(StateStoreRevert, RestoresTheValueAnotherWriterSetDuringTheRun) {
  StateStore s;
  const auto hold = s.hold_journal();
  s.set("k", 1, "python");
  std::vector<std::uint64_t> mine;
  s.set("k", 2, "python");                  // a concurrent write before ours
  mine.push_back(s.set("k", 3, "a1").seq);  // ours replaced 2
  s.revert(mine);
  EXPECT_EQ(s.get("k"), json::Value(2));
  EXPECT_EQ(s.journal_len(), 2u);
}

TEST(StateStoreRevert, EmptyAndUnknownNumbersChangeNothing) {
  StateStore s;
  const auto hold = s.hold_journal();
  s.set("k", 1, "w");
  s.revert({});
  std::vector<std::uint64_t> unknown{42};
  s.revert(unknown);
  EXPECT_EQ(s.get("k"), json::Value(1));
  EXPECT_EQ(s.journal_len(), 1u);
}
