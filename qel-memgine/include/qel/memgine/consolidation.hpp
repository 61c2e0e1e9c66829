#pragma once
// What one consolidation pass (Memgine::consolidate, engine.hpp) did.
//
// As text (to_json): one compact object, keys in the order below. As a
// document value (to_value): the same thirteen keys, which then write in
// ascending byte order.
#include <cstdint>
#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"

namespace qel::memgine {

struct ConsolidationReport {
  std::uint64_t expired_pruned = 0;            // nodes whose expiry had come
  std::uint64_t superseded_gc = 0;             // replaced nodes collected
  std::uint64_t stale_embeddings_removed = 0;  // vectors of nodes that are gone
  std::uint64_t nodes_embedded = 0;            // vectors stored by the pass's own embedding step
  std::vector<std::string> domains_evolved;    // domains that got at least one new skill
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  double embedding_coverage = 0.0;  // vectors per current fact
  std::uint64_t trajectory_insights = 0;  // always 0
  std::uint64_t model_insights = 0;       // always 0
  std::uint64_t turns_compacted = 0;
  std::uint64_t summaries_created = 0;
  std::uint64_t conv_facts_extracted = 0;

  static auto json_fields() {
    using R = ConsolidationReport;
    return json::record<R>("ConsolidationReport",
                           json::field("expired_pruned", &R::expired_pruned),
                           json::field("superseded_gc", &R::superseded_gc),
                           json::field("stale_embeddings_removed", &R::stale_embeddings_removed),
                           json::field("nodes_embedded", &R::nodes_embedded),
                           json::field("domains_evolved", &R::domains_evolved),
                           json::field("total_nodes", &R::total_nodes),
                           json::field("total_edges", &R::total_edges),
                           json::field("embedding_coverage", &R::embedding_coverage),
                           json::field("trajectory_insights", &R::trajectory_insights),
                           json::field("model_insights", &R::model_insights),
                           json::field("turns_compacted", &R::turns_compacted),
                           json::field("summaries_created", &R::summaries_created),
                           json::field("conv_facts_extracted", &R::conv_facts_extracted));
  }

  std::string to_json() const { return json::to_string(*this); }
  json::Value to_value() const;
  friend bool operator==(const ConsolidationReport&, const ConsolidationReport&) = default;
};

}  // namespace qel::memgine
