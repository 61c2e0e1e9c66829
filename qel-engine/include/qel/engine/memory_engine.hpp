#pragma once
// The memory engine as the executor reaches it: memory context for the
// built-in inference tools, the "memory.consolidate" tool, and the learning
// hooks of a run. The memory engine (built above the engine) implements it
// through an adapter; tests use scripted fakes.
//
// Locking: the engine sits behind mutex(). Every operation below is called
// with it held; the tool step holds it across one context build or one
// consolidation pass, the learning hooks across their whole pass (model calls
// included, with the event log's mutex inside it). Implementations take no
// lock of the Runtime.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/engine/trace_event.hpp"

namespace qel::engine {

// A skill the memory engine distilled or evolved. The executor reads only its
// name; `record` is the memory engine's own form, passed back to it unchanged.
struct DistilledSkill {
  std::string name;
  json::Value record;
};

// What one consolidation pass did.
struct ConsolidationReport {
  std::uint64_t expired_pruned = 0;
  std::uint64_t superseded_gc = 0;
  std::uint64_t stale_embeddings_removed = 0;
  std::uint64_t nodes_embedded = 0;
  std::vector<std::string> domains_evolved;
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  double embedding_coverage = 0.0;
  std::uint64_t trajectory_insights = 0;
  std::uint64_t model_insights = 0;
  std::uint64_t turns_compacted = 0;
  std::uint64_t summaries_created = 0;
  std::uint64_t conv_facts_extracted = 0;

  // All thirteen members as a JSON object (keys then sort).
  json::Value to_value() const;
  // The seven members the "consolidated" event carries.
  json::Object event_data() const;
};

class MemoryEngine {
 public:
  virtual ~MemoryEngine() = default;

  // Guards the engine; see the top of this header.
  rt::AsyncMutex& mutex() noexcept { return mutex_; }

  // The layered memory context for a query (full mode, the engine's own
  // token budget); may be empty. Only reads.
  virtual std::string build_context_default(std::string_view query) = 0;
  // One consolidation pass; it changes the engine and cannot fail.
  virtual rt::awaitable<ConsolidationReport> consolidate() = 0;
  // Skills distilled from successes and failures (none: empty). Not stored.
  virtual rt::awaitable<std::vector<DistilledSkill>> distill_skills(std::vector<TraceEvent> events) = 0;
  // Stores the skills.
  virtual void ingest_distilled_skills(const std::vector<DistilledSkill>& skills) = 0;
  // Domains whose outcome statistics call for evolution, by the engine's own
  // evolution threshold (the one its consolidation uses).
  virtual std::vector<std::string> domains_needing_evolution() = 0;
  // New skills for the domain from these failures, already stored (none: empty).
  virtual rt::awaitable<std::vector<DistilledSkill>> evolve_skills(std::string domain,
                                                                   std::vector<TraceEvent> failures) = 0;

 private:
  rt::AsyncMutex mutex_;
};

}  // namespace qel::engine
