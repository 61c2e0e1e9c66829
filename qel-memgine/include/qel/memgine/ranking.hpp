#pragma once
// Graph ranking: a personalised PageRank from seed nodes over the memory
// graph, so that nodes linked to good matches rise with them.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "qel/memgine/node.hpp"
#include "qel/memgine/stable_graph.hpp"

namespace qel::memgine {

class Memgine;

struct RankedNode {
  NodeIndex node;
  float score;
  friend bool operator==(const RankedNode&, const RankedNode&) = default;
};

// Ranking factor per EdgeKind value; an edge passes factor x its own weight.
inline constexpr std::array<float, 9> kEdgeKindWeights{0.3f, 0.8f, 0.6f, 0.9f, 0.5f, 0.85f, 0.9f, 0.4f, 0.85f};
// Kinds also walked from target to source (with the same factor).
constexpr bool walks_backwards(EdgeKind k) {
  const auto v = static_cast<unsigned>(k);
  return v == 1 || v == 2 || v == 3 || v == 5 || v == 6 || v == 7;
}

// At most k nodes best first (stable among equal scores: node index order).
// Weights default to 1.0 per seed; seeds naming no node are skipped. Replaced
// nodes take part in the walk but are never returned. Reads the engine only.
std::vector<RankedNode> rank_nodes_by_graph(const Memgine& engine, std::span<const NodeIndex> seeds,
                                            std::optional<std::span<const float>> weights, float damping,
                                            std::size_t k, bool label_filter);

// Keeps the ranked nodes whose label is among the seeds' labels; unchanged
// when there are no seeds or the label map is empty.
std::vector<RankedNode> restrict_to_seed_labels(const Memgine& engine, std::vector<RankedNode> ranked,
                                                std::span<const NodeIndex> seeds);

}  // namespace qel::memgine
