// Conversation compaction on the engine, and the grouping of turns by topic.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "qel/ir/vector_ops.hpp"
#include "qel/memgine/compaction.hpp"
#include "qel/memgine/engine.hpp"
#include "span_scope.hpp"

namespace qel::memgine {

// ------------------------------------------------------------ grouping

std::vector<std::vector<NodeIndex>> chunk_by_similarity(std::span<const ChunkItem> items, std::size_t size,
                                                        float threshold) {
  size = std::max<std::size_t>(size, 1);
  std::vector<std::vector<NodeIndex>> out;
  const bool any_embedding =
      std::any_of(items.begin(), items.end(), [](const ChunkItem& it) { return !it.embedding.empty(); });
  if (!any_embedding) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i % size == 0) out.emplace_back();
      out.back().push_back(items[i].node);
    }
    return out;
  }

  struct Chunk {
    std::vector<float> centroid;  // running mean of the members' embeddings; may be empty
    std::vector<NodeIndex> members;
  };
  std::vector<Chunk> chunks;
  for (const ChunkItem& item : items) {
    const std::span<const float> e = item.embedding;
    if (e.empty()) {
      if (!chunks.empty() && chunks.back().members.size() < size) {
        chunks.back().members.push_back(item.node);
      } else {
        chunks.push_back(Chunk{{}, {item.node}});
      }
      continue;
    }
    Chunk* best = nullptr;
    float best_similarity = 0;
    for (Chunk& c : chunks) {
      if (c.members.size() >= size || c.centroid.empty()) continue;
      const float similarity = ir::dot(e, c.centroid);
      // Strictly above the threshold; the earlier chunk keeps a tie.
      if (similarity > threshold && (!best || similarity > best_similarity)) {
        best = &c;
        best_similarity = similarity;
      }
    }
    if (!best) {
      chunks.push_back(Chunk{std::vector<float>(e.begin(), e.end()), {item.node}});
      continue;
    }
    const auto m = static_cast<float>(best->members.size());
    const std::size_t n = std::min(best->centroid.size(), e.size());
    for (std::size_t i = 0; i < n; ++i) best->centroid[i] = (best->centroid[i] * m + e[i]) / (m + 1.0f);
    best->members.push_back(item.node);
  }
  out.reserve(chunks.size());
  for (Chunk& c : chunks) out.push_back(std::move(c.members));
  return out;
}

bool similar_to_any(std::span<const float> e, std::span<const std::span<const float>> known, float threshold) {
  if (e.empty()) return false;
  return std::any_of(known.begin(), known.end(), [&](std::span<const float> f) { return ir::dot(e, f) > threshold; });
}

// ------------------------------------------------------------ engine

namespace {

// token_budget x conversation_fraction, cut toward zero into 0..u64 max.
std::uint64_t conversation_budget(const MemgineConfig& c) {
  const double b = static_cast<double>(c.token_budget) * c.conversation_fraction;
  if (!(b > 0)) return 0;
  if (b >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(b);
}

std::span<const float> embedding_of(const Memgine& m, NodeIndex i) {
  const auto it = m.embeddings.find(i);
  return it == m.embeddings.end() ? std::span<const float>() : std::span<const float>(it->second);
}

NewFact extracted_fact(std::string id, std::string text, Timestamp ts) {
  NewFact f;
  f.fact_id = std::move(id);
  f.key = "conversation_extract";
  f.value = std::move(text);
  f.source_type = "compaction";
  f.authority = "derived";
  f.ts = ts;
  f.scope = "global";
  return f;
}

}  // namespace

float Memgine::connectivity_score(NodeIndex node) const {
  std::size_t degree = 0;
  for ([[maybe_unused]] const auto e : graph.graph.edges(node, Direction::outgoing)) ++degree;
  for ([[maybe_unused]] const auto e : graph.graph.edges(node, Direction::incoming)) ++degree;
  degree += groups_.degree(node);
  const float extra = degree > 2 ? static_cast<float>(degree - 2) : 0.0f;
  return std::min(0.2f * extra, 0.5f);
}

std::uint64_t Memgine::conversation_tokens() const {
  std::uint64_t total = 0;
  for (const auto& [i, node] : layer_nodes(3)) {
    if (is_conversation(node->node_type)) total += node->token_estimate();
  }
  return total;
}

namespace {

// The state one compaction shares between its steps.
struct Compaction {
  Memgine& m;
  std::shared_ptr<MemoryInference> model;  // held for the whole pass
  detail::SpanScope& scope;
  CompactionStats& stats;
};

// Turns without a vector get one first, so that repeats can be recognised.
rt::awaitable<void> embed_turns(Compaction& c, const std::vector<NodeIndex>& turns) {
  if (!c.model) co_return;
  std::size_t queued = 0;
  for (NodeIndex t : turns) {
    if (!c.m.embeddings.contains(t)) {
      c.m.embed_queue.push_back(t);
      ++queued;
    }
  }
  if (queued == 0) co_return;
  auto embed = c.m.embed_pending();
  co_await detail::await_outside(c.scope, std::move(embed));
}

// The considered turns (all but the newest keep_recent_turns) that repeat a
// known fact, and the importance of the others, both oldest first.
struct Scored {
  std::vector<NodeIndex> redundant;
  std::vector<std::pair<NodeIndex, float>> scored;
};
Scored score_turns(const Memgine& m, const std::vector<NodeIndex>& turns) {
  std::vector<std::span<const float>> facts;
  for (const auto& [i, node] : m.current_facts()) {
    if (const auto it = m.embeddings.find(i); it != m.embeddings.end()) facts.emplace_back(it->second);
  }
  const std::size_t keep = m.config().keep_recent_turns;
  const std::size_t considered = turns.size() > keep ? turns.size() - keep : 0;
  Scored out;
  for (std::size_t k = 0; k < considered; ++k) {
    const NodeIndex t = turns[k];
    if (similar_to_any(embedding_of(m, t), facts, kRedundantSimilarity)) {
      out.redundant.push_back(t);
      continue;
    }
    const MemoryNode* node = std::as_const(m.graph).node(t);
    out.scored.emplace_back(t, (node ? keyword_importance(node->body) : 0.0f) + m.connectivity_score(t));
  }
  return out;
}

// The unimportant turns; when repeats were dropped but the layer is still
// over the soft threshold with nothing unimportant, the less important half.
std::vector<NodeIndex> pick_candidates(const Memgine& m, const Scored& s, std::uint64_t budget) {
  std::vector<NodeIndex> out;
  for (const auto& [t, importance] : s.scored) {
    if (importance < kSummarizeBelow) out.push_back(t);
  }
  if (out.empty() && !s.redundant.empty() &&
      static_cast<double>(m.conversation_tokens()) / static_cast<double>(budget) >= m.config().soft_threshold) {
    std::vector<std::pair<NodeIndex, float>> by_importance = s.scored;
    std::stable_sort(by_importance.begin(), by_importance.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    for (std::size_t k = 0; k < by_importance.size() / 2; ++k) out.push_back(by_importance[k].first);
  }
  return out;
}

// One chunk becomes a summary node and facts: from a pending summary that
// covers it, else from the model, else (no model, a failed call) extractively.
rt::awaitable<void> summarize_chunk(Compaction& c, const std::vector<NodeIndex>& chunk) {
  Memgine& m = c.m;
  std::optional<PendingSummary> stored = m.take_pending_summary(chunk);
  std::vector<const MemoryNode*> nodes;
  for (NodeIndex i : chunk) {
    if (const MemoryNode* n = std::as_const(m.graph).node(i)) nodes.push_back(n);
  }
  if (nodes.empty()) co_return;
  // Adding nodes below may move the graph's storage: keep copies.
  const Timestamp first_at = nodes.front()->created_at;

  std::string summary;
  std::vector<std::string> key_facts;
  if (stored) {
    summary = std::move(stored->summary);
    key_facts = std::move(stored->key_facts);
  } else {
    bool written = false;
    if (c.model) {
      auto call = c.model->generate(compaction_model_prompt(chunk_summary_prompt(nodes)));
      const std::expected<std::string, std::string> answer = co_await detail::await_outside(c.scope, std::move(call));
      if (answer) {
        CompactionResult r = parse_compaction_result(*answer);
        summary = std::move(r.summary);
        key_facts = std::move(r.key_facts);
        written = true;
      }
    }
    if (!written) {
      TurnSummary s = summarize_turns(nodes);
      summary = std::move(s.summary);
      key_facts = std::move(s.decisions);
    }
  }
  nodes.clear();

  if (!summary.empty()) {
    MemoryNode node;
    node.subject = "summary";
    node.body = std::move(summary);
    node.scope = "global";
    node.authority = "derived";
    node.created_at = first_at;
    node.kind = NodeKind::pattern;
    node.node_type = NodeType::conversation_summary;
    node.content_type = ContentType::natural_language();
    node.layer = 3;
    m.queue_for_embedding(m.add_node(std::move(node)));
    ++c.stats.summaries_created;
  }
  const Timestamp ts = m.now();
  for (std::size_t k = 0; k < key_facts.size(); ++k) {
    m.ingest_fact(
        extracted_fact(fmt::format("compacted:conv:{}:{}", first_at.unix_seconds(), k), std::move(key_facts[k]), ts));
    ++c.stats.facts_extracted;
  }
  c.stats.turns_summarized += chunk.size();
}

rt::awaitable<void> summarize_candidates(Compaction& c, const std::vector<NodeIndex>& candidates) {
  Memgine& m = c.m;
  std::vector<ChunkItem> items;
  items.reserve(candidates.size());
  for (NodeIndex i : candidates) items.push_back(ChunkItem{i, embedding_of(m, i)});
  const std::vector<std::vector<NodeIndex>> chunks =
      chunk_by_similarity(items, m.config().compaction_chunk_size, kChunkSimilarity);
  items.clear();  // they point into `embeddings`

  std::erase_if(m.pending_summaries, [&](const PendingSummary& p) {
    return std::none_of(p.node_ids.begin(), p.node_ids.end(), [&](NodeIndex i) { return m.graph.graph.contains(i); });
  });
  for (const std::vector<NodeIndex>& chunk : chunks) {
    auto step = summarize_chunk(c, chunk);
    co_await std::move(step);
  }
  m.remove_nodes(candidates);
}

// Every summary of the layer turns into facts and leaves.
rt::awaitable<void> promote_summaries(Compaction& c) {
  Memgine& m = c.m;
  std::vector<NodeIndex> summaries;
  std::vector<std::string> texts;
  for (const auto& [i, node] : m.layer_nodes(3)) {
    if (node->node_type != NodeType::conversation_summary) continue;
    summaries.push_back(i);
    texts.push_back(node->body);
  }
  if (summaries.empty()) co_return;
  std::optional<std::vector<std::string>> key_facts;
  if (c.model) {
    auto call = c.model->generate(compaction_model_prompt(fact_extraction_prompt(texts)));
    const std::expected<std::string, std::string> answer = co_await detail::await_outside(c.scope, std::move(call));
    if (answer) key_facts = parse_compaction_result(*answer).key_facts;
  }
  if (!key_facts) {
    key_facts.emplace();
    for (const std::string& t : texts) {
      for (std::string& f : extract_fact_sentences(t)) key_facts->push_back(std::move(f));
    }
  }
  const Timestamp ts = m.now();
  for (std::size_t k = 0; k < key_facts->size(); ++k) {
    m.ingest_fact(
        extracted_fact(fmt::format("compacted:summary:{}:{}", ts.unix_seconds(), k), std::move((*key_facts)[k]), ts));
    ++c.stats.facts_extracted;
  }
  m.remove_nodes(summaries);
  c.stats.summaries_promoted = summaries.size();
}

}  // namespace

// Strictly in order: measure the layer against its budget; under the soft
// threshold stop. Embed the turns, drop the old ones that repeat a fact,
// summarize the unimportant ones chunk by chunk, embed what was added, and
// past the hard threshold (as first measured) promote every summary.
rt::awaitable<CompactionStats> Memgine::compact_conversation() {
  CompactionStats stats;
  const std::uint64_t budget = conversation_budget(config_);
  if (budget == 0) co_return stats;

  // The layer's turns and summaries, oldest first.
  std::vector<NodeIndex> conversation;
  for (const auto& [i, node] : layer_nodes(3)) {
    if (is_conversation(node->node_type)) conversation.push_back(i);
  }
  std::stable_sort(conversation.begin(), conversation.end(),
                   [&](NodeIndex a, NodeIndex b) { return std::as_const(graph).node(a)->created_at < std::as_const(graph).node(b)->created_at; });
  for (NodeIndex i : conversation) stats.tokens_before += std::as_const(graph).node(i)->token_estimate();
  const double ratio = static_cast<double>(stats.tokens_before) / static_cast<double>(budget);
  if (ratio < config_.soft_threshold) {
    stats.tokens_after = stats.tokens_before;
    co_return stats;
  }

  detail::SpanScope scope(pass_span_);
  Compaction c{*this, inference_, scope, stats};
  std::vector<NodeIndex> turns;
  for (NodeIndex i : conversation) {
    if (std::as_const(graph).node(i)->node_type == NodeType::conversation_turn) turns.push_back(i);
  }
  auto embed = embed_turns(c, turns);
  co_await std::move(embed);

  const Scored scored = score_turns(*this, turns);
  if (!scored.redundant.empty()) {
    stats.redundant_dropped = scored.redundant.size();
    remove_nodes(scored.redundant);
  }
  if (!scored.scored.empty() || !scored.redundant.empty()) {
    const std::vector<NodeIndex> candidates = pick_candidates(*this, scored, budget);
    if (!candidates.empty()) {
      auto summarize = summarize_candidates(c, candidates);
      co_await std::move(summarize);
    }
  }
  if (c.model) {
    auto embed_new = embed_pending();
    co_await detail::await_outside(scope, std::move(embed_new));
  }
  if (ratio >= config_.hard_threshold) {
    auto promote = promote_summaries(c);
    co_await std::move(promote);
  }

  stats.tokens_after = conversation_tokens();
  log_compaction(stats, "semantic");
  co_return stats;
}

}  // namespace qel::memgine
