/*
 * Turns a consolidation report into JSON at two levels of detail: event_data gives the shorter
 * object, and to_value starts from that same object and adds the coverage, insight and
 * conversation figures.
 */
#include "qel/engine/memory_engine.hpp"

namespace qel::engine {

namespace {

// Keeps the list's order and duplicates; an empty list becomes an empty array, not null.
json::Value names(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const std::string& name : list) out.emplace_back(name);
  return json::Value(std::move(out));
}

}  // namespace

json::Object ConsolidationReport::event_data() const {
  return json::Object{
      {"expired_pruned", json::Value(expired_pruned)},
      {"superseded_gc", json::Value(superseded_gc)},
      {"stale_embeddings_removed", json::Value(stale_embeddings_removed)},
      {"nodes_embedded", json::Value(nodes_embedded)},
      {"domains_evolved", names(domains_evolved)},
      {"total_nodes", json::Value(total_nodes)},
      {"total_edges", json::Value(total_edges)},
  };
}

json::Value ConsolidationReport::to_value() const {
  // Starting from event_data keeps the two forms in step: a member added there appears here too.
  json::Object out = event_data();
  out.emplace("embedding_coverage", json::Value(embedding_coverage));
  out.emplace("trajectory_insights", json::Value(trajectory_insights));
  out.emplace("model_insights", json::Value(model_insights));
  out.emplace("turns_compacted", json::Value(turns_compacted));
  out.emplace("summaries_created", json::Value(summaries_created));
  out.emplace("conv_facts_extracted", json::Value(conv_facts_extracted));
  return json::Value(std::move(out));
}

}  // namespace qel::engine
