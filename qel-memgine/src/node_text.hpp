#pragma once
// What the searches derive from a node's text, kept per node index while the
// node's subject, body and content type stay as they were. Terms and words
// are interned as numbers, with the stem of each worked out once, so that a
// search compares numbers rather than texts.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/memgine/engine.hpp"

namespace qel::memgine {

using TermId = std::uint32_t;

// Every text interned so far, and the stem of each (itself interned).
class TermDictionary {
 public:
  TermId intern(std::string_view text);
  std::optional<TermId> find(std::string_view text) const;
  // The id of stem_word(text of id).
  TermId stem_of(TermId id);
  void clear();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, TermId, Hash, std::equal_to<>> ids_;
  std::vector<std::string_view> texts_;  // keys of ids_, by id (node-based map: stable)
  std::vector<TermId> stems_;            // by id; kNoStem until worked out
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
};

NodeText derive_node_text(const MemoryNode& node, TermDictionary& dictionary);

}  // namespace qel::memgine
