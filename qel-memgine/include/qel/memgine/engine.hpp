#pragma once
// Memgine: the memory engine. One memory graph of facts, skills, conversation
// turns and summaries, the indexes and queues around it, its configuration and
// an optional model handle.
//
// No internal locking: the owner serializes every call (const operations fill
// an internal term cache, so not even they may run concurrently).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qel/base/log.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/base/time.hpp"
#include "qel/memgine/compaction.hpp"
#include "qel/memgine/config.hpp"
#include "qel/memgine/consolidation.hpp"
#include "qel/memgine/context.hpp"
#include "qel/memgine/distill.hpp"
#include "qel/memgine/error.hpp"
#include "qel/memgine/graph.hpp"
#include "qel/memgine/inference.hpp"
#include "qel/memgine/ranking.hpp"
#include "qel/memgine/skill.hpp"
#include "qel/memgine/subject_groups.hpp"

namespace qel::memgine {

// A summary that conversation compaction may reuse for the nodes it covers.
struct PendingSummary {
  std::vector<NodeIndex> node_ids;
  std::string summary;
  std::vector<std::string> key_facts;
};

// Skill outcome counters of one domain ("global" for global skills).
struct DomainOutcomeStats {
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
  std::optional<Timestamp> last_evolved;
};

// One fact to ingest.
struct NewFact {
  std::string fact_id;     // the caller's id; repeated ids become "<id>-2", "<id>-3", ...
  std::string key;         // the subject
  std::string value;       // the fact text
  std::string source_type; // recorded in the log only
  std::string authority;   // "peer", "system", "derived", ...
  Timestamp ts;            // the node's created_at
  std::string scope = "global";
  std::optional<std::string> supersedes;  // fact id, or subject, of the fact this one replaces
  std::vector<std::string> depends_on;    // fact ids
  bool is_constraint = false;
};

// One skill to store.
struct NewSkill {
  std::string name;
  std::string code;
  std::string platform;
  SkillTrigger trigger;
  std::string description;
  SkillScope scope;
  std::string when_to_apply;
  std::optional<std::string> supersedes;  // name of the skill this one replaces
  std::vector<std::string> depends_on;    // node ids
  std::vector<std::string> related_to;    // node ids
};

// The lexical search's answer: node indices and their scores, best first.
struct LexicalHits {
  std::vector<NodeIndex> nodes;
  std::vector<float> scores;
};

using NodeEntry = std::pair<NodeIndex, const MemoryNode*>;

struct NodeText;  // internal: a node's lower-cased text, terms and words

class Memgine {
 public:
  // The graph and every index into it (see graph.hpp).
  MemoryGraph graph;
  // Nodes waiting for an embedding vector; filled only while a model is attached.
  std::vector<NodeIndex> embed_queue;
  std::vector<PendingSummary> pending_summaries;
  // Ids of nodes whose standing changed: dependants of a replaced fact and
  // skills that turned degraded. Context assembly marks them.
  std::unordered_set<std::string> invalidated_ids;
  // How often ingest_fact saw each fact id.
  std::unordered_map<std::string, std::uint64_t> fact_id_counts;
  std::unordered_map<std::string, DomainOutcomeStats> domain_stats;
  std::unordered_map<NodeIndex, std::vector<float>> embeddings;
  // Facts already placed in a context; later contexts leave them out.
  std::unordered_set<NodeIndex> surfaced_nodes;
  // Vectors that left `embeddings` with their removed nodes since the last
  // consolidation pass, which reports them among the stale embeddings.
  std::uint64_t embeddings_dropped = 0;

  // An engine with the default configuration.
  Memgine();
  // Fails with invalid_config ("invalid memgine config: \"<why>\"") when the
  // configuration does not pass its check.
  static std::expected<Memgine, Error> create(std::optional<MemgineConfig> config = std::nullopt);

  Memgine(Memgine&&) noexcept;
  Memgine& operator=(Memgine&&) noexcept;
  ~Memgine();

  // Attaches a model (an earlier one is released).
  Memgine with_inference(std::shared_ptr<MemoryInference> inference) &&;
  void set_inference(std::shared_ptr<MemoryInference> inference) { inference_ = std::move(inference); }
  const std::shared_ptr<MemoryInference>& inference() const { return inference_; }
  const MemgineConfig& config() const { return config_; }
  // The wall clock used for the times the engine stamps itself (edges, skills,
  // environment expiry); the system clock unless a test sets another.
  void set_clock(std::shared_ptr<const time::Clock> clock);
  Timestamp now() const;

  // ------------------------------------------------------------ state
  // Empties the graph (indices restart at 0), its indexes, the fact id counts,
  // invalidations, domain counters, embeddings, the embedding queue, the
  // surfaced set and the pending summaries. Keeps the configuration, the
  // model and the label map.
  void clear();
  // Live `fact` nodes of the facts layer list (skill trigger nodes included).
  // Kept as a running count by the operations that add, list, replace and
  // remove nodes, so it costs nothing however many facts there are.
  std::size_t fact_count() const { return listed_facts_; }
  void set_content_type(NodeIndex node, ContentType content_type);
  // Queues the node for embedding when a model is attached.
  void queue_for_embedding(NodeIndex node);
  // Embeddings held per fact (divisor 1 without facts).
  double embedding_coverage() const;
  // The first pending summary covering at least one and at least half of its
  // nodes among `nodes`, taken out of the list.
  std::optional<PendingSummary> take_pending_summary(const std::vector<NodeIndex>& nodes);

  // What the engine's changes touch, copied (the search cache left out), so
  // that a change that is not all or nothing by itself can be undone when it
  // fails: save() before it (it may fail, changing nothing), restore() after
  // a failure. Costs a copy of the whole memory.
  struct Saved;
  Saved save() const;
  void restore(Saved&& saved) noexcept;
  // An empty engine with this one's configuration, model, clock and label map:
  // what clear() leaves, built aside.
  Memgine emptied() const;

  // ------------------------------------------------------------ facts
  // Adds one fact node, links it to its dependencies and same-subject facts,
  // replaces the fact named by `supersedes` (never the new fact itself) and
  // marks the replaced fact's dependants invalidated. Returns the new index.
  NodeIndex ingest_fact(NewFact fact);

  // ------------------------------------------------------------ context
  // A fact a context marked as shown, as it was then: a later node that takes
  // the slot is another fact.
  struct SurfacedMark {
    NodeIndex index;
    Timestamp created_at;
  };
  std::string build_context_with_mode(std::string_view query, std::optional<std::size_t> model_context_window,
                                      ContextMode mode) {
    return build_context_with_mode(query, model_context_window, mode, nullptr);
  }
  // The same, with the facts this call marked as shown (those not shown
  // before) in `marked`, for a caller that may have to take them back.
  std::string build_context_with_mode(std::string_view query, std::optional<std::size_t> model_context_window,
                                      ContextMode mode, std::vector<SurfacedMark>* marked);
  // Takes back the marks of a context whose text never reached anyone, for
  // the facts still in their slots.
  void unmark_surfaced(std::span<const SurfacedMark> marks) noexcept;
  std::string build_context(std::string_view query, std::optional<std::size_t> model_context_window) {
    return build_context_with_mode(query, model_context_window, ContextMode::Full);
  }
  std::string build_context_default(std::string_view query) {
    return build_context_with_mode(query, std::nullopt, ContextMode::Full);
  }

  // ------------------------------------------------------------ search and ranking
  // Scores every node that is not replaced material against the query words
  // (exact term, stem, synonym, substring, weighted by idf); at most `limit`.
  LexicalHits lexical_search(std::string_view text, std::size_t limit) const;
  std::vector<NodeIndex> lexical_search_nodes(std::string_view text, std::size_t limit) const;
  std::vector<RankedNode> score_nodes(std::span<const NodeIndex> seeds, std::optional<std::span<const float>> weights,
                                      float damping, std::size_t k) const;
  // The fact query: lexical seeds (5), then graph ranking without weights.
  std::vector<RankedNode> query_facts(std::string_view query, std::size_t k) const;
  // Works every node's search text and index entries out again from the
  // nodes. The searches keep them up to date on their own (every node the
  // graph hands out for change is looked at again), so their answers are the
  // same before and after.
  void reindex_search_text();
  // The size of the search state, for tests and figures: the words its
  // dictionary keeps and the entries its index holds, beside how many of
  // each the texts of the nodes there are need (counted by a look at every
  // text, after the texts are brought up to date).
  struct SearchStateSize {
    std::size_t words = 0;
    std::size_t live_words = 0;
    std::size_t postings = 0;  // current and stale
    std::size_t live_postings = 0;
  };
  SearchStateSize search_state_size() const;

  // ------------------------------------------------------------ skills
  NodeIndex ingest_skill(std::string name, std::string code, std::string platform, SkillTrigger trigger,
                         std::string description, std::optional<std::string> supersedes = std::nullopt,
                         std::vector<std::string> depends_on = {}, std::vector<std::string> related_to = {});
  // Stores the skill node and its trigger node; with `supersedes`, the live
  // skill of that name found before the new nodes are added becomes
  // superseded. Returns the skill node's index. All or nothing: when an
  // allocation fails, the engine is as it was.
  NodeIndex ingest_skill_node(NewSkill skill) { return ingest_skill_node(std::move(skill), nullptr); }
  // Every live global skill and up to max_results - (global count) domain
  // skills, best first. Degraded and broken skills are not offered.
  std::vector<SkillMatch> find_skill(std::string_view persona, std::string_view url, std::string_view task,
                                     std::size_t max_results) const;
  // Counts the outcome on the oldest live skill of that name; none when there
  // is none or its record does not read.
  std::optional<SkillStats> report_outcome(std::string_view name, SkillOutcome outcome);
  // Whether the node is the trigger fact of replaced skills only: the target
  // of triggers edges none of which comes from a current skill.
  bool is_replaced_skills_trigger(NodeIndex index) const;

  // ------------------------------------------------------------ graph maintenance
  NodeIndex add_node(MemoryNode node) { return add_node(std::move(node), false); }
  std::optional<NodeIndex> find_node_by_id(std::string_view id) const;
  // Marks the node with that id superseded_fact and links new -> old; returns
  // old and its dependants. Empty when the id names no node or names `new_node`.
  std::unordered_set<NodeIndex> supersede_node(NodeIndex new_node, std::string_view old_id);
  // Takes the node out of the id index (only where the entry names it), the
  // subject index and its layer list.
  void unindex_node(NodeIndex node, std::string_view subject, std::uint8_t layer,
                    const std::optional<std::string>& id);
  // Removes the nodes with their edges and relinks the conversation chain in
  // time order.
  void remove_nodes(const std::vector<NodeIndex>& nodes);
  std::vector<NodeEntry> current_facts() const;
  std::vector<NodeEntry> layer_nodes(std::uint8_t layer) const;
  // Removes replaced nodes more than max_hops supersede steps from a current
  // node (or without a successor), and with a removed skill the trigger fact
  // that nothing staying points at any more; returns how many nodes went.
  std::size_t gc_superseded(std::size_t max_hops);
  // Removes nodes whose expires_at is not later than now.
  void prune_expired(Timestamp now);
  const std::pair<std::string, std::string>* node_label(NodeIndex node) const;
  // The edges of the graph, the relations between the facts of one subject
  // counted among them (see subject_groups.hpp).
  std::uint64_t edge_count() const { return graph.graph.edge_count() + groups_.pair_count(); }
  // The related_to relations of fact ingestion: a current fact of the facts
  // layer list joins its subject's group when added and leaves it when it
  // is replaced, taken out of its list or removed. Code that changes a node's
  // type or layer directly must keep this as it keeps the indexes.
  const SubjectGroups& subject_groups() const { return groups_; }

  // ------------------------------------------------------------ learning (distill.hpp)
  // Skills the model draws from the trace's successes, then from its failures:
  // one call per class that has events, one after the other. Stores nothing.
  // Empty without a model; a failed call or an unreadable answer adds nothing.
  rt::awaitable<std::vector<DistilledSkill>> distill_skills(std::vector<TraceEvent> events) const;
  // New or refined skills for the domain from the trace's failures and the
  // domain's current skills. When the model gives at least one, they are
  // stored and the domain's counters reset. Empty, without a call, when there
  // is no model or no failure. Uses the engine exclusively across the call.
  rt::awaitable<std::vector<DistilledSkill>> evolve_skills(std::vector<TraceEvent> events, std::string domain);
  // Stores each skill with the platform "distilled"; its scope alone decides
  // its domain. Returns the skill node indices, in order. All or nothing:
  // when an allocation fails, none of the skills is stored.
  std::vector<NodeIndex> ingest_distilled_skills(const std::vector<DistilledSkill>& skills);
  // Domains with at least three outcomes whose success rate lies below the
  // threshold, in no defined order.
  std::vector<std::string> domains_needing_evolution(double threshold) const;
  // Resets the domain's counters and stamps last_evolved; nothing for an
  // unknown domain.
  void mark_domain_evolved(std::string_view domain);

  // ------------------------------------------------------------ compaction (compaction.hpp)
  // Compacts the conversation layer once it holds soft_threshold of its
  // budget; see compaction.hpp. Cannot fail.
  rt::awaitable<CompactionStats> compact_conversation();
  // min(0.2 x (edges of the node - 2), 0.5), at least 0: a turn inside the
  // conversation chain scores 0.
  float connectivity_score(NodeIndex node) const;
  // Token estimate of the live turns and summaries of the conversation layer.
  std::uint64_t conversation_tokens() const;

  // ------------------------------------------------------------ consolidation (consolidation.hpp)
  // Expiry, superseded nodes, compaction, stale vectors, embedding and skill
  // evolution, in that order, under the span "memgine.consolidate". Cannot
  // fail; holds the engine exclusively for the whole pass. A pass that never
  // waits (consolidate_at_once) is all or nothing.
  rt::awaitable<ConsolidationReport> consolidate();
  // The same pass, run here and now when none of its steps has anything to
  // wait for (no model, no conversation to compact); none otherwise. All or
  // nothing: when an allocation fails, the engine is as it was.
  std::optional<ConsolidationReport> consolidate_at_once();
  // consolidate_at_once() in its two parts. The first finds what the pass
  // would remove and the report it would give, changing nothing (none when
  // the pass would wait); the second makes that change and gives that
  // report. Between the two nothing may change the engine. A caller that
  // must hand the report over before the change (as a Python object, say)
  // makes it from the first.
  struct AtOncePass;
  std::optional<AtOncePass> plan_consolidation() const;
  ConsolidationReport apply_consolidation(AtOncePass&& pass);
  // False when consolidate() would find nothing to change (only facts and
  // skills, none replaced or expiring, no conversation, no model): then it
  // needs no save() to be undone.
  bool consolidation_has_work() const;
  // The span of the consolidation pass in progress, if any.
  const log::SpanRef& pass_span() const { return pass_span_; }

  // ------------------------------------------------------------ embeddings (embedding_queue.hpp)
  // Takes the whole queue and embeds, in one batch, the nodes that still exist
  // and have no vector. Returns the number of vectors stored; 0 without a
  // model (the queue is dropped) or when the batch fails (its nodes go back
  // in the queue).
  rt::awaitable<std::uint64_t> embed_pending();

 private:
  struct TextCache;
  // The derived search text of a node, cached while its subject, body and
  // content type stay the same.
  const NodeText& node_text(NodeIndex index, const MemoryNode& node) const;
  // Brings the cached texts, the search index and the per-node traits up to
  // date with the nodes the graph noted as touched since the last call.
  void refresh_texts() const;
  struct OverlapScan;
  // lexical_search, also filling `overlap` (when given) for every node it scores.
  LexicalHits lexical_search(std::string_view text, std::size_t limit, OverlapScan* overlap) const;

  // What one add_node did, so that a change made of several steps can take
  // it back when a later step fails (take_back).
  struct Added {
    NodeIndex index = 0;
    std::size_t bound = 0;  // the graph's node bound before
    std::size_t list = 0;   // the layer list it joined
    NodeIndex previous_id = 0;  // the node its id named before, unless new_id
    bool new_id = false;
    bool new_subject = false;
    bool fact = false;
  };
  // What one ingest_skill_node did.
  struct SkillAdded {
    Added skill;
    Added trigger;
    std::optional<NodeIndex> replaced;  // the skill it marked superseded
    NodeType replaced_type = NodeType::skill;
    bool queued = false;
  };

  // add_node; a fact added by ingestion is related to every current fact of
  // its subject (`links_back`). All or nothing; `added`, when given, is
  // filled for take_back.
  NodeIndex add_node(MemoryNode node, bool links_back, Added* added = nullptr);
  // Takes back the last add_node still standing (a node that is not a
  // conversation turn): the engine is as before it, its edges gone with it.
  void take_back(const Added& added) noexcept;
  NodeIndex ingest_skill_node(NewSkill skill, SkillAdded* added);
  // Takes back the last ingest_skill_node still standing.
  void take_back_skill(const SkillAdded& added) noexcept;
  // Removes one node: indexes, the surfaced set, pending summaries, the graph.
  void erase_node(NodeIndex node);
  // erase_node for many nodes, sweeping the layer lists, the embedding queue
  // and the pending summaries once for the whole batch. All or nothing: what
  // can fail comes first (live_set), the removal itself cannot.
  void erase_nodes(std::span<const NodeIndex> nodes);
  // The live nodes among `nodes`.
  std::unordered_set<NodeIndex> live_set(std::span<const NodeIndex> nodes) const;
  void erase_nodes(std::span<const NodeIndex> nodes, const std::unordered_set<NodeIndex>& live) noexcept;
  // The nodes gc_superseded removes (the replaced ones and the triggers they
  // leave behind), in index order, as if the nodes of `gone` (when given)
  // were removed already.
  std::vector<NodeIndex> superseded_to_collect(std::size_t max_hops, const std::unordered_set<NodeIndex>* gone) const;
  // Adds to `doomed` (replaced nodes) the trigger facts that only they point at.
  void add_left_triggers(std::vector<NodeIndex>& doomed, const std::unordered_set<NodeIndex>* gone) const;
  // Marks `old_node` superseded by `new_node`; returns old and its dependants.
  std::unordered_set<NodeIndex> supersede_index(NodeIndex new_node, NodeIndex old_node);
  // The change itself, for two live nodes, with room for one edge made.
  void mark_superseded(NodeIndex new_node, NodeIndex old_node) noexcept;
  // Cannot fail when room for the edge was made (graph.graph.reserve_edges).
  void add_edge(NodeIndex from, NodeIndex to, EdgeKind kind, float weight);
  // find_skill with the lexical search of its query text already done.
  std::vector<SkillMatch> match_skills(std::string_view persona, std::string_view url, std::string_view task,
                                       std::size_t max_results, const LexicalHits& hits) const;
  // Works off the embedding queue before a Full-mode context is ranked.
  void flush_embeddings_for_context();

  // Whether the node counts in fact_count(): a live `fact` filed in the facts
  // layer list.
  bool counts_as_fact(NodeIndex index, const MemoryNode& node) const;

  MemgineConfig config_;
  // The number fact_count() answers.
  std::size_t listed_facts_ = 0;
  // Live nodes that unindex_node took out of their layer list.
  std::unordered_set<NodeIndex> unlisted_;
  SubjectGroups groups_;
  std::shared_ptr<MemoryInference> inference_;
  std::shared_ptr<const time::Clock> clock_;
  std::unique_ptr<TextCache> text_cache_;
  log::SpanRef pass_span_;  // set while consolidate() runs
};

struct Memgine::AtOncePass {
  std::vector<NodeIndex> expired;
  std::unordered_set<NodeIndex> expired_live;
  std::vector<NodeIndex> collected;  // replaced nodes, and the triggers they leave
  std::unordered_set<NodeIndex> collected_live;
  std::vector<NodeIndex> stale;  // vectors whose node was gone before the pass
  ConsolidationReport report;    // as the engine will be after the change
};

struct Memgine::Saved {
  MemoryGraph graph;
  std::vector<NodeIndex> embed_queue;
  std::vector<PendingSummary> pending_summaries;
  std::unordered_set<std::string> invalidated_ids;
  std::unordered_map<std::string, std::uint64_t> fact_id_counts;
  std::unordered_map<std::string, DomainOutcomeStats> domain_stats;
  std::unordered_map<NodeIndex, std::vector<float>> embeddings;
  std::unordered_set<NodeIndex> surfaced_nodes;
  std::uint64_t embeddings_dropped = 0;
  std::size_t listed_facts = 0;
  std::unordered_set<NodeIndex> unlisted;
  SubjectGroups groups;
};

}  // namespace qel::memgine
