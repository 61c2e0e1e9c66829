// Lexical search: every node that is not replaced material, scored against
// the query words by exact term, stem, synonym and substring, weighted by idf.
#include <algorithm>
#include <cmath>
#include <span>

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
  refresh_texts();
  const TextCache& cache = *text_cache_;

  const float n = static_cast<float>(std::max<std::size_t>(graph.graph.node_count(), 1));

  // The candidates are the nodes that are not replaced material: those with
  // a live text version. A posting counts when its node is a candidate and
  // its version is the node's current one.
  const PostingIndex& index = cache.index;
  const std::size_t bound = graph.graph.node_bound();
  const std::vector<std::uint32_t>& live = cache.live;
  const auto current = [&](const Posting& p) { return p.node < bound && live[p.node] == p.version; };
  const auto for_each_candidate = [&](auto&& f) {
    for (std::size_t i = 0; i < bound; ++i) {
      if (live[i] != 0) f(static_cast<NodeIndex>(i), cache.entries[i].text);
    }
  };

  // Looked up after every candidate's terms (and their stems) are interned: a
  // text the dictionary does not hold is no candidate's term or stem.
  const TermDictionary& dict = cache.dictionary;
  std::vector<QueryWord> q;
  for (const auto& w : words) {
    QueryWord qw{Needle(w)};
    qw.id = dict.find(w);
    qw.stem = dict.find(stem_word(w));
    for (const auto& v : expand_synonyms(w)) qw.synonyms.push_back({dict.find(v), dict.find(stem_word(v))});
    q.push_back(std::move(qw));
  }

  // Only the query words' document frequencies matter for the scores.
  for (auto& w : q) {
    index.visit(PostingIndex::kTerms, w.id, [&](const Posting& p) { w.df += current(p) ? 1 : 0; });
  }
  float possible = 0;
  for (auto& w : q) {
    if (w.df > 0) w.weight = std::max(std::log(n / (static_cast<float>(w.df) + 1.0f)), 0.1f);
    possible += 3.0f * w.weight;
  }

  std::vector<OverlapWord> owords;
  if (overlap && q.size() <= 63 && overlap->words.size() <= 63 && q.size() + overlap->words.size() <= 64) {
    owords = overlap_words(overlap->words, dict);
    overlap->by_node.assign(bound, -1.0f);
    overlap->done = true;
  } else {
    overlap = nullptr;
  }
  // The substring answers of both sets of words are kept at once.
  dict.make_room_for_needles(q.size() + owords.size());

  // Calls hit(node) for each candidate whose text holds `needle`: through the
  // words that hold it where it cannot straddle two words, else text by text.
  const auto for_each_holder = [&](const Needle& needle, auto&& hit) {
    if (WordSubstrings::word_bound(needle.text)) {
      for (TermId id : dict.ids_containing(needle.text)) {
        index.visit(PostingIndex::kWords, id, [&](const Posting& p) {
          if (current(p)) hit(p.node);
        });
      }
    } else {
      for_each_candidate([&](NodeIndex node, const NodeText& t) {
        if (t.contains_text(needle)) hit(node);
      });
    }
  };

  // Each word adds, to every node it matches, its weight times the factor of
  // the best way it matches (exact term 3, stem 2, synonym 1.5, substring 1),
  // word by word in query order as a node-by-node loop would.
  static constexpr float kFactor[] = {0.0f, 1.0f, 1.5f, 2.0f, 3.0f};
  std::vector<float> total(bound, 0.0f);
  std::vector<std::uint8_t> best(bound, 0);  // the current word's best factor index
  std::vector<std::uint8_t> in_scored(bound, 0);
  std::vector<NodeIndex> scored;   // nodes some word matched
  std::vector<NodeIndex> matched;  // nodes the current word matched
  for (const QueryWord& w : q) {
    matched.clear();
    const auto raise = [&](NodeIndex node, std::uint8_t factor) {
      std::uint8_t& b = best[node];
      if (b == 0) matched.push_back(node);
      if (b < factor) b = factor;
    };
    const auto raise_all = [&](PostingIndex::Field field, std::optional<TermId> id, std::uint8_t factor) {
      index.visit(field, id, [&](const Posting& p) {
        if (current(p)) raise(p.node, factor);
      });
    };
    raise_all(PostingIndex::kTerms, w.id, 4);
    raise_all(PostingIndex::kTermStems, w.stem, 3);
    for (const auto& v : w.synonyms) {
      raise_all(PostingIndex::kTerms, v.id, 2);
      raise_all(PostingIndex::kTermStems, v.stem, 2);
    }
    for_each_holder(w.word, [&](NodeIndex node) { raise(node, 1); });
    for (NodeIndex node : matched) {
      total[node] += kFactor[best[node]] * w.weight;
      best[node] = 0;
      if (!in_scored[node]) {
        in_scored[node] = 1;
        scored.push_back(node);
      }
    }
  }
  std::vector<std::pair<float, NodeIndex>> kept;
  if (possible > 0) {
    for (NodeIndex node : scored) {
      const float score = total[node] / possible;
      if (score > 0) kept.emplace_back(score, node);
    }
  }

  // The word overlap: the share of the overlap words each candidate holds
  // (as a substring, by a word's stem or by a synonym among its words).
  if (overlap) {
    for_each_candidate([&](NodeIndex node, const NodeText&) { overlap->by_node[node] = 0.0f; });
    if (!owords.empty()) {
      std::vector<std::uint8_t> count(bound, 0);
      std::vector<std::uint8_t> hit(bound, 0);
      for (const OverlapWord& w : owords) {
        matched.clear();
        const auto once = [&](NodeIndex node) {
          if (!hit[node]) {
            hit[node] = 1;
            matched.push_back(node);
          }
        };
        const auto once_all = [&](PostingIndex::Field field, std::optional<TermId> id) {
          index.visit(field, id, [&](const Posting& p) {
            if (current(p)) once(p.node);
          });
        };
        for_each_holder(w.word, once);
        once_all(PostingIndex::kWordStems, w.stem);
        for (const auto& s : w.synonyms) once_all(PostingIndex::kWords, s);
        for (NodeIndex node : matched) {
          ++count[node];
          hit[node] = 0;
        }
      }
      for (std::size_t i = 0; i < bound; ++i) {
        if (count[i] != 0) overlap->by_node[i] = static_cast<float>(count[i]) / static_cast<float>(owords.size());
      }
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
