// Graph ranking: personalised PageRank from the seed nodes.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "qel/memgine/engine.hpp"
#include "qel/memgine/ranking.hpp"

namespace qel::memgine {

namespace {

constexpr int kMaxIterations = 30;
constexpr float kEpsilon = 1e-6f;
constexpr float kSeedCap = 0.4f;

float strength(const MemoryEdge& e) { return kEdgeKindWeights[static_cast<std::size_t>(e.kind) % 9] * e.weight; }

}  // namespace

std::vector<RankedNode> rank_nodes_by_graph(const Memgine& engine, std::span<const NodeIndex> seeds,
                                            std::optional<std::span<const float>> weights, float d, std::size_t k,
                                            bool label_filter) {
  if (seeds.empty()) return {};
  const Graph& g = engine.graph.graph;
  const std::vector<NodeIndex> nodes = g.node_indices();
  const std::size_t n = nodes.size();
  if (n == 0) return {};
  // Position of a node index in `nodes`: indices are ascending, so a dense
  // table over the slot range does.
  std::vector<std::uint32_t> pos(g.node_bound(), 0);
  for (std::size_t i = 0; i < n; ++i) pos[nodes[i]] = static_cast<std::uint32_t>(i);

  std::vector<float> p(n, 0.0f);
  float sum = 0;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (!g.contains(seeds[i])) continue;
    const float w = weights && i < weights->size() ? (*weights)[i] : 1.0f;
    p[pos[seeds[i]]] = w;
    sum += w;
  }
  if (sum > 0) {
    for (float& x : p) x /= sum;
  }
  bool capped = false;
  for (float& x : p) {
    if (x > kSeedCap) {
      x = kSeedCap;
      capped = true;
    }
  }
  if (capped) {
    float s = 0;
    for (float x : p) s += x;
    if (s > 0) {
      for (float& x : p) x /= s;
    }
  }

  // Out-strength: all outgoing edges, plus incoming edges walked backwards.
  // Computed when a node first passes rank on.
  std::vector<float> out_strength(n, -1.0f);
  const auto strength_of = [&](std::size_t i) {
    if (out_strength[i] < 0) {
      float w = 0;
      for (const auto e : g.edges(nodes[i], Direction::outgoing)) w += strength(e.weight);
      for (const auto e : g.edges(nodes[i], Direction::incoming)) {
        if (walks_backwards(e.weight.kind)) w += strength(e.weight);
      }
      out_strength[i] = w;
    }
    return out_strength[i];
  };

  std::vector<float> r = p;
  std::vector<float> next(n);
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    for (std::size_t i = 0; i < n; ++i) next[i] = (1.0f - d) * p[i];
    for (std::size_t i = 0; i < n; ++i) {
      if (r[i] < kEpsilon) continue;
      const float w = strength_of(i);
      if (w == 0) continue;
      const float share = r[i] * d;
      for (const auto e : g.edges(nodes[i], Direction::outgoing)) {
        next[pos[e.target]] += strength(e.weight) * share / w;
      }
      for (const auto e : g.edges(nodes[i], Direction::incoming)) {
        if (walks_backwards(e.weight.kind)) next[pos[e.source]] += strength(e.weight) * share / w;
      }
    }
    float change = 0;
    for (std::size_t i = 0; i < n; ++i) change += std::fabs(r[i] - next[i]);
    std::swap(r, next);
    if (change < kEpsilon) break;
  }

  std::vector<RankedNode> ranked;
  for (std::size_t i = 0; i < n; ++i) {
    if (r[i] >= kEpsilon && !is_replaced(g.node(nodes[i])->node_type)) ranked.push_back({nodes[i], r[i]});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedNode& a, const RankedNode& b) {
    return a.score > b.score;
  });
  if (label_filter) ranked = restrict_to_seed_labels(engine, std::move(ranked), seeds);
  if (ranked.size() > k) ranked.resize(k);
  return ranked;
}

std::vector<RankedNode> restrict_to_seed_labels(const Memgine& engine, std::vector<RankedNode> ranked,
                                                std::span<const NodeIndex> seeds) {
  if (seeds.empty() || engine.graph.labels.empty()) return ranked;
  // A seed without a label contributes "no label" to the set.
  std::vector<const std::pair<std::string, std::string>*> labels;
  bool unlabelled = false;
  for (NodeIndex s : seeds) {
    const auto* l = engine.node_label(s);
    if (l) {
      labels.push_back(l);
    } else {
      unlabelled = true;
    }
  }
  std::vector<RankedNode> out;
  for (const auto& rn : ranked) {
    const auto* l = engine.node_label(rn.node);
    const bool keep = l ? std::any_of(labels.begin(), labels.end(), [&](const auto* x) { return *x == *l; })
                        : unlabelled;
    if (keep) out.push_back(rn);
  }
  return out;
}

std::vector<RankedNode> Memgine::score_nodes(std::span<const NodeIndex> seeds,
                                             std::optional<std::span<const float>> weights, float damping,
                                             std::size_t k) const {
  return rank_nodes_by_graph(*this, seeds, weights, damping, k, true);
}

std::vector<RankedNode> Memgine::query_facts(std::string_view query, std::size_t k) const {
  const auto seeds = lexical_search_nodes(query, 5);
  if (seeds.empty()) return {};
  return score_nodes(seeds, std::nullopt, 0.5f, k);
}

}  // namespace qel::memgine
