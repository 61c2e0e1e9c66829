#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/memgine/stable_graph.hpp"

namespace qel::memgine {
namespace {

using G = StableGraph<std::string, int>;

std::vector<int> edge_weights(const G& g, NodeIndex n, Direction d) {
  std::vector<int> v;
  for (const auto e : g.edges(n, d)) v.push_back(e.weight);
  return v;
}

TEST(StableGraph, IndicesStayAndVacantSlotsAreReusedLastFirst) {
  G g;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.add_node("n" + std::to_string(i)), static_cast<NodeIndex>(i));
  g.remove_node(1);
  g.remove_node(3);
  EXPECT_EQ(g.node_count(), 3u);
  EXPECT_EQ(*g.node(4), "n4");  // untouched indices keep their nodes
  EXPECT_EQ(g.node(1), nullptr);
  EXPECT_EQ(g.add_node("a"), 3u);  // most recently vacated first
  EXPECT_EQ(g.add_node("b"), 1u);
  EXPECT_EQ(g.add_node("c"), 5u);
  EXPECT_EQ(g.node_indices(), (std::vector<NodeIndex>{0, 1, 2, 3, 4, 5}));
}

TEST(StableGraph, EdgesWalkNewestFirstInBothDirections) {
  G g;
  const auto a = g.add_node("a"), b = g.add_node("b"), c = g.add_node("c");
  g.add_edge(a, b, 1);
  g.add_edge(a, c, 2);
  g.add_edge(c, b, 3);
  g.add_edge(a, b, 4);  // parallel edge
  EXPECT_EQ(edge_weights(g, a, Direction::outgoing), (std::vector<int>{4, 2, 1}));
  EXPECT_EQ(edge_weights(g, b, Direction::incoming), (std::vector<int>{4, 3, 1}));
  EXPECT_EQ(g.edge_count(), 4u);
}

TEST(StableGraph, RemovingANodeRemovesItsEdgesAndKeepsOtherLists) {
  G g;
  const auto a = g.add_node("a"), b = g.add_node("b"), c = g.add_node("c");
  const auto e1 = g.add_edge(a, b, 1);
  g.add_edge(b, c, 2);
  g.add_edge(a, c, 3);
  g.add_edge(c, c, 4);  // self-loop
  g.remove_node(b);
  EXPECT_EQ(g.edge_count(), 2u);
  EXPECT_EQ(edge_weights(g, a, Direction::outgoing), (std::vector<int>{3}));
  EXPECT_EQ(edge_weights(g, c, Direction::incoming), (std::vector<int>{4, 3}));
  EXPECT_FALSE(g.contains_edge(e1));
  g.remove_node(c);
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_TRUE(edge_weights(g, a, Direction::outgoing).empty());
  // A vacant index has no edges and removing it again changes nothing.
  EXPECT_TRUE(edge_weights(g, b, Direction::outgoing).empty());
  EXPECT_FALSE(g.remove_node(b));
}

TEST(StableGraph, RemovedEdgeInTheMiddleOfAList) {
  G g;
  const auto a = g.add_node("a"), b = g.add_node("b");
  g.add_edge(a, b, 1);
  const auto mid = g.add_edge(a, b, 2);
  g.add_edge(a, b, 3);
  EXPECT_EQ(g.remove_edge(mid), 2);
  EXPECT_EQ(edge_weights(g, a, Direction::outgoing), (std::vector<int>{3, 1}));
  EXPECT_EQ(edge_weights(g, b, Direction::incoming), (std::vector<int>{3, 1}));
  EXPECT_EQ(g.add_edge(b, a, 5), mid);  // the edge slot is reused
}

TEST(StableGraph, ClearRestartsIndicesAtZero) {
  G g;
  g.add_node("a");
  g.add_node("b");
  g.remove_node(0);
  g.clear();
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.add_node("x"), 0u);
  EXPECT_EQ(g.add_node("y"), 1u);
}

std::vector<NodeIndex> take(const G& g) {
  std::vector<NodeIndex> v;
  g.take_touched([&](NodeIndex n) { v.push_back(n); });
  std::sort(v.begin(), v.end());
  return v;
}

// Added, removed and mutably handed out nodes are noted once each until
// taken; reading through a const graph notes nothing.
TEST(StableGraph, NotesTouchedNodesOnceUntilTaken) {
  G g;
  for (int i = 0; i < 4; ++i) g.add_node("n" + std::to_string(i));
  EXPECT_EQ(take(g), (std::vector<NodeIndex>{0, 1, 2, 3}));
  EXPECT_TRUE(take(g).empty());
  const G& read = g;
  EXPECT_EQ(*read.node(2), "n2");
  EXPECT_TRUE(take(g).empty());
  *g.node(2) = "changed";
  *g.node(2) += "!";
  g.node(9);  // vacant: nothing noted
  g.remove_node(1);
  EXPECT_EQ(take(g), (std::vector<NodeIndex>{1, 2}));
  EXPECT_EQ(g.add_node("reused"), 1u);
  EXPECT_EQ(take(g), (std::vector<NodeIndex>{1}));
}

// A failing receiver leaves the index it failed on, and the rest, noted.
TEST(StableGraph, TouchedNotesSurviveAFailingReceiver) {
  G g;
  for (int i = 0; i < 3; ++i) g.add_node("n");
  std::vector<NodeIndex> seen;
  EXPECT_THROW(g.take_touched([&](NodeIndex n) {
    if (seen.size() == 1) throw std::runtime_error("full");
    seen.push_back(n);
  }),
               std::runtime_error);
  std::vector<NodeIndex> rest = take(g);
  rest.insert(rest.end(), seen.begin(), seen.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<NodeIndex>{0, 1, 2}));
}

}  // namespace
}  // namespace qel::memgine
