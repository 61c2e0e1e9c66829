#pragma once
// Helpers shared by the memory engine tests.
#include <memory>
#include <string>

#include "qel/base/time.hpp"
#include "qel/memgine/engine.hpp"

namespace qel::memgine::testing {

inline Timestamp at(std::int64_t seconds) { return Timestamp::from_unix(1'767'225'600 + seconds); }

// An engine whose own clock stands still at at(0) unless the test moves it.
struct Fixture {
  std::shared_ptr<time::ManualClock> clock = std::make_shared<time::ManualClock>(at(0));
  Memgine engine;
  Fixture() { engine.set_clock(clock); }

  NodeIndex fact(std::string id, std::string key, std::string value, std::int64_t second = 0,
                 std::optional<std::string> supersedes = std::nullopt, std::vector<std::string> depends_on = {},
                 bool constraint = false, std::string authority = "peer") {
    NewFact f;
    f.fact_id = std::move(id);
    f.key = std::move(key);
    f.value = std::move(value);
    f.source_type = "user";
    f.authority = std::move(authority);
    f.ts = at(second);
    f.supersedes = std::move(supersedes);
    f.depends_on = std::move(depends_on);
    f.is_constraint = constraint;
    return engine.ingest_fact(std::move(f));
  }

  NodeIndex node(NodeType type, std::uint8_t layer, std::string subject, std::string body, std::int64_t second,
                 std::optional<std::string> id = std::nullopt) {
    MemoryNode n;
    n.node_type = type;
    n.layer = layer;
    n.subject = std::move(subject);
    n.body = std::move(body);
    n.created_at = at(second);
    n.id = std::move(id);
    n.authority = "peer";
    return engine.add_node(std::move(n));
  }

  const MemoryNode& get(NodeIndex i) const { return *engine.graph.node(i); }
};

// The facts a node is related to as the newer end (the related_to edges its
// ingestion made), the newest first.
inline std::vector<NodeIndex> related_from(const Memgine& m, NodeIndex n) {
  std::vector<NodeIndex> v;
  m.subject_groups().for_each_pair([&](NodeIndex newer, NodeIndex older) {
    if (newer == n) v.insert(v.begin(), older);
  });
  return v;
}

// The edges leaving a node as (target, kind), newest first, then its
// related_to relations.
inline std::vector<std::pair<NodeIndex, EdgeKind>> out_edges(const Memgine& m, NodeIndex n) {
  std::vector<std::pair<NodeIndex, EdgeKind>> v;
  for (const auto e : m.graph.graph.edges(n, Direction::outgoing)) v.emplace_back(e.target, e.weight.kind);
  for (NodeIndex older : related_from(m, n)) v.emplace_back(older, EdgeKind::related_to);
  return v;
}

}  // namespace qel::memgine::testing
