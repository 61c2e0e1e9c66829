// Lexical search: every node that is not replaced material, scored against
// the query words by exact term, stem, synonym and substring, weighted by idf.
#include <algorithm>
#include <cmath>

#include "node_text.hpp"
#include "qel/memgine/engine.hpp"
#include "qel/memgine/terms.hpp"
#include "term_rules.hpp"

namespace qel::memgine {

namespace {

struct QueryWord {
  std::string word;
  std::string stem;
  struct Synonym {
    std::string word;
    std::string stem;
  };
  std::vector<Synonym> synonyms;
  std::size_t df = 0;
  float weight = 1.0f;
};

}  // namespace

LexicalHits Memgine::lexical_search(std::string_view query, std::size_t limit) const {
  LexicalHits hits;
  std::vector<QueryWord> q;
  for (auto& w : tokenize_words(query)) {
    QueryWord qw;
    qw.stem = stem_word(w);
    for (auto& v : expand_synonyms(w)) {
      std::string s = stem_word(v);
      qw.synonyms.push_back({std::move(v), std::move(s)});
    }
    qw.word = std::move(w);
    q.push_back(std::move(qw));
  }
  if (q.empty()) return hits;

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

  // Only the query words' document frequencies matter for the scores.
  for (const auto& c : candidates) {
    for (auto& w : q) w.df += detail::contains_sorted(c.text->terms, w.word) ? 1 : 0;
  }
  for (auto& w : q) {
    if (w.df > 0) w.weight = std::max(std::log(n / (static_cast<float>(w.df) + 1.0f)), 0.1f);
  }

  std::vector<std::pair<float, NodeIndex>> kept;
  for (const auto& c : candidates) {
    const NodeText& t = *c.text;
    float total = 0;
    float possible = 0;
    for (const auto& w : q) {
      possible += 3.0f * w.weight;
      if (detail::contains_sorted(t.terms, w.word)) {
        total += 3.0f * w.weight;
      } else if (detail::has_stem(t.terms, t.terms_non_ascii, w.stem)) {
        total += 2.0f * w.weight;
      } else if (std::any_of(w.synonyms.begin(), w.synonyms.end(), [&](const QueryWord::Synonym& v) {
                   return detail::contains_sorted(t.terms, v.word) ||
                          detail::has_stem(t.terms, t.terms_non_ascii, v.stem);
                 })) {
        total += 1.5f * w.weight;
      } else if (t.lower.find(w.word) != std::string::npos) {
        total += 1.0f * w.weight;
      }
    }
    if (possible > 0) {
      const float score = total / possible;
      if (score > 0) kept.emplace_back(score, c.index);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (kept.size() > limit) kept.resize(limit);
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
