// Lexical search: every node that is not replaced material, scored against
// the query words by exact term, stem, synonym and substring, weighted by idf.
#include <algorithm>
#include <cmath>

#include "node_text.hpp"
#include "qel/memgine/engine.hpp"
#include "qel/memgine/terms.hpp"

namespace qel::memgine {

namespace {

struct QueryWord {
  Needle word;
  std::optional<TermId> id{};
  std::optional<TermId> stem{};
  struct Synonym {
    std::optional<TermId> id;
    std::optional<TermId> stem;
  };
  std::vector<Synonym> synonyms{};
  std::size_t df = 0;
  float weight = 1.0f;
};

}  // namespace

LexicalHits Memgine::lexical_search(std::string_view query, std::size_t limit) const {
  return lexical_search(query, limit, nullptr);
}

LexicalHits Memgine::lexical_search(std::string_view query, std::size_t limit, OverlapScan* overlap) const {
  LexicalHits hits;
  const TermSet words = tokenize_words(query);
  if (words.empty()) return hits;
  const TextCache::Pass pass(*text_cache_);

  const float n = static_cast<float>(std::max<std::size_t>(graph.graph.node_count(), 1));

  struct Candidate {
    NodeIndex index;
    const NodeText* text;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(graph.graph.node_count());
  for (std::size_t i = 0; i < graph.graph.node_bound(); ++i) {
    const auto index = static_cast<NodeIndex>(i);
    const MemoryNode* node = graph.node(index);
    if (!node || is_replaced(node->node_type)) continue;
    candidates.push_back({index, &node_text(index, *node)});
  }

  // Looked up after every candidate's terms (and their stems) are interned: a
  // text the dictionary does not hold is no candidate's term or stem.
  const TermDictionary& dict = text_cache_->dictionary;
  std::vector<QueryWord> q;
  for (const auto& w : words) {
    QueryWord qw{Needle(w)};
    qw.id = dict.find(w);
    qw.stem = dict.find(stem_word(w));
    for (const auto& v : expand_synonyms(w)) qw.synonyms.push_back({dict.find(v), dict.find(stem_word(v))});
    q.push_back(std::move(qw));
  }

  // Only the query words' document frequencies matter for the scores. Which
  // words are terms of which candidate is kept for the scoring below (a
  // query has few words; longer ones fall back to looking again).
  const bool use_masks = q.size() <= 64;
  std::vector<std::uint64_t> exact(use_masks ? candidates.size() : 0, 0);
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    for (std::size_t k = 0; k < q.size(); ++k) {
      if (contains(candidates[c].text->terms, q[k].id)) {
        ++q[k].df;
        if (use_masks) exact[c] |= std::uint64_t{1} << k;
      }
    }
  }
  float possible = 0;
  for (auto& w : q) {
    if (w.df > 0) w.weight = std::max(std::log(n / (static_cast<float>(w.df) + 1.0f)), 0.1f);
    possible += 3.0f * w.weight;
  }

  // The overlap words share the kept substring answers with the query
  // words: both sets of needles must fit at once (see make_room_for_needles).
  std::vector<OverlapWord> owords;
  if (overlap && q.size() <= 63 && overlap->words.size() <= 63 && q.size() + overlap->words.size() <= 64) {
    owords = overlap_words(overlap->words, dict);
    overlap->by_node.assign(graph.graph.node_bound(), -1.0f);
    overlap->done = true;
    dict.make_room_for_needles(q.size() + owords.size());
  } else {
    overlap = nullptr;
  }
  WordSubstrings substrings(dict, q.size(), [&](std::size_t k) -> const Needle& { return q[k].word; });
  std::optional<WordSubstrings> overlap_substrings;
  if (overlap) {
    overlap_substrings.emplace(dict, owords.size(), [&](std::size_t k) -> const Needle& { return owords[k].word; });
  }
  std::vector<std::pair<float, NodeIndex>> kept;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const NodeText& t = *candidates[c].text;
    if (overlap) overlap->by_node[candidates[c].index] = word_overlap(owords, t, *overlap_substrings);
    float total = 0;
    std::optional<std::uint64_t> in_words;  // worked out when first needed
    auto has_text = [&](std::size_t k) {
      if (!substrings.wordy(k)) return t.contains_text(q[k].word);
      if (!in_words) in_words = substrings.mask(t.words);
      return ((*in_words >> k) & 1) != 0;
    };
    for (std::size_t k = 0; k < q.size(); ++k) {
      const QueryWord& w = q[k];
      const bool is_term = use_masks ? ((exact[c] >> k) & 1) != 0 : contains(t.terms, w.id);
      if (is_term) {
        total += 3.0f * w.weight;
      } else if (contains(t.term_stems, w.stem)) {
        total += 2.0f * w.weight;
      } else if (std::any_of(w.synonyms.begin(), w.synonyms.end(), [&](const QueryWord::Synonym& v) {
                   return contains(t.terms, v.id) || contains(t.term_stems, v.stem);
                 })) {
        total += 1.5f * w.weight;
      } else if (has_text(k)) {
        total += 1.0f * w.weight;
      }
    }
    if (possible > 0) {
      const float score = total / possible;
      if (score > 0) kept.emplace_back(score, candidates[c].index);
    }
  }
  // Best first, equal scores in node order (the order they were kept in): only
  // the first `limit` are sorted.
  const auto better = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  if (kept.size() > limit) {
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end(), better);
    kept.resize(limit);
  } else {
    std::sort(kept.begin(), kept.end(), better);
  }
  hits.nodes.reserve(kept.size());
  hits.scores.reserve(kept.size());
  for (const auto& [score, index] : kept) {
    hits.nodes.push_back(index);
    hits.scores.push_back(score);
  }
  return hits;
}

std::vector<NodeIndex> Memgine::lexical_search_nodes(std::string_view query, std::size_t limit) const {
  return lexical_search(query, limit).nodes;
}

}  // namespace qel::memgine
