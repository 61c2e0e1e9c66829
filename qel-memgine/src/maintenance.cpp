// Graph maintenance: adding, finding, relinking and removing nodes while the
// id index, subject index, layer lists and conversation chain stay consistent.
#include <cassert>
#include <unordered_set>
#include <algorithm>
#include <new>
#include <tuple>
#include <utility>

#include "node_text.hpp"
#include "qel/memgine/engine.hpp"

namespace qel::memgine {

void Memgine::add_edge(NodeIndex from, NodeIndex to, EdgeKind kind, float weight) {
  graph.graph.add_edge(from, to, MemoryEdge{now(), weight, kind});
}

namespace {

template <class V>
void room_for_one(V& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(4, v.size() * 2));
}

}  // namespace

NodeIndex Memgine::add_node(MemoryNode node, bool links_back, Added* added) {
  const bool conversation = is_conversation(node.node_type);
  const std::size_t list = layer_list_of(node.layer);
  // A fact of the facts list (the index it takes is never an unlisted one).
  const bool fact = node.node_type == NodeType::fact && list == kFactsLayer;
  const NodeIndex index = graph.graph.next_index();
  const std::size_t bound = graph.graph.node_bound();
  const bool has_id = node.id.has_value();
  // All or nothing: room and entries first, each taken back when a later one
  // fails; from the graph insertion on nothing can fail.
  room_for_one(graph.layers[list]);
  const auto [subject_it, new_subject] = graph.subject_index.try_emplace(node.subject);
  std::unordered_map<std::string, NodeIndex>::iterator id_it;
  bool new_id = false;
  bool joined = false;
  try {
    room_for_one(subject_it->second);
    if (node.id) std::tie(id_it, new_id) = graph.id_index.try_emplace(*node.id, index);
    if (conversation) graph.graph.reserve_edges(1);
    if (fact) {
      groups_.join(index, node.subject, links_back);
      joined = true;
    }
    graph.graph.add_node(std::move(node));
  } catch (...) {
    if (joined) groups_.unjoin(index);
    if (new_id) graph.id_index.erase(id_it);
    if (new_subject) graph.subject_index.erase(subject_it);
    throw;
  }
  if (added != nullptr) {
    *added = Added{index, bound, list, has_id ? id_it->second : NodeIndex{0}, new_id, new_subject, fact};
  }
  if (has_id) id_it->second = index;  // a newer node of the same id takes the entry
  subject_it->second.push_back(index);
  graph.layers[list].push_back(index);
  unlisted_.erase(index);  // a reused slot
  if (fact) ++listed_facts_;
  if (conversation) {
    if (graph.last_conversation && graph.graph.contains(*graph.last_conversation)) {
      add_edge(*graph.last_conversation, index, EdgeKind::follows, 1.0f);
    }
    graph.last_conversation = index;
  }
  // The search text is worked out now, one node at a time, rather than for
  // every node at once by the first search after a large fill. It is a
  // cache: when memory runs out here, the next search works it out.
  try {
    refresh_texts();
  } catch (const std::bad_alloc&) {
  }
  return index;
}

void Memgine::take_back(const Added& a) noexcept {
  const MemoryNode* node = std::as_const(graph).node(a.index);
  assert(node != nullptr && !is_conversation(node->node_type));
  if (node->id) {
    const auto it = graph.id_index.find(*node->id);
    if (a.new_id) {
      graph.id_index.erase(it);
    } else {
      it->second = a.previous_id;
    }
  }
  const auto subject = graph.subject_index.find(node->subject);
  subject->second.pop_back();
  if (a.new_subject) graph.subject_index.erase(subject);
  graph.layers[a.list].pop_back();
  if (a.fact) {
    --listed_facts_;
    groups_.unjoin(a.index);
  }
  graph.graph.unadd_node(a.index, a.bound);
  // The search cache saw the node: the next search looks at every node again,
  // and nothing past the graph's bound counts.
  TextCache& cache = *text_cache_;
  for (std::size_t i = graph.graph.node_bound(); i < cache.live.size(); ++i) cache.live[i] = 0;
  for (std::size_t i = graph.graph.node_bound(); i < cache.traits.size(); ++i) cache.traits[i] = 0;
  cache.refresh_all = true;
}

std::optional<NodeIndex> Memgine::find_node_by_id(std::string_view id) const {
  const auto it = graph.id_index.find(std::string(id));
  if (it == graph.id_index.end() || !graph.graph.contains(it->second)) return std::nullopt;
  return it->second;
}

std::unordered_set<NodeIndex> Memgine::supersede_index(NodeIndex new_node, NodeIndex old_node) {
  std::unordered_set<NodeIndex> touched;
  if (new_node == old_node || !graph.graph.contains(new_node) || !graph.graph.contains(old_node)) return touched;
  touched.insert(old_node);
  // Dependants: sources of edges into the old node that depend on it.
  for (const auto e : graph.graph.edges(old_node, Direction::incoming)) {
    if (e.weight.kind == EdgeKind::depends_on) touched.insert(e.source);
  }
  graph.graph.reserve_edges(1);
  mark_superseded(new_node, old_node);
  return touched;
}

void Memgine::mark_superseded(NodeIndex new_node, NodeIndex old_node) noexcept {
  auto old = graph.node(old_node);
  if (counts_as_fact(old_node, *old)) --listed_facts_;
  old->node_type = NodeType::superseded_fact;
  groups_.leave(old_node);
  add_edge(new_node, old_node, EdgeKind::supersedes, 1.0f);
}

std::unordered_set<NodeIndex> Memgine::supersede_node(NodeIndex new_node, std::string_view old_id) {
  const auto it = graph.id_index.find(std::string(old_id));
  if (it == graph.id_index.end()) return {};
  // A node never replaces itself.
  if (it->second == new_node) return {};
  return supersede_index(new_node, it->second);
}

void Memgine::unindex_node(NodeIndex index, std::string_view subject, std::uint8_t layer,
                           const std::optional<std::string>& id) {
  if (id) {
    // Only when the entry names this node: a newer node of the same id keeps it.
    const auto it = graph.id_index.find(*id);
    if (it != graph.id_index.end() && it->second == index) graph.id_index.erase(it);
  }
  if (const auto it = graph.subject_index.find(std::string(subject)); it != graph.subject_index.end()) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), index), list.end());
    if (list.empty()) graph.subject_index.erase(it);
  }
  // The node leaves its list only when the list named is its own.
  if (const MemoryNode* node = std::as_const(graph).node(index); node && layer_list_of(node->layer) == layer_list_of(layer)) {
    if (counts_as_fact(index, *node)) --listed_facts_;
    unlisted_.insert(index);
    groups_.leave(index);
  }
  auto& layer_list = graph.layers[layer_list_of(layer)];
  layer_list.erase(std::remove(layer_list.begin(), layer_list.end(), index), layer_list.end());
}

void Memgine::erase_node(NodeIndex index) { erase_nodes(std::span<const NodeIndex>(&index, 1)); }

void Memgine::erase_nodes(std::span<const NodeIndex> nodes) { erase_nodes(nodes, live_set(nodes)); }

std::unordered_set<NodeIndex> Memgine::live_set(std::span<const NodeIndex> nodes) const {
  std::unordered_set<NodeIndex> live;
  for (NodeIndex index : nodes) {
    if (graph.graph.contains(index)) live.insert(index);
  }
  return live;
}

void Memgine::erase_nodes(std::span<const NodeIndex> nodes, const std::unordered_set<NodeIndex>& removed) noexcept {
  // Nothing below allocates: lookups by the node's own strings, erasures,
  // vacant slots noted in room the graph keeps.
  for (NodeIndex index : nodes) {
    const MemoryNode* node = std::as_const(graph).node(index);
    if (!node) continue;
    if (counts_as_fact(index, *node)) --listed_facts_;
    unlisted_.erase(index);
    if (node->id) {
      // Only when the entry names this node: a newer node of the same id keeps it.
      const auto it = graph.id_index.find(*node->id);
      if (it != graph.id_index.end() && it->second == index) graph.id_index.erase(it);
    }
    if (const auto it = graph.subject_index.find(node->subject); it != graph.subject_index.end()) {
      auto& list = it->second;
      list.erase(std::remove(list.begin(), list.end(), index), list.end());
      if (list.empty()) graph.subject_index.erase(it);
    }
    // The slot will be reused: what is said about this index must not carry
    // over to the next node that takes it.
    surfaced_nodes.erase(index);
    // Its vector leaves with it; consolidation counts the vector among the
    // stale ones it reports.
    if (embeddings.erase(index) > 0) ++embeddings_dropped;
    if (graph.last_conversation == index) graph.last_conversation.reset();
    graph.graph.remove_node(index);
  }
  if (removed.empty()) return;
  groups_.erase(nodes);
  // Lists that hold indices are swept once for the batch: sweeping them per
  // node made bulk removal quadratic.
  const auto was_removed = [&](NodeIndex i) { return removed.contains(i); };
  for (auto& layer : graph.layers) std::erase_if(layer, was_removed);
  std::erase_if(embed_queue, was_removed);
  for (auto& p : pending_summaries) std::erase_if(p.node_ids, was_removed);
}

void Memgine::remove_nodes(const std::vector<NodeIndex>& nodes) {
  erase_nodes(nodes);

  // Relink the conversation chain in time order.
  std::vector<NodeIndex> chain;
  for (NodeIndex i : graph.graph.node_indices()) {
    if (is_conversation(std::as_const(graph).node(i)->node_type)) chain.push_back(i);
  }
  std::stable_sort(chain.begin(), chain.end(),
                   [&](NodeIndex a, NodeIndex b) { return std::as_const(graph).node(a)->created_at < std::as_const(graph).node(b)->created_at; });
  for (EdgeIndex e : graph.graph.edge_indices()) {
    if (graph.graph.edge(e)->kind == EdgeKind::follows) graph.graph.remove_edge(e);
  }
  for (std::size_t k = 1; k < chain.size(); ++k) add_edge(chain[k - 1], chain[k], EdgeKind::follows, 1.0f);
  graph.last_conversation = chain.empty() ? std::nullopt : std::optional<NodeIndex>(chain.back());
}

std::vector<NodeEntry> Memgine::current_facts() const {
  std::vector<NodeEntry> out;
  for (NodeIndex i : graph.layers[kFactsLayer]) {
    const MemoryNode* node = graph.node(i);
    if (node && node->node_type == NodeType::fact) out.emplace_back(i, node);
  }
  return out;
}

std::vector<NodeEntry> Memgine::layer_nodes(std::uint8_t layer) const {
  std::vector<NodeEntry> out;
  for (NodeIndex i : graph.layers[layer_list_of(layer)]) {
    if (const MemoryNode* node = graph.node(i)) out.emplace_back(i, node);
  }
  return out;
}

namespace {

// The node that replaced `current`: the first source among its incoming edges
// (newest first) that has a supersedes edge to it.
std::optional<NodeIndex> successor_of(const Graph& g, NodeIndex current) {
  for (const auto in : g.edges(current, Direction::incoming)) {
    for (const auto out : g.edges(in.source, Direction::outgoing)) {
      if (out.target == current && out.weight.kind == EdgeKind::supersedes) return in.source;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<NodeIndex> Memgine::superseded_to_collect(std::size_t max_hops,
                                                      const std::unordered_set<NodeIndex>* gone) const {
  const auto is_gone = [&](NodeIndex i) { return gone != nullptr && gone->contains(i); };
  // successor_of in the graph without the gone nodes (whose edges go with them).
  const auto successor = [&](NodeIndex current) -> std::optional<NodeIndex> {
    for (const auto in : graph.graph.edges(current, Direction::incoming)) {
      if (is_gone(in.source)) continue;
      for (const auto out : graph.graph.edges(in.source, Direction::outgoing)) {
        if (out.target == current && out.weight.kind == EdgeKind::supersedes) return in.source;
      }
    }
    return std::nullopt;
  };
  std::vector<NodeIndex> doomed;
  for (NodeIndex c : graph.graph.node_indices()) {
    if (is_gone(c) || !is_replaced(graph.node(c)->node_type)) continue;
    NodeIndex current = c;
    std::size_t hops = 0;
    bool remove = false;
    for (;;) {
      const auto next = gone == nullptr ? successor_of(graph.graph, current) : successor(current);
      if (!next) {
        remove = true;
        break;
      }
      ++hops;
      if (!is_replaced(graph.node(*next)->node_type)) {
        remove = hops > max_hops;
        break;
      }
      if (hops > max_hops) {
        remove = true;
        break;
      }
      current = *next;
    }
    if (remove) doomed.push_back(c);
  }
  add_left_triggers(doomed, gone);
  return doomed;
}

void Memgine::add_left_triggers(std::vector<NodeIndex>& doomed, const std::unordered_set<NodeIndex>* gone) const {
  // Every skill stores a trigger fact of its own; a replaced skill that goes
  // would leave it behind for ever (one more fact, and one more line in
  // contexts, per replacement). It goes with the skill unless something that
  // stays still points at it: another skill's triggers edge or any other edge.
  // A fact merely of the same subject keeps nothing: that relation is one of
  // subjects, not a use of the trigger.
  if (doomed.empty()) return;
  std::unordered_set<NodeIndex> leaving(doomed.begin(), doomed.end());
  const auto stays = [&](NodeIndex i) { return !leaving.contains(i) && (gone == nullptr || !gone->contains(i)); };
  const std::size_t replaced = doomed.size();
  for (std::size_t k = 0; k < replaced; ++k) {
    for (const auto e : graph.graph.edges(doomed[k], Direction::outgoing)) {
      const NodeIndex t = e.target;
      if (e.weight.kind != EdgeKind::triggers || !stays(t) || graph.node(t)->node_type != NodeType::fact) continue;
      bool held = false;
      for (const auto in : graph.graph.edges(t, Direction::incoming)) {
        if (stays(in.source)) {
          held = true;
          break;
        }
      }
      if (!held) {
        doomed.push_back(t);
        leaving.insert(t);
      }
    }
  }
  if (doomed.size() > replaced) std::sort(doomed.begin(), doomed.end());
}

std::size_t Memgine::gc_superseded(std::size_t max_hops) {
  const std::vector<NodeIndex> doomed = superseded_to_collect(max_hops, nullptr);
  erase_nodes(doomed);
  return doomed.size();
}

void Memgine::prune_expired(Timestamp at) {
  std::vector<NodeIndex> doomed;
  for (NodeIndex i : graph.graph.node_indices()) {
    const auto& expires = std::as_const(graph).node(i)->expires_at;
    if (expires && *expires <= at) doomed.push_back(i);
  }
  erase_nodes(doomed);
}

const std::pair<std::string, std::string>* Memgine::node_label(NodeIndex index) const {
  const auto it = graph.labels.find(index);
  return it == graph.labels.end() ? nullptr : &it->second;
}

}  // namespace qel::memgine

