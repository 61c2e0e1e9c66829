/*
 * Checks that actions are sorted into execution levels by the state keys they write and depend on.
 * Each case builds a few actions with the short helpers and states the expected levels as
 * positions in the proposal. A last test repeats the two extreme shapes, one long chain and one
 * wide level, at a size of thousands.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/ir/dag.hpp"

namespace ir = qel::ir;
namespace json = qel::json;

namespace {

// Compact builders: w("x") a state_write of x, e("x") an action whose expected
// effects hold x, d({"x"}) dependencies.
ir::Action plain() { return ir::Action{}; }
// Takes any JSON value, not just a string, so that a numeric key, which names no written key, can
// be built too.
ir::Action w(json::Value key) {
  ir::Action a;
  a.type = ir::ActionType::state_write;
  a.parameters["key"] = std::move(key);
  return a;
}
// Only the key matters for the levels; the value 1 is a filler.
ir::Action e(const std::string& key) {
  ir::Action a;
  a.expected_effects[key] = 1;
  return a;
}
// Takes and returns the action by value, so it can wrap another helper, as in dep(w("b"), {"a"}).
ir::Action dep(ir::Action a, std::vector<std::string> keys) {
  a.state_dependencies = std::move(keys);
  return a;
}

struct Case {
  const char* name;
  std::vector<ir::Action> actions;
  ir::ExecutionLevels levels;
};

class DagLevels : public testing::TestWithParam<Case> {};

TEST_P(DagLevels, OrdersByStateKeys) {
  EXPECT_EQ(ir::ProposalDag::build(GetParam().actions), GetParam().levels);
}

// In LastWriterWins the last writer of x is action 2, which comes after the reader at 1, so the
// reader waits for nothing and stays on level 0. Action 2 follows the explicit write at 0 and
// lands on level 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DagLevels,
    testing::Values(
        Case{"NoActions", {}, {}},
        Case{"Independent", {plain(), w("a"), e("b")}, {{0, 1, 2}}},
        Case{"ExplicitWriterThenReaders", {w("x"), dep(plain(), {"x"}), dep(plain(), {"x"})}, {{0}, {1, 2}}},
        Case{"EffectWriterThenReaders", {e("x"), dep(plain(), {"x"}), dep(plain(), {"x"})}, {{0}, {1, 2}}},
        Case{"TwoExplicitWritesOfOneKey", {w("x"), w("x")}, {{0}, {1}}},
        Case{"TwoEffectWritesOfOneKey", {e("x"), e("x")}, {{0, 1}}},
        Case{"WriterComesLater", {dep(plain(), {"y"}), w("y")}, {{0, 1}}},
        Case{"LastWriterWins", {w("x"), dep(plain(), {"x"}), w("x")}, {{0, 1}, {2}}},
        Case{"NumericKeyWritesNothing", {w(5), dep(w(5), {"k"}), e("k"), dep(plain(), {"5"})}, {{0, 1, 2, 3}}},
        Case{"DependsOnItsOwnWrite", {dep(w("x"), {"x"})}, {{0}}},
        Case{"DependencyOnUnwrittenKey", {dep(plain(), {"nobody"})}, {{0}}},
        Case{"Chain", {w("a"), dep(w("b"), {"a"}), dep(w("c"), {"b"}), dep(plain(), {"a"})}, {{0}, {1, 3}, {2}}},
        // Explicit writes of x chain; writes through effects stay free; the
        // reader follows the last writer of all.
        Case{"ExplicitAndEffectWritesOfOneKey",
             {e("x"), w("x"), e("x"), w("x"), dep(plain(), {"x"})},
             {{0, 1, 2}, {3}, {4}}},
        Case{"DuplicateIdsDoNotMatter",
             [] {
               std::vector<ir::Action> v{w("x"), dep(plain(), {"x"})};
               // Levels are made of positions, so equal identifiers cannot merge or confuse two
               // actions.
               v[0].id = v[1].id = "same";
               return v;
             }(),
             {{0}, {1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DagLevels, LongChainsAndWideLevelsStayCorrectAtSize) {
  std::vector<ir::Action> chain;
  // Each write of "k" waits for the one before it, giving one action per level.
  for (int i = 0; i < 2000; ++i) chain.push_back(w("k"));
  const auto levels = ir::ProposalDag::build(chain);
  ASSERT_EQ(levels.size(), 2000u);
  EXPECT_EQ(levels[1999], std::vector<size_t>{1999});
  std::vector<ir::Action> wide{w("root")};
  // Every key is written once, so these actions wait only for the root at position 0 and share
  // level 1 as positions 1 to 2000, in order.
  for (int i = 0; i < 2000; ++i) wide.push_back(dep(e("k" + std::to_string(i)), {"root"}));
  const auto two = ir::ProposalDag::build(wide);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].size(), 2000u);
  EXPECT_EQ(two[1].front(), 1u);
  EXPECT_EQ(two[1].back(), 2000u);
}

}  // namespace
