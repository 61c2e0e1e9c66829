// The relations between the facts of one subject, held as groups, against
// the same relations held as related_to edges: random histories of
// ingestion, replacement, expiry, removal and dependencies give the same
// relations, the same edge counts and the same rank scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::Fixture;
using Pairs = std::set<std::pair<NodeIndex, NodeIndex>>;  // (newer, older)

float strength(const MemoryEdge& e) { return kEdgeKindWeights[static_cast<std::size_t>(e.kind)] * e.weight; }

// The graph ranking as a plain walk over every node and edge, on a graph
// that holds the relations as edges.
std::map<NodeIndex, float> pairwise_rank(const Graph& g, const std::vector<NodeIndex>& seeds,
                                         const std::vector<float>& weights, float d) {
  constexpr float kEpsilon = 1e-6f;
  const std::vector<NodeIndex> nodes = g.node_indices();
  std::vector<float> p(g.node_bound(), 0.0f);
  float sum = 0;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (!g.contains(seeds[i])) continue;
    p[seeds[i]] = weights[i];
    sum += weights[i];
  }
  if (sum > 0) {
    for (float& x : p) x /= sum;
  }
  bool capped = false;
  for (float& x : p) {
    if (x > 0.4f) {
      x = 0.4f;
      capped = true;
    }
  }
  if (capped) {
    float s = 0;
    for (NodeIndex i : nodes) s += p[i];
    if (s > 0) {
      for (float& x : p) x /= s;
    }
  }
  std::vector<float> w(g.node_bound(), 0.0f);
  for (NodeIndex i : nodes) {
    for (const auto e : g.edges(i, Direction::outgoing)) w[i] += strength(e.weight);
    for (const auto e : g.edges(i, Direction::incoming)) {
      if (walks_backwards(e.weight.kind)) w[i] += strength(e.weight);
    }
  }
  std::vector<float> r = p;
  std::vector<float> next(g.node_bound(), 0.0f);
  for (int iter = 0; iter < 30; ++iter) {
    for (NodeIndex i : nodes) next[i] = (1.0f - d) * p[i];
    for (NodeIndex i : nodes) {
      if (r[i] < kEpsilon || w[i] == 0) continue;
      const float share = r[i] * d;
      for (const auto e : g.edges(i, Direction::outgoing)) next[e.target] += strength(e.weight) * share / w[i];
      for (const auto e : g.edges(i, Direction::incoming)) {
        if (walks_backwards(e.weight.kind)) next[e.source] += strength(e.weight) * share / w[i];
      }
    }
    float change = 0;
    for (NodeIndex i : nodes) change += std::fabs(r[i] - next[i]);
    std::swap(r, next);
    if (change < kEpsilon) break;
  }
  std::map<NodeIndex, float> out;
  for (NodeIndex i : nodes) {
    if (r[i] >= kEpsilon && !is_replaced(g.node(i)->node_type)) out[i] = r[i];
  }
  return out;
}

// A random history on one engine, with the relations that fact ingestion
// makes worked out beside it as the pairs of the all-pairs form: the new
// fact to every current fact of its subject in the facts layer list.
struct History {
  Fixture f;
  std::mt19937 rng;
  Pairs pairs;
  std::vector<std::string> ids;
  int next_id = 0;

  explicit History(unsigned seed) : rng(seed) {}

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
  std::string subject() {
    static const char* kSubjects[] = {"user", "user", "user", "port", "port", "owner"};
    return kSubjects[pick(6)];
  }
  std::vector<NodeIndex> live() const { return f.engine.graph.graph.node_indices(); }

  void ingest() {
    const std::string key = subject();
    std::vector<NodeIndex> current;
    for (NodeIndex i : f.engine.graph.layers[kFactsLayer]) {
      const MemoryNode* m = std::as_const(f.engine.graph).node(i);
      if (m && m->node_type == NodeType::fact && m->subject == key) current.push_back(i);
    }
    std::optional<std::string> supersedes;
    if (!ids.empty() && chance(0.25)) supersedes = chance(0.5) ? ids[pick(ids.size())] : subject();
    std::vector<std::string> deps;
    while (!ids.empty() && chance(0.3)) deps.push_back(ids[pick(ids.size())]);
    const std::string id = "f" + std::to_string(next_id++);
    const NodeIndex n = f.fact(id, key, "fact " + id + " about " + key, next_id, supersedes, deps);
    for (NodeIndex m : current) {
      if (m != n) pairs.emplace(n, m);
    }
    ids.push_back(id);
  }

  // A fact node added without ingestion (as a skill's trigger is): only the
  // target of later facts' relations.
  void add_plain_fact() {
    const std::string id = "p" + std::to_string(next_id++);
    f.node(NodeType::fact, 2, subject(), "plain " + id, next_id, id);
    ids.push_back(id);
  }

  // Runs a removal and drops the pairs of the nodes it removed.
  template <class F>
  void removal(F&& remove) {
    const auto before = live();
    remove();
    const auto after = live();
    std::set<NodeIndex> gone;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::inserter(gone, gone.end()));
    std::erase_if(pairs, [&](const auto& p) { return gone.contains(p.first) || gone.contains(p.second); });
  }

  void step() {
    const auto nodes = live();
    const std::size_t op = pick(20);
    if (op < 12 || nodes.empty()) {
      ingest();
    } else if (op < 14) {
      add_plain_fact();
    } else if (op < 15) {
      removal([&] {
        f.engine.graph.node(nodes[pick(nodes.size())])->expires_at = testing::at(0);
        f.engine.prune_expired(testing::at(1));
      });
    } else if (op < 17) {
      removal([&] { f.engine.remove_nodes({nodes[pick(nodes.size())], nodes[pick(nodes.size())]}); });
    } else if (op < 18) {
      removal([&] { f.engine.gc_superseded(1); });
    } else {
      // Out of its layer list: no longer a current fact for later ones.
      const NodeIndex i = nodes[pick(nodes.size())];
      const MemoryNode& m = f.get(i);
      f.engine.unindex_node(i, m.subject, m.layer, std::nullopt);
    }
  }

  Pairs group_pairs() const {
    Pairs out;
    f.engine.subject_groups().for_each_pair([&](NodeIndex a, NodeIndex b) { out.emplace(a, b); });
    return out;
  }

  // The engine's graph with the relations as related_to edges.
  Graph pairwise_graph() const {
    Graph g = f.engine.graph.graph;
    for (const auto& [newer, older] : pairs) g.add_edge(newer, older, MemoryEdge{testing::at(0), 0.5f, EdgeKind::related_to});
    return g;
  }
};

void expect_same_ranks(History& h) {
  const auto nodes = h.live();
  if (nodes.empty()) return;
  const Graph g = h.pairwise_graph();
  for (int round = 0; round < 4; ++round) {
    std::vector<NodeIndex> seeds;
    std::vector<float> weights;
    const std::size_t count = 1 + h.pick(3);
    for (std::size_t k = 0; k < count; ++k) {
      seeds.push_back(nodes[h.pick(nodes.size())]);
      weights.push_back(std::uniform_real_distribution<float>(0.1f, 1.0f)(h.rng));
    }
    const auto want = pairwise_rank(g, seeds, weights, 0.5f);
    const auto got = rank_nodes_by_graph(h.f.engine, seeds, std::span<const float>(weights), 0.5f, 1'000'000, true);
    std::map<NodeIndex, float> got_map;
    for (const auto& rn : got) got_map[rn.node] = rn.score;
    // Scores equal to float rounding; a node right at the 1e-6 floor may
    // fall on either side of it.
    for (const auto& [node, score] : want) {
      const auto it = got_map.find(node);
      if (it == got_map.end()) {
        EXPECT_LT(score, 1.01e-6f) << "node " << node;
        continue;
      }
      EXPECT_NEAR(it->second, score, 1e-6 + 1e-4 * score) << "node " << node;
    }
    for (const auto& [node, score] : got_map) {
      if (!want.contains(node)) {
        EXPECT_LT(score, 1.01e-6f) << "node " << node;
      }
    }
  }
}

TEST(SubjectGroups, SameRelationsCountsAndRanksAsTheEdgeForm) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    History h(seed);
    for (int step = 0; step < 120; ++step) {
      h.step();
      if (step % 20 == 19) {
        ASSERT_EQ(h.group_pairs(), h.pairs);
        ASSERT_EQ(h.f.engine.edge_count(), h.f.engine.graph.graph.edge_count() + h.pairs.size());
        expect_same_ranks(h);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(SubjectGroups, ReplacedFactKeepsItsRelationsButGainsNoNewOnes) {
  Fixture f;
  const auto a = f.fact("a", "user", "likes tea");
  const auto b = f.fact("b", "user", "likes coffee", 1, "a");  // related to a, then replaces it
  const auto c = f.fact("c", "user", "lives in Oslo", 2);
  EXPECT_EQ(testing::related_from(f.engine, b), std::vector<NodeIndex>{a});
  EXPECT_EQ(testing::related_from(f.engine, c), std::vector<NodeIndex>{b});
  EXPECT_EQ(f.engine.subject_groups().degree(a), 1u);
  EXPECT_EQ(f.engine.subject_groups().degree(b), 2u);
  // The replaced fact goes with its relation; the count follows.
  EXPECT_EQ(f.engine.edge_count(), 3u);  // b -> a supersedes, b ~ a, c ~ b
  EXPECT_EQ(f.engine.gc_superseded(0), 1u);
  EXPECT_EQ(f.engine.edge_count(), 1u);
  f.engine.clear();
  EXPECT_EQ(f.engine.edge_count(), 0u);
}

TEST(SubjectGroups, MemoryIsLinearInTheFactsOfOneSubject) {
  Fixture f;
  for (int i = 0; i < 3000; ++i) f.fact("py-" + std::to_string(i), "user", "fact number " + std::to_string(i));
  EXPECT_EQ(f.engine.graph.graph.edge_count(), 0u);
  EXPECT_EQ(f.engine.edge_count(), 3000u * 2999u / 2u);
  const auto g = f.engine.subject_groups().group_of(0);
  EXPECT_EQ(f.engine.subject_groups().members(g).size(), 3000u);
}

}  // namespace
}  // namespace qel::memgine
