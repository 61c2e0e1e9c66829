// The text side of conversation compaction: turn importance, the extractive
// summary and fact sentences, the prompts and the reader of the answer.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "prompt_template.hpp"
#include "qel/base/log.hpp"
#include "qel/base/text.hpp"
#include "qel/ir/json_extract.hpp"
#include "qel/memgine/compaction.hpp"

namespace qel::memgine {

namespace {

// The texts end without a line feed.
constexpr std::string_view kChunkSummaryPrompt =
R"PROMPT(Summarize the following conversation turns into a concise paragraph that preserves:
1. Key decisions made
2. Important facts stated
3. Action items or commitments
4. Questions that remain open

## Conversation
{turns}

Respond with ONLY a JSON object:
```json
{
  "summary": "Concise paragraph summary preserving key information",
  "key_facts": ["fact1", "fact2"]
}
```)PROMPT";

constexpr std::string_view kFactExtractionPrompt =
R"PROMPT(Extract only the essential, atomic facts from these conversation summaries.
Each fact should be a single, self-contained statement.

## Summaries
{summaries}

Respond with ONLY a JSON object:
```json
{
  "summary": "One-sentence combined summary",
  "key_facts": ["atomic fact 1", "atomic fact 2"]
}
```)PROMPT";

// Words that mark a turn as carrying a decision, a plan or a commitment.
constexpr std::array<std::string_view, 17> kImportanceKeywords = {
    "decided", "agreed", "will",    "should",  "must",     "need to",   "budget",     "deadline",   "plan",
    "commit",  "approve", "reject", "choose",  "selected", "confirmed", "assigned", "action item"};

// Words that make a key sentence a decision.
constexpr std::array<std::string_view, 6> kDecisionWords = {"decided", "agreed",   "confirmed",
                                                            "approved", "selected", "assigned"};

constexpr std::array<std::string_view, 11> kFactWords = {"decided", "agreed", "confirmed", "is",   "are", "was",
                                                         "were",    "must",   "will",      "should", "need"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

// The sentences of a text: the pieces between '.', '!' and '?' (the rest
// after the last mark included), trimmed, empty ones left out.
std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.' && text[i] != '!' && text[i] != '?') continue;
    const std::string_view s = text::trim(text.substr(start, i - start));
    if (!s.empty()) out.push_back(s);
    start = i + 1;
  }
  return out;
}

}  // namespace

float keyword_importance(std::string_view text) {
  const std::string lower = text::to_lower(text);
  const auto count = std::count_if(kImportanceKeywords.begin(), kImportanceKeywords.end(),
                                   [&](std::string_view k) { return lower.find(k) != lower.npos; });
  float score = std::min(static_cast<float>(count) * 0.15f, 0.5f);
  if (lower.find('?') != lower.npos) score += 0.1f;
  if (std::any_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; })) score += 0.1f;
  if (text::split_whitespace(text).size() > 20) score += 0.1f;
  return std::min(score, 1.0f);
}

TurnSummary summarize_turns(std::span<const MemoryNode* const> nodes) {
  TurnSummary out;
  if (nodes.empty()) return out;
  if (nodes.size() <= 2) {
    out.summary = nodes.front()->body;
    if (nodes.size() == 2) {
      out.summary += ' ';
      out.summary += nodes.back()->body;
    }
    return out;
  }
  std::vector<std::string> key;
  for (const MemoryNode* middle : nodes.subspan(1, nodes.size() - 2)) {
    for (std::string_view sentence : sentences(middle->body)) {
      const std::string lower = text::to_lower(sentence);
      if (!contains_any(lower, kImportanceKeywords)) continue;
      std::string stated = fmt::format("{}.", sentence);
      if (contains_any(lower, kDecisionWords)) out.decisions.push_back(stated);
      key.push_back(std::move(stated));
    }
  }
  const std::string& first = nodes.front()->body;
  const std::string& last = nodes.back()->body;
  const std::size_t middle = nodes.size() - 2;
  out.summary = key.empty()
                    ? fmt::format("{} [...{} turns summarized...] {}", first, middle, last)
                    : fmt::format("{} [...{} turns summarized: {}...] {}", first, middle, fmt::join(key, " "), last);
  return out;
}

std::vector<std::string> extract_fact_sentences(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view sentence : sentences(text)) {
    if (sentence.size() < 10) continue;
    const std::string lower = text::to_lower(sentence);
    if (!contains_any(lower, kFactWords) || lower.starts_with("[...")) continue;
    out.push_back(fmt::format("{}.", sentence));
  }
  return out;
}

std::string chunk_summary_prompt(std::span<const MemoryNode* const> nodes) {
  std::string turns;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) turns += '\n';
    turns += nodes[i]->body;
  }
  return detail::fill_template(kChunkSummaryPrompt, {{"turns", turns}});
}

std::string fact_extraction_prompt(std::span<const std::string> summaries) {
  return detail::fill_template(kFactExtractionPrompt, {{"summaries", fmt::format("{}", fmt::join(summaries, "\n---\n"))}});
}

ModelPrompt compaction_model_prompt(std::string prompt) {
  ModelPrompt p;
  p.prompt = std::move(prompt);
  p.temperature = 0.2;
  p.top_p = 0.9;
  p.max_tokens = 1024;
  return p;
}

CompactionResult parse_compaction_result(std::string_view answer) {
  if (const std::optional<std::string> object = ir::extract_json_object(answer)) {
    if (auto read = json::from_str<CompactionResult>(*object)) return std::move(*read);
  }
  return CompactionResult{std::string(text::trim(answer)), {}};
}

void log_compaction(const CompactionStats& s, std::string_view layer) {
  if (s.turns_summarized == 0 && s.redundant_dropped == 0) return;
  const double ratio = s.tokens_before == 0
                           ? 1.0
                           : static_cast<double>(s.tokens_after) / static_cast<double>(s.tokens_before);
  QEL_INFO("qel_memgine::compaction", "conversation compaction completed", {"layer", layer},
           {"tokens_before", s.tokens_before}, {"tokens_after", s.tokens_after},
           {"turns_summarized", s.turns_summarized}, {"summaries_created", s.summaries_created},
           {"facts_extracted", s.facts_extracted}, {"summaries_promoted", s.summaries_promoted},
           {"redundant_dropped", s.redundant_dropped}, {"compression_ratio", ratio});
}

}  // namespace qel::memgine
