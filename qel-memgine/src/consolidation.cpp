// The consolidation pass: every maintenance step of the engine, in order.
#include "qel/memgine/consolidation.hpp"

#include <optional>
#include <unordered_set>
#include <vector>

#include "qel/base/log.hpp"
#include "qel/memgine/engine.hpp"
#include "span_scope.hpp"

namespace qel::memgine {

json::Value ConsolidationReport::to_value() const {
  json::Array domains;
  domains.reserve(domains_evolved.size());
  for (const std::string& d : domains_evolved) domains.emplace_back(d);
  json::Object o;
  o.emplace("expired_pruned", expired_pruned);
  o.emplace("superseded_gc", superseded_gc);
  o.emplace("stale_embeddings_removed", stale_embeddings_removed);
  o.emplace("nodes_embedded", nodes_embedded);
  o.emplace("domains_evolved", std::move(domains));
  o.emplace("total_nodes", total_nodes);
  o.emplace("total_edges", total_edges);
  o.emplace("embedding_coverage", embedding_coverage);
  o.emplace("trajectory_insights", trajectory_insights);
  o.emplace("model_insights", model_insights);
  o.emplace("turns_compacted", turns_compacted);
  o.emplace("summaries_created", summaries_created);
  o.emplace("conv_facts_extracted", conv_facts_extracted);
  return json::Value(std::move(o));
}

namespace {

// Clears the engine's record of the running pass however the pass ends.
struct PassSpanReset {
  log::SpanRef& span;
  ~PassSpanReset() { span.reset(); }
};

}  // namespace

bool Memgine::consolidation_has_work() const {
  // Steps 5 and 6 change something only with a model or a queue; step 4
  // only with vectors of removed nodes.
  if (inference_ || !embed_queue.empty() || embeddings_dropped != 0) return true;
  for (const auto& entry : embeddings) {
    if (!graph.graph.contains(entry.first)) return true;
  }
  // Steps 1 to 3: nodes that can expire, replaced nodes, a conversation.
  const Graph& g = graph.graph;
  for (std::size_t i = 0; i < g.node_bound(); ++i) {
    const MemoryNode* n = g.node(static_cast<NodeIndex>(i));
    if (n && (n->expires_at || is_replaced(n->node_type) || is_conversation(n->node_type))) return true;
  }
  return false;
}

std::optional<ConsolidationReport> Memgine::consolidate_at_once() {
  std::optional<AtOncePass> pass = plan_consolidation();
  if (!pass) return std::nullopt;
  return apply_consolidation(std::move(*pass));
}

std::optional<Memgine::AtOncePass> Memgine::plan_consolidation() const {
  // Without a model, steps 5 and 6 only drop the embedding queue; with no
  // conversation (under a soft threshold above 0), step 3 finds nothing to
  // compact. Then no step waits, and the pass is done in two parts: first
  // everything that can fail (what to remove, the room for it, the report),
  // then the changes, which cannot.
  if (inference_ || !(config_.soft_threshold > 0)) return std::nullopt;
  const Graph& g = graph.graph;
  AtOncePass pass;
  const Timestamp at = now();
  for (std::size_t i = 0; i < g.node_bound(); ++i) {
    const MemoryNode* n = g.node(static_cast<NodeIndex>(i));
    if (n == nullptr) continue;
    if (is_conversation(n->node_type)) return std::nullopt;
    if (n->expires_at && *n->expires_at <= at) pass.expired.push_back(static_cast<NodeIndex>(i));
  }

  // 1 and 2: the expired nodes, then the replaced ones more than one step
  // behind a current node once the expired ones are gone.
  pass.expired_live = live_set(pass.expired);
  pass.collected = superseded_to_collect(1, &pass.expired_live);
  pass.collected_live = live_set(pass.collected);
  // 4. Vectors whose node was gone before the pass.
  for (const auto& [i, vector] : embeddings) {
    if (!g.contains(i)) pass.stale.push_back(i);
  }
  groups_.reserve_recount();  // for the totals the change leaves

  // The report as the engine will be once both sets are gone with their
  // edges, relations and vectors.
  std::unordered_set<NodeIndex> removed = pass.expired_live;
  removed.insert(pass.collected_live.begin(), pass.collected_live.end());
  std::uint64_t edges_removed = 0;
  std::uint64_t vectors_removed = 0;
  std::uint64_t facts_removed = 0;
  for (NodeIndex r : removed) {
    for (const auto e : g.edges(r, Direction::outgoing)) {
      (void)e;
      ++edges_removed;
    }
    for (const auto e : g.edges(r, Direction::incoming)) {
      if (!removed.contains(e.source)) ++edges_removed;
    }
    vectors_removed += embeddings.contains(r) ? 1 : 0;
    facts_removed += counts_as_fact(r, *graph.node(r)) ? 1 : 0;
  }
  ConsolidationReport& report = pass.report;
  report.expired_pruned = pass.expired_live.size();
  report.superseded_gc = pass.collected_live.size();
  report.stale_embeddings_removed = pass.stale.size() + embeddings_dropped + vectors_removed;
  report.total_nodes = g.node_count() - removed.size();
  report.total_edges = g.edge_count() - edges_removed + groups_.pair_count_without(removed);
  const std::size_t facts = fact_count() - facts_removed;
  report.embedding_coverage = static_cast<double>(embeddings.size() - pass.stale.size() - vectors_removed) /
                              static_cast<double>(facts == 0 ? 1 : facts);
  return pass;
}

ConsolidationReport Memgine::apply_consolidation(AtOncePass&& pass) {
  pass_span_ = log::new_span(log::Level::info, "qel_memgine::engine", "memgine.consolidate");
  const PassSpanReset reset{pass_span_};
  detail::SpanScope scope(pass_span_);
  // From here on nothing can fail.
  erase_nodes(pass.expired, pass.expired_live);
  erase_nodes(pass.collected, pass.collected_live);
  for (NodeIndex i : pass.stale) embeddings.erase(i);
  embeddings_dropped = 0;
  embed_queue.clear();  // step 5 without a model
  return std::move(pass.report);
}

rt::awaitable<ConsolidationReport> Memgine::consolidate() {
  if (std::optional<ConsolidationReport> done = consolidate_at_once()) co_return std::move(*done);
  ConsolidationReport report;
  pass_span_ = log::new_span(log::Level::info, "qel_memgine::engine", "memgine.consolidate");
  const PassSpanReset reset{pass_span_};
  detail::SpanScope scope(pass_span_);

  // 1. Expiry, against one reading of the clock.
  const std::size_t before = graph.graph.node_count();
  prune_expired(now());
  report.expired_pruned = before - graph.graph.node_count();

  // 2. Replaced nodes more than one step behind a current one.
  report.superseded_gc = gc_superseded(1);

  // 3. The conversation layer.
  auto compact = compact_conversation();
  const CompactionStats compaction = co_await detail::await_outside(scope, std::move(compact));
  report.turns_compacted = compaction.turns_summarized;
  report.summaries_created = compaction.summaries_created;
  report.conv_facts_extracted = compaction.facts_extracted;

  // 4. Vectors whose node is gone. Removals take a node's vector with them
  // (so a node that reuses the slot never inherits it) and count it in
  // `embeddings_dropped`; entries left behind by direct edits of the graph
  // are swept here.
  std::vector<NodeIndex> stale;
  for (const auto& [i, vector] : embeddings) {
    if (!graph.graph.contains(i)) stale.push_back(i);
  }
  for (NodeIndex i : stale) embeddings.erase(i);
  report.stale_embeddings_removed = stale.size() + embeddings_dropped;
  embeddings_dropped = 0;

  // 5. The embedding queue.
  auto embed = embed_pending();
  report.nodes_embedded = co_await detail::await_outside(scope, std::move(embed));

  // 6. Domains whose skills fail too often.
  std::vector<std::string> weak = domains_needing_evolution(config_.evolution_threshold);
  for (std::string& domain : weak) {
    auto evolve = evolve_skills(std::vector<TraceEvent>{}, domain);
    const std::vector<DistilledSkill> evolved = co_await detail::await_outside(scope, std::move(evolve));
    if (!evolved.empty()) report.domains_evolved.push_back(std::move(domain));
  }

  // 7. Totals.
  report.total_nodes = graph.graph.node_count();
  report.total_edges = edge_count();
  report.embedding_coverage = embedding_coverage();
  co_return report;
}

}  // namespace qel::memgine
