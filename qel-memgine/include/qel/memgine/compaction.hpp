#pragma once
// Conversation compaction: keeping the conversation layer near its share of
// the context budget. Memgine::compact_conversation (engine.hpp) drops old
// turns that repeat known facts, groups the older unimportant turns by topic
// into summary nodes whose decisions become facts, and past the hard
// threshold turns every summary into facts. With a model attached it writes
// the summaries and picks the facts; without one, or when a call fails, the
// extractive helpers below do.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/memgine/inference.hpp"
#include "qel/memgine/node.hpp"
#include "qel/memgine/stable_graph.hpp"

namespace qel::memgine {

// What one compaction did.
struct CompactionStats {
  std::uint64_t turns_summarized = 0;    // members of all chunks processed
  std::uint64_t summaries_created = 0;   // summary nodes added
  std::uint64_t facts_extracted = 0;     // facts stored from chunks and promoted summaries
  std::uint64_t summaries_promoted = 0;  // summaries turned into facts and removed
  std::uint64_t redundant_dropped = 0;   // turns removed as repeats of a known fact
  std::uint64_t tokens_before = 0;       // the layer's token estimate before
  std::uint64_t tokens_after = 0;        // and after
  friend bool operator==(const CompactionStats&, const CompactionStats&) = default;
};

// The answer the model is asked for; both keys required.
struct CompactionResult {
  std::string summary;
  std::vector<std::string> key_facts;

  static auto json_fields() {
    return json::record<CompactionResult>("CompactionResult",
                                          json::field("summary", &CompactionResult::summary),
                                          json::field("key_facts", &CompactionResult::key_facts));
  }
  friend bool operator==(const CompactionResult&, const CompactionResult&) = default;
};

// Cosine similarity above which a turn repeats a known fact.
inline constexpr float kRedundantSimilarity = 0.85f;
// Importance below which a turn is summarized.
inline constexpr float kSummarizeBelow = 0.3f;
// Cosine similarity above which a turn joins a chunk.
inline constexpr float kChunkSimilarity = 0.65f;

// A turn to chunk and its embedding (empty: none).
struct ChunkItem {
  NodeIndex node = 0;
  std::span<const float> embedding;
};

// Groups turns by topic, each group at most `size` long (0 counts as 1).
// Without any embedding: consecutive groups in order. Otherwise each turn
// joins the open chunk whose running-mean centroid it is most similar to
// (strictly above `threshold`, the earlier chunk on ties), or starts a chunk;
// a turn without an embedding joins the last chunk while it is open.
std::vector<std::vector<NodeIndex>> chunk_by_similarity(std::span<const ChunkItem> items, std::size_t size,
                                                        float threshold);

// True when `e` is not empty and its dot product with one of `known` is above
// `threshold` (vectors of another length never match).
bool similar_to_any(std::span<const float> e, std::span<const std::span<const float>> known, float threshold);

// How much a turn matters, in [0, 1]: 0.15 per decision keyword (at most
// 0.5), plus 0.1 each for a question mark, a digit and more than 20 words.
float keyword_importance(std::string_view text);

// A summary of turns without a model: the first and last bodies around a
// marker that carries the keyword sentences of the middle ones; decisions are
// the middle sentences that state one.
struct TurnSummary {
  std::string summary;
  std::vector<std::string> decisions;
  friend bool operator==(const TurnSummary&, const TurnSummary&) = default;
};
TurnSummary summarize_turns(std::span<const MemoryNode* const> nodes);

// The sentences of a summary that state facts, each ending with a full stop.
std::vector<std::string> extract_fact_sentences(std::string_view text);

std::string chunk_summary_prompt(std::span<const MemoryNode* const> nodes);
std::string fact_extraction_prompt(std::span<const std::string> summaries);

// The request every compaction prompt is sent with: temperature 0.2, top_p
// 0.9, at most 1024 tokens.
ModelPrompt compaction_model_prompt(std::string prompt);

// The JSON object in the answer read as a CompactionResult; otherwise the
// whole answer, trimmed, as the summary with no key facts. Never fails.
CompactionResult parse_compaction_result(std::string_view answer);

// Emits "conversation compaction completed" (INFO, qel_memgine::compaction)
// with the counts, unless no turn was summarized or dropped.
void log_compaction(const CompactionStats& stats, std::string_view layer);

}  // namespace qel::memgine
