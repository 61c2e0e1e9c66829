// Fact ingestion: the only way facts enter the engine.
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

  const std::uint64_t seen = ++fact_id_counts[fact.fact_id];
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
  // Related to every other current fact of its subject: it joins the
  // subject's group (subject_groups.hpp) rather than holding an edge to each.
  const NodeIndex n = add_node(std::move(node), true);

  queue_for_embedding(n);

  for (const auto& dep : fact.depends_on) {
    if (const auto d = find_node_by_id(dep)) add_edge(n, *d, EdgeKind::depends_on, 1.0f);
  }

  if (target && *target != n) {
    for (NodeIndex affected : supersede_index(n, *target)) {
      const MemoryNode* a = std::as_const(graph).node(affected);
      if (a && a->id && *a->id != node_id) invalidated_ids.insert(*a->id);
    }
  }
  return n;
}

}  // namespace qel::memgine
