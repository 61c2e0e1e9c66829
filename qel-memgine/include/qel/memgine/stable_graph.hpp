#pragma once
// A directed graph whose node indices stay valid across removals.
//
// Removing a node or an edge leaves a vacant slot; the next insertion takes the
// most recently vacated slot (last in, first out) before it grows the storage,
// so indices are reused. `clear` forgets the vacant slots too: indices start
// again at 0.
//
// Each node heads two singly linked lists of edges, outgoing and incoming, and
// a new edge is put at the front of both: walking a node's edges gives them
// newest first. Parallel edges and self-loops are allowed.
//
// The graph notes which nodes may have changed: each index added, removed or
// edited is kept, once, until take_touched hands it on. Derived data (a search
// index) follows the nodes by way of it. Edits go through a NodeEdit handle
// (the mutable node()), which notes its node when it is made and again when it
// ends, so an edit made while a handle lives is noted whenever derived data
// was last brought up to date: no edit can slip past the notes.
//
// Not thread-safe; the owner serializes access.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qel::memgine {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;

enum class Direction : std::uint8_t { outgoing = 0, incoming = 1 };

template <class N, class E>
class StableGraph {
 public:
  static constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();

  StableGraph() = default;
  // A copy keeps the room for the notes that noting relies on.
  StableGraph(const StableGraph& o)
      : nodes_(o.nodes_),
        degree_(o.degree_),
        edges_(o.edges_),
        touched_(o.touched_),
        free_node_(o.free_node_),
        free_edge_(o.free_edge_),
        node_count_(o.node_count_),
        edge_count_(o.edge_count_) {
    touched_.reserve(nodes_.size() + 1);
  }
  StableGraph& operator=(const StableGraph& o) {
    if (this != &o) *this = StableGraph(o);
    return *this;
  }
  StableGraph(StableGraph&&) noexcept = default;
  StableGraph& operator=(StableGraph&&) noexcept = default;

  // One edge as seen from a walk: its index, both ends and its weight.
  struct EdgeRef {
    EdgeIndex index;
    NodeIndex source;
    NodeIndex target;
    const E& weight;
  };

  // Walks one edge list of a node, newest edge first.
  class EdgeIterator {
   public:
    EdgeIterator(const StableGraph* g, EdgeIndex e, Direction d) : g_(g), e_(e), d_(d) {}
    EdgeRef operator*() const {
      const auto& s = g_->edges_[e_];
      return EdgeRef{e_, s.node[0], s.node[1], *s.weight};
    }
    EdgeIterator& operator++() {
      e_ = g_->edges_[e_].next[static_cast<int>(d_)];
      return *this;
    }
    bool operator==(const EdgeIterator& o) const { return e_ == o.e_; }

   private:
    const StableGraph* g_;
    EdgeIndex e_;
    Direction d_;
  };

  class EdgeRange {
   public:
    EdgeRange(const StableGraph* g, EdgeIndex first, Direction d) : g_(g), first_(first), d_(d) {}
    EdgeIterator begin() const { return EdgeIterator(g_, first_, d_); }
    EdgeIterator end() const { return EdgeIterator(g_, kEnd, d_); }

   private:
    const StableGraph* g_;
    EdgeIndex first_;
    Direction d_;
  };

  std::size_t node_count() const { return node_count_; }
  std::size_t edge_count() const { return edge_count_; }
  // One past the highest node index ever handed out since the last clear.
  std::size_t node_bound() const { return nodes_.size(); }
  std::size_t edge_bound() const { return edges_.size(); }

  bool contains(NodeIndex n) const { return n < nodes_.size() && nodes_[n].weight.has_value(); }
  // Whether any edge leaves or enters the node (false for a vacant index),
  // read from a compact array rather than the node's own slot: walks over
  // many nodes without edges stay in cache.
  bool has_edges(NodeIndex n) const { return n < degree_.size() && degree_[n] != 0; }
  bool contains_edge(EdgeIndex e) const { return e < edges_.size() && edges_[e].weight.has_value(); }

  // The one way to change a node's weight: dereference it like a pointer
  // (empty for a vacant or out-of-range index). Keep it no longer than the
  // edit: it must not outlive the graph or a clear(). Move-only.
  class NodeEdit {
   public:
    NodeEdit() = default;
    NodeEdit(NodeEdit&& o) noexcept
        : g_(std::exchange(o.g_, nullptr)), n_(o.n_), p_(std::exchange(o.p_, nullptr)) {}
    NodeEdit& operator=(NodeEdit&& o) noexcept {
      if (this != &o) {
        end();
        g_ = std::exchange(o.g_, nullptr);
        n_ = o.n_;
        p_ = std::exchange(o.p_, nullptr);
      }
      return *this;
    }
    NodeEdit(const NodeEdit&) = delete;
    NodeEdit& operator=(const NodeEdit&) = delete;
    ~NodeEdit() { end(); }

    explicit operator bool() const noexcept { return p_ != nullptr; }
    N* operator->() const noexcept { return p_; }
    N& operator*() const noexcept { return *p_; }
    friend bool operator==(const NodeEdit& e, std::nullptr_t) noexcept { return e.p_ == nullptr; }

   private:
    friend class StableGraph;
    NodeEdit(StableGraph* g, NodeIndex n, N* p) : g_(g), n_(n), p_(p) {}
    // Notes the node again: edits made after the last take_touched are seen.
    void end() noexcept {
      if (p_ != nullptr && g_->contains(n_)) g_->note_touched(n_);
      g_ = nullptr;
      p_ = nullptr;
    }
    StableGraph* g_ = nullptr;
    NodeIndex n_ = 0;
    N* p_ = nullptr;
  };

  // nullptr for a vacant or out-of-range index.
  const N* node(NodeIndex n) const { return contains(n) ? &*nodes_[n].weight : nullptr; }
  // Notes the node as touched, now and when the handle ends.
  NodeEdit node(NodeIndex n) {
    if (!contains(n)) return NodeEdit();
    note_touched(n);
    return NodeEdit(this, n, &*nodes_[n].weight);
  }

  // Calls f(n) for each index noted since the last call (in no set order)
  // and forgets it; f must not touch nodes. When f throws, the index it
  // failed on and those not yet handed on stay noted. Const: the notes are
  // bookkeeping, not graph state.
  template <class F>
  void take_touched(F&& f) const {
    while (!touched_.empty()) {
      const NodeIndex n = touched_.back();
      f(n);
      touched_.pop_back();
      if (n < nodes_.size()) nodes_[n].touched = false;
    }
  }
  bool has_touched() const { return !touched_.empty(); }
  const E* edge(EdgeIndex e) const { return contains_edge(e) ? &*edges_[e].weight : nullptr; }
  E* edge(EdgeIndex e) { return contains_edge(e) ? &*edges_[e].weight : nullptr; }
  // (source, target) of a live edge.
  std::pair<NodeIndex, NodeIndex> endpoints(EdgeIndex e) const {
    assert(contains_edge(e));
    return {edges_[e].node[0], edges_[e].node[1]};
  }

  NodeIndex add_node(N weight) {
    if (free_node_ != kEnd) {
      const NodeIndex n = free_node_;
      auto& slot = nodes_[n];
      free_node_ = slot.next_free;
      slot.weight.emplace(std::move(weight));
      slot.next[0] = slot.next[1] = kEnd;
      degree_[n] = 0;
      ++node_count_;
      note_touched(n);
      return n;
    }
    assert(nodes_.size() < kEnd);
    // Room for every slot in the notes first, so that noting never allocates.
    if (touched_.capacity() < nodes_.size() + 1) touched_.reserve(std::max(nodes_.size() + 1, touched_.capacity() * 2));
    if (degree_.capacity() < nodes_.size() + 1) degree_.reserve(std::max(nodes_.size() + 1, degree_.capacity() * 2));
    nodes_.push_back(NodeSlot{std::move(weight), {kEnd, kEnd}, kEnd});
    degree_.push_back(0);  // room reserved above
    ++node_count_;
    const auto n = static_cast<NodeIndex>(nodes_.size() - 1);
    note_touched(n);
    return n;
  }

  // The index the next add_node will hand out.
  NodeIndex next_index() const { return free_node_ != kEnd ? free_node_ : static_cast<NodeIndex>(nodes_.size()); }

  // Room for `count` more edges: until then add_edge cannot fail.
  void reserve_edges(std::size_t count) {
    if (edges_.capacity() < edges_.size() + count) {
      edges_.reserve(std::max(edges_.size() + count, edges_.capacity() * 2));
    }
  }

  // Takes back the node add_node just handed out as `n`, when the node bound
  // was `bound` before: the graph is as it was before that add (its edges
  // go too). For a caller undoing a change that failed.
  void unadd_node(NodeIndex n, std::size_t bound) noexcept {
    remove_node(n);
    if (nodes_.size() > bound && n + 1 == nodes_.size()) {
      // A new slot: drop it rather than keep it vacant.
      assert(free_node_ == n);
      free_node_ = nodes_[n].next_free;
      if (nodes_[n].touched) std::erase(touched_, n);
      nodes_.pop_back();
      degree_.pop_back();
    }
  }

  // Removes the node and every edge that touches it; empty for a vacant index.
  std::optional<N> remove_node(NodeIndex n) {
    if (!contains(n)) return std::nullopt;
    for (int d = 0; d < 2; ++d) {
      while (nodes_[n].next[d] != kEnd) remove_edge(nodes_[n].next[d]);
    }
    auto& slot = nodes_[n];
    std::optional<N> out = std::move(slot.weight);
    slot.weight.reset();
    slot.next_free = free_node_;
    free_node_ = n;
    --node_count_;
    note_touched(n);
    return out;
  }

  // Both ends must be live nodes (our invariant; callers check input first).
  EdgeIndex add_edge(NodeIndex a, NodeIndex b, E weight) {
    assert(contains(a) && contains(b));
    EdgeIndex e;
    if (free_edge_ != kEnd) {
      e = free_edge_;
      free_edge_ = edges_[e].next[0];
      edges_[e].weight.emplace(std::move(weight));
    } else {
      assert(edges_.size() < kEnd);
      edges_.push_back(EdgeSlot{std::move(weight), {kEnd, kEnd}, {a, b}});
      e = static_cast<EdgeIndex>(edges_.size() - 1);
    }
    auto& s = edges_[e];
    s.node[0] = a;
    s.node[1] = b;
    s.next[0] = nodes_[a].next[0];
    s.next[1] = nodes_[b].next[1];
    nodes_[a].next[0] = e;
    nodes_[b].next[1] = e;
    ++degree_[a];
    ++degree_[b];
    ++edge_count_;
    return e;
  }

  std::optional<E> remove_edge(EdgeIndex e) {
    if (!contains_edge(e)) return std::nullopt;
    auto& s = edges_[e];
    unlink(s.node[0], e, 0);
    unlink(s.node[1], e, 1);
    --degree_[s.node[0]];
    --degree_[s.node[1]];
    std::optional<E> out = std::move(s.weight);
    s.weight.reset();
    s.next[0] = free_edge_;
    s.next[1] = kEnd;
    free_edge_ = e;
    --edge_count_;
    return out;
  }

  // The edges leaving (outgoing) or entering (incoming) a node, newest first;
  // empty for a vacant index.
  EdgeRange edges(NodeIndex n, Direction d) const {
    return EdgeRange(this, contains(n) ? nodes_[n].next[static_cast<int>(d)] : kEnd, d);
  }

  // Live node indices in ascending order.
  std::vector<NodeIndex> node_indices() const {
    std::vector<NodeIndex> out;
    out.reserve(node_count_);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].weight) out.push_back(static_cast<NodeIndex>(i));
    }
    return out;
  }

  // Live edge indices in ascending order.
  std::vector<EdgeIndex> edge_indices() const {
    std::vector<EdgeIndex> out;
    out.reserve(edge_count_);
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      if (edges_[i].weight) out.push_back(static_cast<EdgeIndex>(i));
    }
    return out;
  }

  void clear() {
    nodes_.clear();
    degree_.clear();
    touched_.clear();
    edges_.clear();
    free_node_ = free_edge_ = kEnd;
    node_count_ = edge_count_ = 0;
  }

 private:
  struct NodeSlot {
    std::optional<N> weight;
    EdgeIndex next[2];    // first outgoing, first incoming edge
    NodeIndex next_free;  // vacant slots: the next vacant slot
    mutable bool touched = false;  // listed in touched_
  };

  // touched_ has room for every slot (see add_node), so this allocates only
  // in a copy of a graph.
  void note_touched(NodeIndex n) {
    if (nodes_[n].touched) return;
    touched_.push_back(n);
    nodes_[n].touched = true;
  }
  struct EdgeSlot {
    std::optional<E> weight;
    EdgeIndex next[2];  // next outgoing edge of the source, next incoming edge of the target
    NodeIndex node[2];  // source, target
  };

  // Takes edge e out of list d of node n.
  void unlink(NodeIndex n, EdgeIndex e, int d) {
    EdgeIndex* link = &nodes_[n].next[d];
    while (*link != kEnd) {
      if (*link == e) {
        *link = edges_[e].next[d];
        return;
      }
      link = &edges_[*link].next[d];
    }
    assert(false && "edge missing from its node's list");
  }

  std::vector<NodeSlot> nodes_;
  std::vector<std::uint32_t> degree_;  // by node: edges leaving or entering it
  std::vector<EdgeSlot> edges_;
  mutable std::vector<NodeIndex> touched_;
  NodeIndex free_node_ = kEnd;
  EdgeIndex free_edge_ = kEnd;
  std::size_t node_count_ = 0;
  std::size_t edge_count_ = 0;
};

}  // namespace qel::memgine
