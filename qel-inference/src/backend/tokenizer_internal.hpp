#pragma once
// The parts of the tokenizer pipeline (see tokenizer.hpp for the order they
// run in). Each part is built once from its JSON section and is immutable
// afterwards; the BPE word cache is the only shared mutable state and guards
// itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/inference/backend/tokenizer.hpp"

namespace qel::inference::backend::tok {

using Status = std::expected<void, std::string>;

// A non-owning reference to a callable, cheap to pass down the pipeline. The
// callable must outlive the reference (it is always a caller's local).
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F& f) noexcept  // NOLINT: implicit on purpose
      : obj_(&f), call_([](void* o, Args... a) -> R { return (*static_cast<F*>(o))(std::forward<Args>(a)...); }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// ---------------------------------------------------------------------------
// Text helpers (tokenizer_text.cpp)

// Length in bytes of the UTF-8 character starting with lead byte `b` (1 for
// a stray byte, so loops always advance).
inline std::size_t utf8_len(unsigned char b) noexcept {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}
// The code point at s[i] (valid UTF-8 assumed) and its length.
char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t* len) noexcept;
// The code point ending just before s[end] (valid UTF-8 assumed).
char32_t utf8_decode_before(std::string_view s, std::size_t end, std::size_t* len) noexcept;

// Unicode properties used by added-token and pre-tokenizer rules.
bool is_whitespace(char32_t c) noexcept;    // White_Space
bool is_alphanumeric(char32_t c) noexcept;  // Alphabetic or a numeric category
bool is_numeric(char32_t c) noexcept;       // Nd, Nl or No

// The byte-level alphabet: every byte has a printable stand-in character so
// that byte strings can live in a text vocabulary. Bytes that are printable
// Latin-1 stand for themselves; the others take U+0100 upward in byte order.
struct ByteLevelAlphabet {
  std::array<std::string, 256> encoded;  // byte → UTF-8 of its stand-in
  std::array<std::int16_t, 324> decoded;  // stand-in code point → byte, or -1
  static const ByteLevelAlphabet& get();
};
// The stand-ins of every byte of `s`.
std::string byte_level_encode(std::string_view s);

// ---------------------------------------------------------------------------
// Hand-written matchers for well-known split patterns (tokenizer_scan.cpp).
// They require valid UTF-8.
class PatternScanner {
 public:
  enum class Kind { kNone, kQwen, kLlama3, kGpt2 };
  static Kind kind_of(std::string_view pattern);
  // Builds the character tables now rather than on the first search.
  static void warm_up();
  static Status find_all(Kind kind, std::string_view text, FunctionRef<Status(std::size_t, std::size_t)> on_match);
};

// ---------------------------------------------------------------------------
// Regular expressions (tokenizer_regex.cpp): Oniguruma, UTF-8, its default
// syntax. Immutable after compile; searches from many threads are safe.
class Regex {
 public:
  static std::expected<Regex, std::string> compile(std::string_view pattern);
  // The [start, end) of the leftmost match at or after `from`, or nothing.
  std::expected<std::optional<std::pair<std::size_t, std::size_t>>, std::string> search(
      std::string_view text, std::size_t from) const;
  // Every match, in order, as the usual "find all" iteration yields them: an
  // empty match directly at the end of the previous match is skipped. Uses a
  // hand-written matcher for the well-known patterns.
  Status find_all(std::string_view text,
                  FunctionRef<Status(std::size_t, std::size_t)> on_match) const;
  // The same with Oniguruma alone (to check the hand-written matchers).
  Status find_all_onig(std::string_view text,
                       FunctionRef<Status(std::size_t, std::size_t)> on_match) const;

 private:
  struct Handle;
  std::shared_ptr<Handle> re_;
  PatternScanner::Kind scan_ = PatternScanner::Kind::kNone;
};

// ---------------------------------------------------------------------------
// Normalizers (tokenizer_normalize.cpp)
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites `s` in place.
  virtual Status normalize(std::string& s) const = 0;
};
// Builds from the "normalizer" section; null gives nullptr.
std::expected<std::unique_ptr<Normalizer>, std::string> make_normalizer(const json::Value& v,
                                                                        std::string_view where);

// ---------------------------------------------------------------------------
// Pre-tokenizers (tokenizer_pretok.cpp)

// One stretch of text on its way to the model. With byte_level set, the
// stretch's logical text is the byte-level stand-ins of `text` (kept as raw
// bytes so the model can index its per-byte table directly).
struct Piece {
  std::string_view text;
  bool byte_level = false;
};
using PieceSink = FunctionRef<Status(Piece)>;

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Cuts `piece` into pieces, passed to `next` in order. Empty pieces are
  // never passed on.
  virtual Status split(Piece piece, PieceSink next) const = 0;

  // What the encoder needs to run the usual byte-level chains in one loop:
  // the pattern whose every match (and gap) becomes a piece, when this
  // pre-tokenizer is a split that keeps everything or a byte-level one that
  // splits by its pattern without adding a space...
  virtual const Regex* isolating_regex() const { return nullptr; }
  // ...and whether it marks pieces byte-level without changing their text
  // (splitting them by isolating_regex() when that is set).
  virtual bool marks_byte_level() const { return false; }
};
// Builds the pre-tokenizer chain (a Sequence flattened) from the
// "pre_tokenizer" section; null gives an empty chain.
std::expected<std::vector<std::unique_ptr<PreTokenizer>>, std::string> make_pre_tokenizers(
    const json::Value& v, std::string_view where);

// ---------------------------------------------------------------------------
// BPE model (tokenizer_bpe.cpp)

// An open-addressing map from a token pair to its merge (rank, result id).
class MergeMap {
 public:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t id;
  };
  void reserve(std::size_t n);
  // Inserts or replaces (a pair listed twice keeps its last rank).
  void put(std::uint32_t a, std::uint32_t b, Merge m);
  const Merge* find(std::uint32_t a, std::uint32_t b) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::uint64_t key = (std::uint64_t{a} << 32) | b;
    std::size_t i = hash(key);
    for (;;) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.merge;
      if (s.key == kEmpty) return nullptr;
      i = (i + 1) & mask_;
    }
  }
  std::size_t size() const noexcept { return size_; }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key = kEmpty;
    Merge merge{};
  };
  std::size_t hash(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow();
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringIdMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// Word → ids for short words, shared by all threads. Each entry fills one
// cache line (a word of up to kMaxWordBytes bytes and up to kMaxIds ids), so
// a hit costs one memory access. Entries live in shards with open addressing,
// each shard behind its own mutex. Bounded: a shard that is three quarters
// full takes no more words (a cache of deterministic results, so a miss only
// costs time).
class WordCache {
 public:
  static constexpr std::size_t kMaxWordBytes = 21;
  static constexpr std::size_t kMaxIds = 8;

  bool get(std::string_view word, bool byte_level, std::vector<std::uint32_t>& out) const;
  void put(std::string_view word, bool byte_level, std::span<const std::uint32_t> ids) const;

 private:
  static constexpr std::size_t kShards = 32;
  static constexpr std::size_t kSlots = 2048;  // per shard, a power of two
  struct alignas(64) Entry {
    std::uint64_t hash;  // 0: empty
    std::uint8_t len;
    std::uint8_t n_ids;
    std::uint8_t byte_level;
    char key[kMaxWordBytes];
    std::uint32_t ids[kMaxIds];
  };
  static_assert(sizeof(Entry) == 64);
  struct Shard {
    std::mutex mu;                   // guards slots and used
    std::unique_ptr<Entry[]> slots;  // allocated by the first put
    std::size_t used = 0;
  };
  static std::uint64_t hash(std::string_view word, bool byte_level) noexcept;
  mutable std::array<Shard, kShards> shards_;
};

class BpeModel {
 public:
  static std::expected<std::unique_ptr<BpeModel>, std::string> from_json(const json::Value& model);

  // Appends the ids of one word.
  Status encode_word(Piece word, std::vector<std::uint32_t>& out) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The token text of `id`, or nullptr.
  const std::string* id_to_token(std::uint32_t id) const;
  std::size_t vocab_size() const { return vocab_.size(); }
  // One past the largest id in the vocabulary.
  std::uint32_t id_bound() const { return static_cast<std::uint32_t>(id_to_token_.size()); }

 private:
  Status initial_symbols(Piece word, std::vector<std::uint32_t>& syms) const;
  void merge(std::vector<std::uint32_t>& syms) const;
  void merge_long(std::vector<std::uint32_t>& syms) const;

  StringIdMap vocab_;
  std::vector<std::string> id_to_token_;
  std::vector<bool> has_id_;
  MergeMap merges_;
  // The id of every byte's byte-level stand-in when all 256 are in the
  // vocabulary and words carry no prefix or suffix (the fast path).
  std::array<std::uint32_t, 256> byte_ids_{};
  bool byte_ids_complete_ = false;
  std::optional<std::string> unk_token_;
  std::string prefix_;  // continuing_subword_prefix
  std::string suffix_;  // end_of_word_suffix
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
  WordCache cache_;
};

// ---------------------------------------------------------------------------
// Added tokens (tokenizer_added.cpp)
struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// Finds added tokens in text: the leftmost match, and among matches starting
// there the longest. The patterns form a trie, walked from each position that
// can start one: the work per position is bounded by the longest added token,
// not by how many tokens share a prefix, so a split is linear in the text.
class AddedTokenMatcher {
 public:
  // `patterns[i]` is the text to look for for `tokens[i]`.
  void build(std::vector<std::string> patterns, std::vector<const AddedToken*> tokens);
  bool empty() const { return patterns_.empty(); }
  // Splits `text` into stretches, each either an added token's id or plain
  // text, with the single_word/lstrip/rstrip rules applied.
  struct Segment {
    std::size_t start, end;
    std::optional<std::uint32_t> id;
  };
  void split(std::string_view text, std::vector<Segment>& out) const;

 private:
  // The trie node reached from node by byte b, or 0.
  std::uint32_t child(std::uint32_t node, unsigned char b) const {
    auto it = edges_.find((static_cast<std::uint64_t>(node) << 8) | b);
    return it == edges_.end() ? 0 : it->second;
  }

  std::vector<std::string> patterns_;
  std::vector<const AddedToken*> tokens_;
  // Trie nodes are numbered from 1 (0: none). root_[b] is the node of the
  // one-byte prefix b; edges_ maps (node << 8 | byte) to the next node;
  // ends_[node] is the pattern ending there (the first listed), or -1.
  std::array<std::uint32_t, 256> root_{};
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
  std::vector<std::int32_t> ends_;
  int single_first_ = -1;  // the one first byte of all patterns, or -1
};

// ---------------------------------------------------------------------------
// Post-processing and decoding (tokenizer_post.cpp)
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many ids process() adds to one sequence when adding special tokens.
  virtual std::size_t added_count() const = 0;
  // One past the largest id process() can add; 0 when it adds none.
  virtual std::uint64_t id_bound() const = 0;
  virtual void process(std::vector<std::uint32_t>& ids, bool add_special_tokens) const = 0;
};
std::expected<std::unique_ptr<PostProcessor>, std::string> make_post_processor(const json::Value& v,
                                                                               std::string_view where);

struct Truncation {
  std::size_t max_length = 0;
  std::size_t stride = 0;
  bool left = false;         // cut from the start instead of the end
  bool only_second = false;  // a single sequence cannot be cut this way
};
std::expected<std::optional<Truncation>, std::string> make_truncation(const json::Value& v);

// The most ids a padding setting may ask for (a fixed length, or the multiple
// to round up to): padding runs on every encode, so a setting of billions is
// refused when the file is read rather than failing every text.
inline constexpr std::size_t kMaxPadding = std::size_t{1} << 20;

struct Padding {
  std::optional<std::size_t> fixed;  // else the sequence's own length
  std::optional<std::size_t> multiple_of;
  std::uint32_t pad_id = 0;
  bool left = false;
};
std::expected<std::optional<Padding>, std::string> make_padding(const json::Value& v);

enum class DecoderKind { kNone, kByteLevel };
std::expected<DecoderKind, std::string> make_decoder(const json::Value& v, std::string_view where);

// Reads one JSON field with a readable error naming it.
std::expected<bool, std::string> get_bool(const json::Value& obj, std::string_view key, bool dflt,
                                          std::string_view where);
std::expected<std::string, std::string> get_type(const json::Value& obj, std::string_view where);

}  // namespace qel::inference::backend::tok

namespace qel::inference::backend {

struct Tokenizer::Impl {
  std::vector<tok::AddedToken> added;
  tok::StringIdMap added_by_content;
  std::unordered_map<std::uint32_t, std::size_t> added_by_id;  // id → index in `added`
  tok::AddedTokenMatcher raw_matcher;         // tokens matched on the raw text
  tok::AddedTokenMatcher normalized_matcher;  // tokens matched after normalizing
  std::unique_ptr<tok::Normalizer> normalizer;
  std::vector<std::unique_ptr<tok::PreTokenizer>> pre_tokenizers;
  std::unique_ptr<tok::BpeModel> model;
  std::unique_ptr<tok::PostProcessor> post;
  std::optional<tok::Truncation> truncation;
  std::optional<tok::Padding> padding;
  tok::DecoderKind decoder = tok::DecoderKind::kNone;
  // Per id (below id_bound): the decoder's bytes for the token, and whether
  // decode skips it when asked to skip special tokens.
  std::vector<std::uint32_t> piece_offsets;  // id_bound + 1 offsets into piece_bytes
  std::string piece_bytes;
  std::vector<std::uint8_t> id_flags;  // bit 0: names a token, bit 1: special
  std::uint32_t id_bound = 0;
  std::size_t vocab_size = 0;

  // Set when the pre-tokenizers amount to "split by this pattern, then
  // byte-level": the encoder then runs that in one loop.
  const tok::Regex* byte_level_split = nullptr;

  tok::Status encode_plain(std::string_view text, std::vector<std::uint32_t>& out) const;
  tok::Status run_pre_tokenizers(std::size_t stage, tok::Piece piece, tok::PieceSink sink) const;
};

}  // namespace qel::inference::backend
