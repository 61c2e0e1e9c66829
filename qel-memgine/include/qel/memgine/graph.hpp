#pragma once
// The memory graph: the nodes and edges of one engine with the indexes kept
// beside them. The Memgine operations (graph maintenance) keep the indexes
// consistent with the graph; code that edits these fields directly must do the
// same. The engine's search state (terms, inverted index, per-node traits)
// follows node edits on its own: the mutable node() hands out an edit handle
// that notes its node when made and when it ends, and the next search looks at
// the noted nodes again.
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/memgine/node.hpp"
#include "qel/memgine/stable_graph.hpp"

namespace qel::memgine {

using Graph = StableGraph<MemoryNode, MemoryEdge>;

struct MemoryGraph {
  Graph graph;
  // Node indices per layer list (identity, semantic, conversation,
  // environment), in insertion order.
  std::array<std::vector<NodeIndex>, 4> layers;
  // The newest conversation_turn or conversation_summary node.
  std::optional<NodeIndex> last_conversation;
  // id -> the newest node that has that id.
  std::unordered_map<std::string, NodeIndex> id_index;
  // subject -> node indices in insertion order.
  std::unordered_map<std::string, std::vector<NodeIndex>> subject_index;
  // Read by the seed-label filter of graph ranking; nothing fills it yet.
  std::unordered_map<NodeIndex, std::pair<std::string, std::string>> labels;

  const MemoryNode* node(NodeIndex n) const { return graph.node(n); }
  Graph::NodeEdit node(NodeIndex n) { return graph.node(n); }
};

// The four layer lists.
inline constexpr std::size_t kIdentityLayer = 0;
inline constexpr std::size_t kFactsLayer = 1;
inline constexpr std::size_t kConversationLayer = 2;
inline constexpr std::size_t kEnvironmentLayer = 3;

}  // namespace qel::memgine
