/*
 * Checks how rank spreads from seed nodes over the memory graph, against scores worked out by
 * hand. A test fills its own Fixture, keeps the node indexes it gets back and passes them as seeds
 * to the rank helper, which fixes the factor at 0.5 and turns the label filter on. Half of the
 * rank restarts at the seeds and half walks the edges; what walks out of a node without edges is
 * lost, so scores need not sum to 1. The last test starts from query text and lets query_facts
 * find the seeds.
 */
#include <gtest/gtest.h>

#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::Fixture;

std::vector<RankedNode> rank(const Memgine& m, std::vector<NodeIndex> seeds, std::optional<std::vector<float>> w = {},
                             std::size_t k = 50) {
  std::optional<std::span<const float>> ws;
  // The span only views w, so w has to live until the ranking returns; as a by-value parameter it
  // does.
  if (w) ws = std::span<const float>(*w);
  return rank_nodes_by_graph(m, seeds, ws, 0.5f, k, true);
}

TEST(RankNodesByGraph, NoSeedsOrNoLiveSeeds) {
  Fixture f;
  f.fact("a", "k", "v");
  EXPECT_TRUE(rank(f.engine, {}).empty());
  // Indexes that no node has are passed over instead of being an error.
  EXPECT_TRUE(rank(f.engine, {7, 9}).empty());
  EXPECT_TRUE(rank(Memgine(), {0}).empty());
}

TEST(RankNodesByGraph, LoneSeedKeepsHalf) {
  Fixture f;
  const auto a = f.fact("a", "k", "v");
  EXPECT_EQ(rank(f.engine, {a}), (std::vector<RankedNode>{{a, 0.5f}}));
}

TEST(RankNodesByGraph, SeedWeightsAreCappedAndRenormalised) {
  Fixture f;
  const auto a = f.fact("a", "k1", "v");
  const auto b = f.fact("b", "k2", "v");
  // 0.9 / 0.1 -> capped 0.4 / 0.1 -> 0.8 / 0.2; half of it stays.
  auto r = rank(f.engine, {a, b}, std::vector<float>{0.9f, 0.1f});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NEAR(r[0].score, 0.4f, 1e-6);
  EXPECT_NEAR(r[1].score, 0.1f, 1e-6);
  // Equal weights: 0.5 each, capped to 0.4 each, back to 0.5 each.
  r = rank(f.engine, {a, b});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NEAR(r[0].score, 0.25f, 1e-6);
  EXPECT_EQ(r[0].node, a);  // equal scores: index order
  // Missing weights count as 1.0; a seed given twice keeps its last weight.
  r = rank(f.engine, {a, b, a}, std::vector<float>{3.0f});
  ASSERT_EQ(r.size(), 2u);
  // p(a) = 1 (the last weight of a) / 5 (3 + 1 + 1), p(b) = 1 / 5.
  EXPECT_EQ(r[0].node, a);
  // Both shares are 0.2, under the 0.4 cap, and are not scaled up to sum to 1: half of 0.2 stays,
  // not the 0.25 of the case before.
  EXPECT_NEAR(r[0].score, 0.1f, 1e-6);
  EXPECT_NEAR(r[1].score, 0.1f, 1e-6);
}

// The two facts pass their walking half to each other: b = 0.5 + 0.5 * a and a = 0.5 * b, which
// gives b = 2/3 and a = 1/3.
TEST(RankNodesByGraph, RankFlowsBackAlongDependsOn) {
  Fixture f;
  const auto b = f.fact("b", "base", "v");
  const auto a = f.fact("a", "derived", "w", 0, std::nullopt, {"b"});
  const auto r = rank(f.engine, {b});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].node, b);
  EXPECT_NEAR(r[0].score, 2.0f / 3.0f, 1e-5);
  EXPECT_EQ(r[1].node, a);
  EXPECT_NEAR(r[1].score, 1.0f / 3.0f, 1e-5);
}

TEST(RankNodesByGraph, ReplacedNodesWalkButAreNeverReturned) {
  Fixture f;
  const auto old = f.fact("a", "k1", "v");
  const auto now = f.fact("b", "k2", "w", 0, "a");
  const auto r = rank(f.engine, {now});
  // The superseded fact soaks up 0.3-weighted rank and passes none on.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].node, now);
  EXPECT_NEAR(r[0].score, 0.5f, 1e-6);
  EXPECT_TRUE(rank(f.engine, {old}).empty());
}

TEST(RankNodesByGraph, SkillAndTriggerRankTogether) {
  Fixture f;
  const auto skill = f.engine.ingest_skill("deploy", "c", "sh", {"ops", "", {"ship"}}, "d");
  // Relies on ingest_skill returning the skill's index and adding its one trigger right after it.
  const NodeIndex trigger = skill + 1;
  const auto r = rank(f.engine, {trigger});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].node, trigger);
  EXPECT_EQ(r[1].node, skill);
  EXPECT_NEAR(r[0].score + r[1].score, 1.0f, 1e-5);  // a closed pair loses nothing
}

TEST(RankNodesByGraph, KCutsAfterSorting) {
  Fixture f;
  const auto a = f.fact("a", "k", "1");
  f.fact("b", "k", "2");
  f.fact("c", "k", "3");
  // All three come back when k is 50, so the single result below is due to the cut.
  EXPECT_EQ(rank(f.engine, {a}).size(), 3u);
  const auto r = rank(f.engine, {a}, std::nullopt, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].node, a);
}

TEST(RankNodesByGraph, LabelFilterKeepsTheSeedsLabels) {
  Fixture f;
  const auto a = f.fact("a", "k", "1");
  const auto b = f.fact("b", "k", "2");
  const auto c = f.fact("c", "k", "3");
  f.engine.graph.labels[a] = {"team", "x"};
  f.engine.graph.labels[b] = {"team", "y"};
  // Sharing "team" is not enough to let b in, and the unlabelled c stays out too.
  const auto r = rank(f.engine, {a});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].node, a);
  // An unlabelled seed admits the unlabelled nodes.
  const auto u = rank(f.engine, {c});
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].node, c);
  EXPECT_EQ(rank_nodes_by_graph(f.engine, std::vector<NodeIndex>{a}, std::nullopt, 0.5f, 50, false).size(), 3u);
}

TEST(QueryFacts, LexicalSeedsThenRanking) {
  Fixture f;
  EXPECT_TRUE(Memgine().query_facts("anything", 5).empty());
  // The host fact has to be added first: the two scores tie, and ties go by index.
  const auto host = f.fact("a", "db host", "the database runs on db1");
  const auto pw = f.fact("b", "db password", "rotated monthly", 0, std::nullopt, {"a"});
  f.fact("c", "weather", "sunny");
  const auto r = f.engine.query_facts("database host", 5);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].node, host);
  EXPECT_EQ(r[1].node, pw);  // a seed by synonym (db ~ database), tied with its dependency
  EXPECT_TRUE(f.engine.query_facts("zebra", 5).empty());
}

}  // namespace
}  // namespace qel::memgine
