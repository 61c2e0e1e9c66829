#pragma once
// What the searches derive from a node's text, kept per node index while the
// node's subject, body and content type stay as they were. Terms and words
// are interned as numbers, with the stem of each worked out once, so that a
// search compares numbers rather than texts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/base/text.hpp"
#include "qel/memgine/engine.hpp"
#include "qel/memgine/terms.hpp"
#include "term_rules.hpp"

namespace qel::memgine {

using TermId = std::uint32_t;

// Every text interned so far, and the stem of each (itself interned).
class TermDictionary {
 public:
  TermId intern(std::string_view text);
  std::optional<TermId> find(std::string_view text) const;
  // The id of stem_word(text of id).
  TermId stem_of(TermId id);
  std::string_view text(TermId id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }
  void clear();

  // Whether each word holds `needle` as a substring, by id: 0 not yet worked
  // out, 1 no, 2 yes. Texts never change under their ids, so the answers are
  // kept from one search to the next for the most recent needles.
  // make_room_for_needles(n) first: the references stay valid until the next call of it.
  void make_room_for_needles(std::size_t n) const {
    if (substring_answers_.size() + n > kKeptNeedles) substring_answers_.clear();
  }
  std::vector<std::uint8_t>& substring_answers(std::string_view needle) const {
    auto& a = needle_answers(needle).answers;
    if (a.size() < texts_.size()) a.resize(texts_.size(), 0);
    return a;
  }
  // The ids whose texts hold `needle`, ascending. Only ids added since the
  // last call are looked at, and of a needle of two bytes or more only those
  // that hold one of its byte pairs. The reference, as those of
  // substring_answers.
  const std::vector<TermId>& ids_containing(std::string_view needle) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct NeedleAnswers {
    std::vector<std::uint8_t> answers;  // by id: 0 not worked out, 1 no, 2 yes
    std::vector<TermId> matches;        // the looked-at ids whose answer is yes
    // Ids looked at: those below `scanned`, or with a pair bucket, the first
    // `scanned` ids of its list.
    std::size_t scanned = 0;
    std::size_t bucket = kNoBucket;
  };
  static constexpr std::size_t kNoBucket = SIZE_MAX;
  static constexpr std::size_t kPairBuckets = 4096;
  static std::size_t pair_bucket(char a, char b) {
    return (static_cast<unsigned char>(a) * 257u + static_cast<unsigned char>(b)) % kPairBuckets;
  }
  // Files a new id under the buckets of its text's byte pairs.
  void file_pairs(TermId id, std::string_view text);
  NeedleAnswers& needle_answers(std::string_view needle) const {
    auto it = substring_answers_.find(needle);
    if (it == substring_answers_.end()) it = substring_answers_.emplace(std::string(needle), NeedleAnswers()).first;
    return it->second;
  }
  // The bytes of a text, folded into 64 bits: a text whose bits do not cover
  // a needle's cannot hold it.
  static std::uint64_t byte_bits(std::string_view s);

  std::unordered_map<std::string, TermId, Hash, std::equal_to<>> ids_;
  std::vector<std::string_view> texts_;  // keys of ids_, by id (node-based map: stable)
  std::vector<TermId> stems_;            // by id; kNoStem until worked out
  std::vector<std::uint64_t> bits_;      // byte_bits of each text, by id
  // By pair bucket: the ids whose texts hold a byte pair of the bucket,
  // ascending, once each. An id of a failed intern may be listed too (the
  // next interned text takes its number): extra ids only cost a look.
  std::vector<std::vector<TermId>> pair_ids_;
  static constexpr std::size_t kKeptNeedles = 64;
  mutable std::unordered_map<std::string, NeedleAnswers, Hash, std::equal_to<>> substring_answers_;
};

// Sorted, without repeats.
using IdSet = std::vector<TermId>;

inline bool contains(const IdSet& set, TermId id) { return std::binary_search(set.begin(), set.end(), id); }
inline bool contains(const IdSet& set, std::optional<TermId> id) { return id && contains(set, *id); }

// The bytes and byte pairs a text holds, hashed into 256 bits each. A text
// that lacks one of a word's bytes or pairs cannot contain the word, which
// spares most substring searches.
class ByteGrams {
 public:
  ByteGrams() = default;
  explicit ByteGrams(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      set(bytes_, static_cast<unsigned char>(s[i]));
      if (i + 1 < s.size()) set(pairs_, pair(s[i], s[i + 1]));
    }
  }
  // False only when `needle` cannot be a substring of the text.
  bool may_contain(const ByteGrams& needle) const {
    for (int i = 0; i < 4; ++i) {
      if ((needle.bytes_[i] & ~bytes_[i]) != 0 || (needle.pairs_[i] & ~pairs_[i]) != 0) return false;
    }
    return true;
  }

 private:
  static unsigned pair(char a, char b) {
    return (static_cast<unsigned char>(a) * 31u + static_cast<unsigned char>(b)) & 255u;
  }
  static void set(std::uint64_t (&bits)[4], unsigned v) { bits[v >> 6] |= std::uint64_t{1} << (v & 63); }
  std::uint64_t bytes_[4] = {0, 0, 0, 0};
  std::uint64_t pairs_[4] = {0, 0, 0, 0};
};

// A word looked for as a substring.
struct Needle {
  std::string text;
  ByteGrams grams;
  explicit Needle(std::string t) : text(std::move(t)), grams(text) {}
};

struct NodeText {
  std::string lower;  // the subject, one blank and the body, lower-cased
  ByteGrams grams;    // of `lower`
  IdSet terms;        // extract_terms of `lower`
  IdSet term_stems;   // the stems of `terms`
  IdSet words;        // `lower` split at white space and ASCII punctuation
  IdSet word_stems;

  bool contains_text(const Needle& n) const {
    return grams.may_contain(n.grams) && lower.find(n.text) != std::string::npos;
  }
};

// Substring tests of a few needles (at most 63) against many node texts, by
// way of the texts' words. A needle of ASCII letters, digits and other bytes
// that split no words cannot straddle a word boundary, so it occurs in a text
// exactly when it occurs in one of the text's words; each distinct word is
// tested once per search instead of every text once per needle. Other needles
// ("wordy" false) are left to NodeText::contains_text.
class WordSubstrings {
 public:
  template <class GetNeedle>
  WordSubstrings(const TermDictionary& dictionary, std::size_t count, GetNeedle needle)
      : dictionary_(dictionary), memo_(dictionary.size(), 0) {
    dictionary.make_room_for_needles(std::min<std::size_t>(count, 63));
    for (std::size_t k = 0; k < count && k < 63; ++k) {
      const Needle& n = needle(k);
      needles_.push_back(&n);
      answers_.push_back(nullptr);
      if (word_bound(n.text)) {
        wordy_ |= std::uint64_t{1} << k;
        answers_.back() = &dictionary.substring_answers(n.text);
      }
    }
  }

  bool wordy(std::size_t k) const { return k < 63 && ((wordy_ >> k) & 1) != 0; }

  // Whether a needle can be answered through the words of a text.
  static bool word_bound(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x80 || detail::is_overlap_separator(b)) return false;
    }
    return true;
  }

  // Bit k set: wordy needle k occurs in the text.
  std::uint64_t mask(const IdSet& words) {
    std::uint64_t m = 0;
    for (TermId id : words) {
      if (id >= memo_.size()) memo_.resize(dictionary_.size(), 0);
      std::uint64_t& e = memo_[id];
      if (e == 0) e = kDone | of_word(id);
      m |= e;
    }
    return m & ~kDone;
  }

 private:
  static constexpr std::uint64_t kDone = std::uint64_t{1} << 63;

  std::uint64_t of_word(TermId id) const {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < needles_.size(); ++k) {
      if (((wordy_ >> k) & 1) == 0) continue;
      std::vector<std::uint8_t>& answers = *answers_[k];
      if (id >= answers.size()) answers.resize(dictionary_.size(), 0);
      std::uint8_t& a = answers[id];
      if (a == 0) a = dictionary_.text(id).find(needles_[k]->text) != std::string_view::npos ? 2 : 1;
      if (a == 2) m |= std::uint64_t{1} << k;
    }
    return m;
  }

  const TermDictionary& dictionary_;
  std::vector<const Needle*> needles_;
  std::vector<std::vector<std::uint8_t>*> answers_;  // kept answers of wordy needles
  std::uint64_t wordy_ = 0;
  std::vector<std::uint64_t> memo_;  // by word id; kDone once worked out
};

// Where a node's text holds an id, with the version of the text that put it
// there: a posting counts only while its node still has that text version.
struct Posting {
  NodeIndex node;
  std::uint32_t version;
};

// The inverted index of the cached node texts: per field of NodeText and per
// id, the nodes whose text holds the id. Entries of replaced texts, and of
// the texts of removed nodes, are left in place (their version no longer
// matches) and swept out in one rebuild once they outnumber the current ones.
// A text whose words are its terms (most prose) is filed under its terms and
// their stems only.
class PostingIndex {
 public:
  enum Field : std::size_t { kTerms = 0, kTermStems = 1, kWords = 2, kWordStems = 3 };

  // Calls f(posting) for each posting of the id in the field, current or
  // not (the caller checks the version).
  template <class F>
  void visit(Field field, std::optional<TermId> id, F&& f) const {
    if (!id) return;
    for (const Posting& p : list(field, *id)) f(p);
    if (field == kWords || field == kWordStems) {
      for (const Posting& p : list(field == kWords ? kTerms : kTermStems, *id)) {
        if (p.node < words_are_terms_.size() && words_are_terms_[p.node]) f(p);
      }
    }
  }
  // The version of the node's current text; 0 for none.
  std::uint32_t version(NodeIndex node) const { return node < versions_.size() ? versions_[node] : 0; }
  std::size_t stale() const { return stale_; }
  std::size_t current() const { return current_; }
  // The ids the current texts hold.
  std::size_t held_ids() const { return held_; }
  // The postings a text is filed under.
  static std::size_t postings_of(const NodeText& text);

  // A version number no text has had.
  std::uint32_t next_version() { return ++last_version_; }
  // Files `text` under `version` (which must come from next_version).
  void add(NodeIndex node, const NodeText& text, std::uint32_t version);
  // Makes `version` (of `text`) the node's current one; `previous`, the text
  // it replaces (if any), becomes stale. The node's version slot must exist
  // (make_room).
  void commit(NodeIndex node, std::uint32_t version, const NodeText& text, const NodeText* previous) noexcept;
  // The node is gone: its current text, `text`, becomes stale.
  void retire(NodeIndex node, const NodeText& text) noexcept;
  void make_room(std::size_t node_bound) {
    if (versions_.size() < node_bound) versions_.resize(node_bound, 0);
    if (words_are_terms_.size() < node_bound) words_are_terms_.resize(node_bound, 0);
  }
  bool wants_rebuild() const {
    return stale_ > current_ + kSlack || last_version_ > UINT32_MAX - kSlack;
  }
  void clear();

  // Empties the lists; the caller adds every current text again (renumbered).
  void restart();

 private:
  static constexpr std::size_t kSlack = 4096;
  static bool words_are_terms(const NodeText& text) { return text.words == text.terms; }
  // Adds `by` to the count of current postings of each id the text is filed
  // under.
  void count_holders(const NodeText& text, int by) noexcept;
  std::span<const Posting> list(Field field, TermId id) const {
    const auto& lists = lists_[field];
    if (id >= lists.size()) return {};
    return lists[id];
  }
  std::array<std::vector<std::vector<Posting>>, 4> lists_;
  std::vector<std::uint32_t> versions_;        // by node index
  std::vector<std::uint8_t> words_are_terms_;  // by node index, of the current version
  std::uint32_t last_version_ = 0;
  std::size_t current_ = 0;  // postings of current texts
  std::size_t stale_ = 0;    // postings left behind by replaced texts and removed nodes
  std::vector<std::uint32_t> holders_;  // by id: its current postings
  std::size_t held_ = 0;                // ids with current postings
};

struct Memgine::TextCache {
  struct Entry {
    bool filled = false;
    std::string subject;
    std::string body;
    ContentType content_type;
    NodeText text;
  };
  // By node index. A deque, so that growing it keeps the texts handed out
  // earlier in the same search in place.
  std::deque<Entry> entries;
  TermDictionary dictionary;
  PostingIndex index;

  // By node index, brought up to date for the nodes the graph notes as
  // touched (Memgine::refresh_texts):
  // the text version searches count for the node; 0 for vacant slots and
  // replaced material.
  std::vector<std::uint32_t> live;
  // What context assembly and the skill lookup ask of every node, so that
  // they need not read the nodes themselves; 0 for vacant slots.
  static constexpr std::uint8_t kRestricted = 1;     // the body holds "[RESTRICTED:"
  static constexpr std::uint8_t kHiddenScope = 2;    // scope "draft" or "hypothetical" in any case
  static constexpr std::uint8_t kFact = 4;           // node_type fact
  static constexpr std::uint8_t kConstraint = 8;     // kind constraint
  static constexpr std::uint8_t kSkill = 16;         // node_type skill
  static constexpr std::uint8_t kPathsOrUses = 32;   // has paths or a use count
  std::vector<std::uint8_t> traits;
  // The nodes' created_at, for the fast context's order by time.
  std::vector<Timestamp> created;
  // Set when the above cannot be trusted for any node (after a failed
  // rebuild, or on request): the next refresh looks at every node.
  bool refresh_all = false;
  // Postings filed and postings made stale since the dictionary was last
  // made from the texts there were.
  std::size_t turnover = 0;

  // The dictionary keeps every word any text ever held. Whether most of its
  // words are in no text any more (texts replaced by texts of new words, as a
  // skill whose code is replaced again and again, or nodes removed), so that
  // it should be made again from the texts there are: it holds more words of
  // nothing than words of the current texts. Making it again works every
  // text out again, about what filing the current postings cost: it waits
  // until at least that many were filed or made stale since it was last
  // made, so that it costs a constant share of the edits. A word of nothing
  // came with a posting filed since, or went with one made stale since, so
  // that the words of nothing stay below the larger of the words of the
  // current texts (with the slack) and their postings.
  bool dictionary_outgrown() const {
    constexpr std::size_t kSlack = 4096;
    const std::size_t held = index.held_ids();
    return dictionary.size() - held > held + kSlack && turnover >= index.current();
  }

  // The node at `node` is gone: its text leaves the index and the entry.
  void retire(NodeIndex node);

  // Files every filled entry's text again under fresh versions, dropping the
  // stale postings.
  void rebuild_index();
  void clear() {
    entries.clear();
    dictionary.clear();
    index.clear();
    live.clear();
    traits.clear();
    created.clear();
    refresh_all = false;
    turnover = 0;
  }
};

NodeText derive_node_text(const MemoryNode& node, TermDictionary& dictionary);

// A query word of the word overlap, with what its matching needs.
struct OverlapWord {
  Needle word;
  std::optional<TermId> stem{};
  std::vector<std::optional<TermId>> synonyms{};
};

// The distinct words of the lower-cased query, split at white space and ASCII
// punctuation; looked up once every candidate's words are interned.
inline std::vector<std::string> overlap_query(std::string_view query) {
  std::vector<std::string> words;
  detail::for_each_piece(text::to_lower(query), detail::is_overlap_separator,
                         [&](std::string_view w) { words.emplace_back(w); });
  detail::sort_unique(words);
  return words;
}

inline std::vector<OverlapWord> overlap_words(std::vector<std::string> words, const TermDictionary& dict) {
  std::vector<OverlapWord> out;
  for (auto& w : words) {
    OverlapWord o{Needle(w)};
    o.stem = dict.find(stem_word(w));
    for (const auto& s : expand_synonyms(w)) o.synonyms.push_back(dict.find(s));
    out.push_back(std::move(o));
  }
  return out;
}

inline float word_overlap(const std::vector<OverlapWord>& q, const NodeText& t, WordSubstrings& substrings) {
  if (q.empty()) return 0.0f;
  std::size_t matched = 0;
  std::optional<std::uint64_t> in_words;  // worked out when first needed
  for (std::size_t k = 0; k < q.size(); ++k) {
    const OverlapWord& w = q[k];
    bool found;
    if (substrings.wordy(k)) {
      if (!in_words) in_words = substrings.mask(t.words);
      found = ((*in_words >> k) & 1) != 0;
    } else {
      found = t.contains_text(w.word);
    }
    const bool hit = found || contains(t.word_stems, w.stem) ||
                     std::any_of(w.synonyms.begin(), w.synonyms.end(),
                                 [&](std::optional<TermId> s) { return contains(t.words, s); });
    matched += hit ? 1 : 0;
  }
  return static_cast<float>(matched) / static_cast<float>(q.size());
}

// A context build's word overlap, worked out by the lexical search that
// precedes it while that visits every node anyway, so that the nodes are
// read once per build rather than twice.
struct Memgine::OverlapScan {
  std::vector<std::string> words;  // overlap_query of the query
  std::vector<float> by_node;      // by node index; negative where not worked out
  bool done = false;               // false: the search did not get to it
};


}  // namespace qel::memgine
