// Byte-pair encoding: a word starts as one symbol per character (per byte
// for byte-level words) and the listed merges are applied, lowest rank first
// and leftmost first among equal ranks, until none applies.
#include <algorithm>
#include <cstring>
#include <queue>

#include <fmt/format.h>

#include "backend/tokenizer_internal.hpp"

namespace qel::inference::backend::tok {

// ---------------------------------------------------------------------------
// MergeMap

void MergeMap::reserve(std::size_t n) {
  // Capacity is a power of two of at least twice n, so the table stays at most half full. For n =
  // 20 it goes 16, 32, 64, which gives a mask of 63 and a shift of 58: hash() then keeps the top 6
  // bits of the product, always a valid slot index.
  std::size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  if (cap <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  // put() counts each entry again as it is reinserted. It cannot call grow() from here, because
  // the old entries filled at most half of a smaller table.
  size_ = 0;
  for (const Slot& s : old)
    if (s.key != kEmpty) put(static_cast<std::uint32_t>(s.key >> 32), static_cast<std::uint32_t>(s.key), s.merge);
}

// From an empty map this gives 32 slots. The ninth entry in a table of 16 asks for room for 18,
// which gives 64 slots.
void MergeMap::grow() { reserve(std::max<std::size_t>(16, size_ * 2 + 2)); }

void MergeMap::put(std::uint32_t a, std::uint32_t b, Merge m) {
  // Growing has to come before hash(), since it changes shift_ and mask_. It also gives a new map
  // its first slots; until then shift_ is 64, which is not a valid shift for a 64-bit value.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  // The key equals kEmpty only if both ids are 0xFFFFFFFF, and from_json refuses that id.
  const std::uint64_t key = (std::uint64_t{a} << 32) | b;
  std::size_t i = hash(key);
  for (;;) {
    Slot& s = slots_[i];
    if (s.key == key) {
      s.merge = m;
      return;
    }
    if (s.key == kEmpty) {
      s.key = key;
      s.merge = m;
      ++size_;
      return;
    }
    // Linear probing with wraparound. It ends because at least half of the slots are empty.
    i = (i + 1) & mask_;
  }
}

// ---------------------------------------------------------------------------
// WordCache

std::uint64_t WordCache::hash(std::string_view word, bool byte_level) noexcept {
  // The length is part of the seed because the last partial block is padded with zeros: without
  // it, "a" and "a" followed by a zero byte would hash alike. The byte_level bit separates the
  // same text seen in the two modes.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (word.size() * 2 + byte_level);
  std::size_t i = 0;
  for (; i + 8 <= word.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, word.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  std::uint64_t w = 0;
  // Copies the remaining 0 to 7 bytes; the rest of w stays zero.
  std::memcpy(&w, word.data() + i, word.size() - i);
  h = (h ^ w) * 0x94D049BB133111EBull;
  h ^= h >> 29;
  return h | 1;  // never 0, which marks an empty slot
}

bool WordCache::get(std::string_view word, bool byte_level, std::vector<std::uint32_t>& out) const {
  if (word.size() > kMaxWordBytes) return false;
  const std::uint64_t h = hash(word, byte_level);
  // The top five bits pick one of the 32 shards. The slot index below comes from bits 1 to 11, so
  // the two choices use different bits, and bit 0 is left out because hash() always sets it.
  Shard& sh = shards_[h >> 59];
  std::lock_guard lock(sh.mu);
  if (!sh.slots) return false;
  // The probe is certain to meet an empty slot, because put() stops filling a shard at 1536 of its
  // 2048 slots.
  for (std::size_t i = (h >> 1) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    const Entry& e = sh.slots[i];
    // Entries are never removed, so an empty slot proves that the word was not stored further
    // along.
    if (e.hash == 0) return false;
    // The whole key is compared as well as the hash, so two words with equal hashes cannot get
    // each other's ids.
    if (e.hash == h && e.len == word.size() && e.byte_level == byte_level &&
        std::memcmp(e.key, word.data(), word.size()) == 0) {
      // Appends to what the caller already has in out; a miss leaves out untouched.
      for (std::size_t k = 0; k < e.n_ids; ++k) out.push_back(e.ids[k]);
      return true;
    }
  }
}

void WordCache::put(std::string_view word, bool byte_level, std::span<const std::uint32_t> ids) const {
  // Longer words or results do not fit in an Entry. They are simply encoded again each time.
  if (word.size() > kMaxWordBytes || ids.size() > kMaxIds) return;
  const std::uint64_t h = hash(word, byte_level);
  Shard& sh = shards_[h >> 59];
  std::lock_guard lock(sh.mu);
  if (!sh.slots) sh.slots = std::make_unique<Entry[]>(kSlots);  // zeroed: all empty
  // 2048 / 4 * 3 = 1536. The limit is needed for more than speed: the probe loops here and in
  // get() have no other end than a match or an empty slot.
  if (sh.used >= kSlots / 4 * 3) return;
  for (std::size_t i = (h >> 1) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    Entry& e = sh.slots[i];
    if (e.hash == h && e.len == word.size() && e.byte_level == byte_level &&
        std::memcmp(e.key, word.data(), word.size()) == 0)
      return;  // another thread put it first
    if (e.hash != 0) continue;
    e.hash = h;
    e.len = static_cast<std::uint8_t>(word.size());
    e.byte_level = byte_level;
    e.n_ids = static_cast<std::uint8_t>(ids.size());
    std::memcpy(e.key, word.data(), word.size());
    std::copy(ids.begin(), ids.end(), e.ids);
    ++sh.used;
    return;
  }
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// The returned views point into the strings held by m, so they are valid only as long as that JSON
// value is.
std::expected<std::pair<std::string_view, std::string_view>, std::string> merge_parts(const json::Value& m,
                                                                                     std::size_t index) {
  if (const auto* s = m.get_string()) {
    const std::size_t sp = s->find(' ');
    // Exactly one space is accepted, since with two or more the cut would be ambiguous. The array
    // form below can carry tokens that contain spaces themselves.
    if (sp == std::string::npos || s->find(' ', sp + 1) != std::string::npos)
      return std::unexpected(
          fmt::format("model.merges[{}]: {} is not two tokens separated by one space", index, json::quote(*s)));
    return std::pair{std::string_view(*s).substr(0, sp), std::string_view(*s).substr(sp + 1)};
  }
  if (const auto* a = m.get_array(); a && a->size() == 2 && (*a)[0].is_string() && (*a)[1].is_string())
    return std::pair{std::string_view(*(*a)[0].get_string()), std::string_view(*(*a)[1].get_string())};
  return std::unexpected(fmt::format("model.merges[{}]: expected \"a b\" or [\"a\", \"b\"]", index));
}

std::expected<std::string, std::string> optional_string(const json::Value& model, std::string_view key) {
  const json::Value& v = model[key];
  if (v.is_null()) return std::string{};
  if (const auto* s = v.get_string()) return *s;
  return std::unexpected(fmt::format("model.{} must be a string or null", key));
}

}  // namespace

std::expected<std::unique_ptr<BpeModel>, std::string> BpeModel::from_json(const json::Value& model) {
  auto m = std::make_unique<BpeModel>();
  const auto* vocab = model["vocab"].get_object();
  if (!vocab) return std::unexpected("model.vocab must be an object of token to id");
  m->vocab_.reserve(vocab->size());
  std::uint32_t bound = 0;
  for (const auto& [token, idv] : *vocab) {
    const auto id = idv.get_u64();
    // The largest 32-bit value is refused too: id + 1 must fit in bound, and a pair of such ids
    // would look like an empty MergeMap slot.
    if (!id || *id >= 0xFFFFFFFFull)
      return std::unexpected(fmt::format("model.vocab: the id of {} is not a non-negative 32-bit integer",
                                         json::quote(token)));
    m->vocab_.emplace(token, static_cast<std::uint32_t>(*id));
    bound = std::max(bound, static_cast<std::uint32_t>(*id + 1));
  }
  // id_to_token_ is a dense array sized by the largest id, so one stray huge id would allocate a
  // huge table. Gaps are still allowed: a vocabulary of 10 tokens may use ids up to 1043.
  if (bound > 2 * vocab->size() + 1024)
    return std::unexpected(fmt::format("model.vocab: id {} is far beyond the vocabulary's {} tokens", bound - 1,
                                       vocab->size()));
  m->id_to_token_.resize(bound);
  // Tells a gap in the ids apart from a token whose text is empty.
  m->has_id_.assign(bound, false);
  for (const auto& [token, id] : m->vocab_) {
    m->id_to_token_[id] = token;
    m->has_id_[id] = true;
  }

  auto prefix = optional_string(model, "continuing_subword_prefix");
  if (!prefix) return std::unexpected(prefix.error());
  m->prefix_ = std::move(*prefix);
  auto suffix = optional_string(model, "end_of_word_suffix");
  if (!suffix) return std::unexpected(suffix.error());
  m->suffix_ = std::move(*suffix);
  auto unk = optional_string(model, "unk_token");
  if (!unk) return std::unexpected(unk.error());
  // optional_string returns an empty string for null, so null is checked here to keep "no unknown
  // token" distinct from one that was given.
  if (!model["unk_token"].is_null()) m->unk_token_ = std::move(*unk);
  for (auto [key, field] : {std::pair{"fuse_unk", &m->fuse_unk_}, std::pair{"byte_fallback", &m->byte_fallback_},
                            std::pair{"ignore_merges", &m->ignore_merges_}}) {
    auto b = get_bool(model, key, false, "model");
    if (!b) return std::unexpected(b.error());
    *field = *b;
  }

  const json::Value& merges_v = model["merges"];
  const auto* merges = merges_v.get_array();
  if (!merges && !merges_v.is_null()) return std::unexpected("model.merges must be an array");
  if (merges) {
    m->merges_.reserve(merges->size());
    std::string joined;
    for (std::size_t i = 0; i < merges->size(); ++i) {
      auto parts = merge_parts((*merges)[i], i);
      if (!parts) return std::unexpected(parts.error());
      auto [a, b] = *parts;
      auto ia = m->vocab_.find(a);
      if (ia == m->vocab_.end())
        return std::unexpected(fmt::format("model.merges[{}]: token {} is not in the vocabulary", i, json::quote(a)));
      auto ib = m->vocab_.find(b);
      if (ib == m->vocab_.end())
        return std::unexpected(fmt::format("model.merges[{}]: token {} is not in the vocabulary", i, json::quote(b)));
      joined.assign(a);
      // Only the left part of a merged token keeps its prefix. With the prefix "##", "a" and "##b"
      // join to "ab". An empty prefix removes nothing.
      joined += b.starts_with(m->prefix_) ? b.substr(m->prefix_.size()) : b;
      auto ij = m->vocab_.find(std::string_view(joined));
      if (ij == m->vocab_.end())
        return std::unexpected(
            fmt::format("model.merges[{}]: merged token {} is not in the vocabulary", i, json::quote(joined)));
      // The position in the list is the rank, so the order of model.merges decides which merge is
      // applied first.
      m->merges_.put(ia->second, ib->second, {static_cast<std::uint32_t>(i), ij->second});
    }
  }

  // The per-byte table of the byte-level fast path.
  if (m->prefix_.empty() && m->suffix_.empty()) {
    const auto& alpha = ByteLevelAlphabet::get();
    m->byte_ids_complete_ = true;
    for (int b = 0; b < 256; ++b) {
      auto it = m->vocab_.find(std::string_view(alpha.encoded[b]));
      if (it == m->vocab_.end()) {
        // A single missing byte disables the whole table; initial_symbols then looks up each
        // character and applies its unknown-token rules.
        m->byte_ids_complete_ = false;
        break;
      }
      m->byte_ids_[b] = it->second;
    }
  }
  return m;
}

// ---------------------------------------------------------------------------
// Encoding

std::optional<std::uint32_t> BpeModel::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const std::string* BpeModel::id_to_token(std::uint32_t id) const {
  // Ids inside the bound can still be gaps, and these give nullptr as well.
  if (id >= id_to_token_.size() || !has_id_[id]) return nullptr;
  return &id_to_token_[id];
}

Status BpeModel::initial_symbols(Piece word, std::vector<std::uint32_t>& syms) const {
  syms.clear();
  // No lookup can fail here, so neither byte fallback nor the unknown token comes into play.
  if (word.byte_level && byte_ids_complete_) {
    for (unsigned char b : word.text) syms.push_back(byte_ids_[b]);
    return {};
  }
  std::string storage;
  // storage owns the encoded text that the view points to, so it must live as long as the loop
  // below.
  const std::string_view text = word.byte_level ? std::string_view(storage = byte_level_encode(word.text)) : word.text;
  // An unknown token is held back until the next symbol shows whether it joins a run. If x and y
  // are unknown and z is known, "xyz" gives unk z with fuse_unk_ and unk unk z without it.
  std::optional<std::uint32_t> pending_unk;
  std::string s;
  std::size_t i = 0;
  while (i < text.size()) {
    // The clamp keeps a character cut off at the end of the text from reading past it.
    const std::size_t len = std::min(utf8_len(static_cast<unsigned char>(text[i])), text.size() - i);
    const bool first = i == 0, last = i + len == text.size();
    s.clear();
    // With the prefix "##" and the suffix "</w>", "abc" is looked up as "a", "##b" and "##c</w>".
    // A word of one character gets only the suffix.
    if (!first) s += prefix_;
    s.append(text.substr(i, len));
    if (last) s += suffix_;
    i += len;
    if (auto it = vocab_.find(std::string_view(s)); it != vocab_.end()) {
      if (pending_unk) syms.push_back(*std::exchange(pending_unk, std::nullopt));
      syms.push_back(it->second);
      continue;
    }
    // The fallback is all or nothing: each byte of s, prefix and suffix included, needs its own
    // token. "é" becomes <0xC3> and <0xA9>, or falls through to the unknown token if either is
    // missing.
    if (byte_fallback_) {
      std::vector<std::uint32_t> bytes;
      for (unsigned char b : s) {
        auto it = vocab_.find(std::string_view(fmt::format("<0x{:02X}>", b)));
        if (it == vocab_.end()) break;
        bytes.push_back(it->second);
      }
      if (bytes.size() == s.size()) {
        if (pending_unk) syms.push_back(*std::exchange(pending_unk, std::nullopt));
        syms.insert(syms.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (!unk_token_) {
      std::size_t l;
      // i has already moved past the character, hence i - len.
      return std::unexpected(fmt::format("no token for the character U+{:04X} and no unknown token to stand for it",
                                         static_cast<std::uint32_t>(utf8_decode(text, i - len, &l))));
    }
    // Looked up only when needed, so a model whose unknown token is not in the vocabulary still
    // encodes words made of known symbols.
    auto unk = vocab_.find(std::string_view(*unk_token_));
    if (unk == vocab_.end())
      return std::unexpected(fmt::format("the unknown token {} is not in the vocabulary", json::quote(*unk_token_)));
    if (pending_unk && !fuse_unk_) syms.push_back(*pending_unk);
    pending_unk = unk->second;
  }
  if (pending_unk) syms.push_back(*pending_unk);
  return {};
}

// Short words: ranks of neighbouring pairs kept in an array, rescanned for the
// minimum after each merge. Cheaper than a heap for the few symbols of a
// typical word.
void BpeModel::merge(std::vector<std::uint32_t>& syms) const {
  constexpr std::size_t kShort = 64;
  const std::size_t n0 = syms.size();
  if (n0 < 2) return;
  if (n0 > kShort) return merge_long(syms);
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::uint32_t rank[kShort];
  std::uint32_t merged[kShort];
  std::size_t n = n0;
  auto look = [&](std::size_t i) {
    // rank[i] and merged[i] describe the pair (i, i + 1), so n symbols have n - 1 valid entries.
    const MergeMap::Merge* m = merges_.find(syms[i], syms[i + 1]);
    rank[i] = m ? m->rank : kNone;
    merged[i] = m ? m->id : 0;
  };
  for (std::size_t i = 0; i + 1 < n; ++i) look(i);
  for (;;) {
    std::uint32_t best = kNone;
    std::size_t at = 0;
    // The strict comparison in this scan keeps the leftmost pair among equal ranks.
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (rank[i] < best) {
        best = rank[i];
        at = i;
      }
    if (best == kNone) break;
    // Merging pair 1 of a b c d e leaves a bc d e. The entry for (d, e) moves from 3 to 2, the one
    // for (c, d) is dropped, and pairs 0 and 1 are looked up again because they now contain bc.
    syms[at] = merged[at];
    // Remove symbol at+1 and pair at+1.
    for (std::size_t k = at + 1; k + 1 < n; ++k) syms[k] = syms[k + 1];
    for (std::size_t k = at + 1; k + 2 < n; ++k) {
      rank[k] = rank[k + 1];
      merged[k] = merged[k + 1];
    }
    --n;
    // Only the pairs touching the new symbol can have changed; the others keep their ranks.
    if (at > 0) look(at - 1);
    if (at + 1 < n) look(at);
  }
  syms.resize(n);
}

// Long words: symbols in a linked list and candidate merges in a heap ordered
// by (rank, position). A popped candidate is used only if its pair is still
// there and still merges to the same token.
void BpeModel::merge_long(std::vector<std::uint32_t>& syms) const {
  const std::size_t n = syms.size();
  std::vector<std::int32_t> prev(n), next(n);
  std::vector<bool> alive(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = static_cast<std::int32_t>(i) - 1;
    next[i] = i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1;
  }
  struct Cand {
    std::uint32_t rank;
    std::uint32_t pos;
    std::uint32_t id;
    // With std::greater this makes the queue a min-heap: lowest rank on top, then the leftmost
    // position.
    bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::priority_queue<Cand, std::vector<Cand>, std::greater<>> heap;
  auto push = [&](std::size_t i) {
    if (next[i] < 0) return;
    if (const auto* m = merges_.find(syms[i], syms[next[i]]))
      heap.push({m->rank, static_cast<std::uint32_t>(i), m->id});
  };
  for (std::size_t i = 0; i + 1 < n; ++i) push(i);
  while (!heap.empty()) {
    const Cand c = heap.top();
    heap.pop();
    // Candidates are not removed from the heap when a merge makes them stale. Here the symbol was
    // absorbed by its left neighbour, or it has become the last one.
    if (!alive[c.pos] || next[c.pos] < 0) continue;
    const auto r = static_cast<std::size_t>(next[c.pos]);
    const auto* m = merges_.find(syms[c.pos], syms[r]);
    // Either neighbour may have changed since the push, so the current pair is looked up again.
    if (!m || m->id != c.id) continue;
    // The left symbol takes the merged id and keeps its index, so indices stay in text order and
    // remain usable as the tie-break. The right one is unlinked.
    syms[c.pos] = c.id;
    alive[r] = false;
    next[c.pos] = next[r];
    if (next[r] >= 0) prev[next[r]] = static_cast<std::int32_t>(c.pos);
    // The new symbol forms new pairs on both sides, and each may have a merge of its own.
    if (prev[c.pos] >= 0) push(static_cast<std::size_t>(prev[c.pos]));
    push(c.pos);
  }
  // Compacts in place; w never passes i, so no symbol is overwritten before it is read.
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (alive[i]) syms[w++] = syms[i];
  syms.resize(w);
}

Status BpeModel::encode_word(Piece word, std::vector<std::uint32_t>& out) const {
  if (word.text.empty()) return {};
  // A word that is itself a vocabulary entry becomes that one id. Other words go on through the
  // normal merges.
  if (ignore_merges_) {
    std::string storage;
    const std::string_view text =
        word.byte_level ? std::string_view(storage = byte_level_encode(word.text)) : word.text;
    if (auto it = vocab_.find(text); it != vocab_.end()) {
      out.push_back(it->second);
      return {};
    }
  }
  if (cache_.get(word.text, word.byte_level, out)) return {};
  // Reused between calls on a thread to save allocations; initial_symbols clears it first.
  thread_local std::vector<std::uint32_t> syms;
  // An error returns before anything is cached or appended, so out keeps only the ids of earlier
  // words.
  if (auto st = initial_symbols(word, syms); !st) return st;
  merge(syms);
  cache_.put(word.text, word.byte_level, syms);
  out.insert(out.end(), syms.begin(), syms.end());
  return {};
}

}  // namespace qel::inference::backend::tok
