// Fact ingestion: the only way facts enter the engine.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "debug_text.hpp"
#include "qel/base/log.hpp"
#include "qel/memgine/code_detect.hpp"
#include "qel/memgine/engine.hpp"

namespace qel::memgine {

NodeIndex Memgine::ingest_fact(NewFact fact) {
  QEL_SPAN(span, log::Level::info, "qel_memgine::engine", "memgine.ingest_fact",
           {"_source_type", fact.source_type}, {"authority", fact.authority}, {"ts", fact.ts.to_rfc3339()},
           {"scope", fact.scope}, {"supersedes", debug_optional(fact.supersedes)},
           {"depends_on", debug_list(fact.depends_on)}, {"is_constraint", fact.is_constraint},
           {"fact_id", debug_quote(fact.fact_id)}, {"key", debug_quote(fact.key)});

  // All or nothing (an allocation can fail anywhere): first what only reads,
  // then the entries that can fail, each taken back when a later step fails,
  // then the node; after it nothing can fail.
  const auto count = fact_id_counts.find(fact.fact_id);
  const std::uint64_t seen = (count == fact_id_counts.end() ? 0 : count->second) + 1;
  std::string node_id = seen == 1 ? fact.fact_id : fmt::format("{}-{}", fact.fact_id, seen);

  // The replaced fact is settled before the new node exists, so that neither
  // its id nor its subject can lead back to the new fact itself.
  std::optional<NodeIndex> target;
  if (fact.supersedes) {
    target = find_node_by_id(*fact.supersedes);
    if (!target) {
      // The oldest current fact of that subject (the subject index keeps the
      // facts-list order).
      if (const auto it = graph.subject_index.find(*fact.supersedes); it != graph.subject_index.end()) {
        for (NodeIndex i : it->second) {
          const MemoryNode* node = std::as_const(graph).node(i);
          if (!node || node->node_type != NodeType::fact || layer_list_of(node->layer) != kFactsLayer) continue;
          if (node->id) target = i;
          break;
        }
      }
    }
  }
  // What the replacement invalidates: the replaced fact and its dependants
  // (the new fact, which may depend on it too, is never among them).
  std::vector<std::string> invalidates;
  if (target) {
    const auto invalidate = [&](NodeIndex affected) {
      const MemoryNode* a = std::as_const(graph).node(affected);
      if (a && a->id && *a->id != node_id) invalidates.push_back(*a->id);
    };
    invalidate(*target);
    for (const auto e : graph.graph.edges(*target, Direction::incoming)) {
      if (e.weight.kind == EdgeKind::depends_on) invalidate(e.source);
    }
  }
  std::vector<NodeIndex> deps;
  for (const auto& dep : fact.depends_on) {
    if (const auto d = find_node_by_id(dep)) deps.push_back(*d);
  }

  MemoryNode node;
  node.subject = fact.key;
  node.body = std::move(fact.value);
  node.scope = std::move(fact.scope);
  node.authority = std::move(fact.authority);
  node.id = node_id;
  node.created_at = fact.ts;
  node.kind = fact.is_constraint ? NodeKind::constraint : NodeKind::pattern;
  node.node_type = NodeType::fact;
  node.content_type = detect_code_language(node.body);
  node.layer = 2;

  const auto [count_it, new_count] = fact_id_counts.try_emplace(fact.fact_id, 0);
  std::vector<const std::string*> invalidated;  // the ids this call added
  NodeIndex n;
  try {
    invalidated.reserve(invalidates.size());
    for (const auto& id : invalidates) {
      if (invalidated_ids.insert(id).second) invalidated.push_back(&id);
    }
    if (inference_ && embed_queue.size() == embed_queue.capacity()) {
      embed_queue.reserve(std::max<std::size_t>(16, embed_queue.size() * 2));
    }
    graph.graph.reserve_edges(deps.size() + (target ? 1 : 0));
    // Related to every other current fact of its subject: it joins the
    // subject's group (subject_groups.hpp) rather than holding an edge to each.
    n = add_node(std::move(node), true);
  } catch (...) {
    for (const std::string* id : invalidated) invalidated_ids.erase(*id);
    if (new_count) fact_id_counts.erase(count_it);
    throw;
  }
  count_it->second = seen;
  queue_for_embedding(n);  // room made above
  for (NodeIndex d : deps) add_edge(n, d, EdgeKind::depends_on, 1.0f);
  if (target && graph.graph.contains(*target)) mark_superseded(n, *target);
  return n;
}

}  // namespace qel::memgine
