#include "qel/inference/models/classify.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <span>
#include <optional>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qel/ast/parse_source.hpp"
#include "qel/base/text.hpp"

namespace qel::inference {

namespace {

constexpr std::string_view kCodeMarkers[] = {"```",     "fn ",   "def ",     "class ", "import ",
                                             "require(", "async fn", "pub fn", "function ", "const ",
                                             "let ",     "var ",  "#include", "package ", "impl "};
constexpr std::string_view kCodeKeywords[] = {"fix", "repair", "debug", "refactor", "broken", "failing", "error", "bug"};
constexpr std::string_view kComplexKeywords[] = {
    "analyze", "compare", "explain why", "step by step", "think through", "evaluate", "trade-off",
    "tradeoff", "pros and cons", "architecture", "design", "strategy", "optimize", "comprehensive"};
constexpr std::string_view kSimplePhrases[] = {"what is", "who is",  "when did",       "where is", "how many",
                                               "yes or no", "true or false", "name the", "list the", "define "};
constexpr std::string_view kSeveralPhrases[] = {
    "multiple edits", "several changes", "three changes", "two changes", "all of the following", "each of these",
    "do both",        "do all",          "and also",      "additionally", "as well as",          "then also"};
constexpr std::string_view kBullets[] = {"- add ", "- update ", "- change ", "- remove ",
                                         "- fix ", "- edit ",   "- implement ", "- create "};

template <size_t N>
bool contains_any(std::string_view s, const std::string_view (&needles)[N]) {
  for (auto n : needles) {
    if (s.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// The three keyword lists in one Aho-Corasick automaton over bytes, so the
// lower-cased prompt is scanned once however many keywords there are.
constexpr uint8_t kCodeBit = 1, kComplexBit = 2, kSimpleBit = 4;

class KeywordScanner {
 public:
  struct List {
    std::span<const std::string_view> words;
    uint8_t bit;
  };
  // fold: match ASCII letters of the text without regard to case (the
  // keywords themselves are lower-case).
  KeywordScanner(std::initializer_list<List> lists, bool fold) {
    // Bytes that occur in no keyword share class 0, which keeps the table
    // small enough to stay in the first-level cache.
    cls_.fill(0);
    for (const auto& l : lists) {
      for (auto w : l.words) {
        for (unsigned char c : w) {
          if (!cls_[c]) cls_[c] = static_cast<uint8_t>(++classes_);
        }
      }
    }
    ++classes_;
    if (fold) {
      for (int c = 'A'; c <= 'Z'; ++c) cls_[c] = cls_[c + 32];
    }
    new_state();
    for (const auto& l : lists) {
      for (auto w : l.words) add(w, l.bit);
    }
    for (const auto& l : lists) {
      for (auto w : l.words) longest_ = std::max(longest_, w.size());
    }
    build();
    // Store each target as its row's offset, so a step is one add and one load.
    row_out_.assign(delta_.size(), 0);
    for (size_t st = 0; st < out_.size(); ++st) row_out_[st * classes_] = out_[st];
    for (auto& t : delta_) t = static_cast<uint16_t>(t * classes_);
  }
  // Feeds one byte; returns the bits of the lists that match ending here.
  // `state` starts at 0 and is a row offset afterwards.
  uint8_t step(uint16_t& state, unsigned char c) const {
    state = delta_[state + cls_[c]];
    return row_out_[state];
  }
  // The longest keyword, in bytes.
  size_t longest() const { return longest_; }
  // The pieces of `step`, for loops that step two automata on one class lookup.
  uint8_t class_of(unsigned char c) const { return cls_[c]; }
  const uint16_t* transitions() const { return delta_.data(); }
  const uint8_t* outputs() const { return row_out_.data(); }

 private:
  uint16_t new_state() {
    delta_.resize(delta_.size() + classes_, 0);
    out_.push_back(0);
    return static_cast<uint16_t>(out_.size() - 1);
  }
  void add(std::string_view word, uint8_t bit) {
    uint16_t s = 0;
    for (unsigned char c : word) {
      size_t at = s * classes_ + cls_[c];
      if (!delta_[at]) {
        uint16_t t = new_state();
        delta_[at] = t;
      }
      s = delta_[at];
    }
    out_[s] |= bit;
  }
  void build() {
    // Breadth-first: failure links turn the trie into a full transition table.
    std::vector<uint16_t> fail(out_.size(), 0), queue;
    for (size_t c = 1; c < classes_; ++c) {
      if (uint16_t t = delta_[c]) queue.push_back(t);
    }
    for (size_t i = 0; i < queue.size(); ++i) {
      uint16_t s = queue[i];
      out_[s] |= out_[fail[s]];
      for (size_t c = 0; c < classes_; ++c) {
        uint16_t t = delta_[s * classes_ + c];
        if (t) {
          fail[t] = delta_[fail[s] * classes_ + c];
          queue.push_back(t);
        } else {
          delta_[s * classes_ + c] = delta_[fail[s] * classes_ + c];
        }
      }
    }
  }
  std::array<uint8_t, 256> cls_{};
  size_t classes_ = 0;
  size_t longest_ = 0;
  std::vector<uint16_t> delta_;  // state * classes_ + class -> state
  std::vector<uint8_t> out_;
  std::vector<uint8_t> row_out_;  // by row offset
};

// Keywords, matched in the lower-cased prompt. The scanners are never
// destroyed: a thread the process does not join (a Python daemon thread in an
// inference call) may still classify a prompt while exit destroys statics.
const KeywordScanner& scanner() {
  static const KeywordScanner& s = *new KeywordScanner(
      {{kCodeKeywords, kCodeBit}, {kComplexKeywords, kComplexBit}, {kSimplePhrases, kSimpleBit}}, true);
  return s;
}
// Code markers, matched with exact case in the prompt itself.
constexpr uint8_t kMarkerBit = 1;
const KeywordScanner& marker_scanner() {
  static const KeywordScanner& s = *new KeywordScanner({{kCodeMarkers, kMarkerBit}}, false);
  return s;
}

struct PromptFacts {
  uint8_t keywords = 0;  // kCodeBit | kComplexBit | kSimpleBit
  bool marker = false;   // a code marker occurs (exact case)
  uint64_t words = 0;
};

// Words of an ASCII text: a word starts at a non-space byte that follows a
// space or the start. Sixty-four bytes at a time: with their space bits in one
// 64-bit mask, the starts are the non-space bits whose lower neighbour is a space.
uint64_t count_words_ascii(const unsigned char* s, size_t n) {
  uint64_t words = 0;
  uint64_t carry = 1;  // whether the byte before is a space (the start counts as one)
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8(0x09);
  const __m128i four = _mm_set1_epi8(4);
  auto spaces16 = [&](const unsigned char* p) -> uint64_t {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // 0x09..0x0d: v - 9 is at most 4 (unsigned).
    const __m128i t = _mm_sub_epi8(v, tab);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(t, four), t);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, blank), control)));
  };
  for (; i + 64 <= n; i += 64) {
    const uint64_t space = spaces16(s + i) | spaces16(s + i + 16) << 16 | spaces16(s + i + 32) << 32 |
                           spaces16(s + i + 48) << 48;
    const uint64_t starts = ~space & ((space << 1) | carry);
    words += static_cast<uint64_t>(__builtin_popcountll(starts));
    carry = space >> 63;
  }
#endif
  bool in_word = carry == 0;
  for (; i < n; ++i) {
    const bool space = ascii_space(s[i]);
    words += (!space && !in_word);
    in_word = !space;
  }
  return words;
}

// The keyword and marker automata stepped together: one lookup gives a byte's
// class in both.
struct PairedScanners {
  PairedScanners(const KeywordScanner& k, const KeywordScanner& m)
      : kd(k.transitions()), ko(k.outputs()), md(m.transitions()), mo(m.outputs()), lead(std::max(k.longest(), m.longest())) {
    for (int c = 0; c < 256; ++c) {
      cls[c] = static_cast<uint16_t>(k.class_of(static_cast<unsigned char>(c)) |
                                     m.class_of(static_cast<unsigned char>(c)) << 8);
    }
  }
  std::array<uint16_t, 256> cls{};
  const uint16_t* kd;
  const uint8_t* ko;
  const uint16_t* md;
  const uint8_t* mo;
  size_t lead;  // the longest keyword or marker
};

const PairedScanners& paired_scanners() {
  static const PairedScanners p(scanner(), marker_scanner());
  return p;
}

// One pass over an ASCII prompt: matches the keyword lists (folding ASCII case
// on the fly) and the code markers, and counts words. A long prompt is scanned
// as four stretches side by side, so that the processor overlaps their table
// lookups: each stretch but the first starts its automata a keyword's length
// early, which finds every match that ends inside it (matches are only
// or-ed together, so finding one twice is harmless).
PromptFacts scan_ascii(std::string_view prompt) {
  const PairedScanners& t = paired_scanners();
  const auto* s = reinterpret_cast<const unsigned char*>(prompt.data());
  const size_t n = prompt.size();
  PromptFacts f;
  f.words = count_words_ascii(s, n);
  uint8_t keywords = 0, marker = 0;
  constexpr size_t kWays = 4;  // the side-by-side loop below is written for four
  const size_t lead = t.lead;
  if (n < kWays * (64 + lead)) {
    uint16_t ks = 0, ms = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint16_t x = t.cls[s[i]];
      ks = t.kd[ks + (x & 0xff)];
      ms = t.md[ms + (x >> 8)];
      keywords |= t.ko[ks];
      marker |= t.mo[ms];
    }
    f.keywords = keywords;
    f.marker = marker != 0;
    return f;
  }
  const size_t part = n / kWays;
  size_t begin[kWays], end[kWays];
  uint16_t ks[kWays] = {}, ms[kWays] = {};
  for (size_t w = 0; w < kWays; ++w) {
    begin[w] = w * part;
    end[w] = w + 1 == kWays ? n : (w + 1) * part;
  }
  // The warm-up bytes before each stretch: they only set the automata's states.
  for (size_t w = 1; w < kWays; ++w) {
    for (size_t i = begin[w] - lead; i < begin[w]; ++i) {
      const uint16_t x = t.cls[s[i]];
      ks[w] = t.kd[ks[w] + (x & 0xff)];
      ms[w] = t.md[ms[w] + (x >> 8)];
      keywords |= t.ko[ks[w]];
      marker |= t.mo[ms[w]];
    }
  }
  // Side by side over the shortest stretch (written out, so that every
  // automaton state stays in a register), then each rest alone.
  {
    uint16_t k0 = ks[0], k1 = ks[1], k2 = ks[2], k3 = ks[3];
    uint16_t m0 = ms[0], m1 = ms[1], m2 = ms[2], m3 = ms[3];
    const unsigned char* p0 = s + begin[0];
    const unsigned char* p1 = s + begin[1];
    const unsigned char* p2 = s + begin[2];
    const unsigned char* p3 = s + begin[3];
    const uint16_t* cls = t.cls.data();
    const uint16_t* kd = t.kd;
    const uint16_t* md = t.md;
    const uint8_t* ko = t.ko;
    const uint8_t* mo = t.mo;
    uint8_t kb = 0, mb = 0;
    for (size_t i = 0; i < part; ++i) {
      const uint16_t x0 = cls[p0[i]], x1 = cls[p1[i]], x2 = cls[p2[i]], x3 = cls[p3[i]];
      k0 = kd[k0 + (x0 & 0xff)];
      k1 = kd[k1 + (x1 & 0xff)];
      k2 = kd[k2 + (x2 & 0xff)];
      k3 = kd[k3 + (x3 & 0xff)];
      m0 = md[m0 + (x0 >> 8)];
      m1 = md[m1 + (x1 >> 8)];
      m2 = md[m2 + (x2 >> 8)];
      m3 = md[m3 + (x3 >> 8)];
      kb |= ko[k0] | ko[k1] | ko[k2] | ko[k3];
      mb |= mo[m0] | mo[m1] | mo[m2] | mo[m3];
    }
    ks[0] = k0, ks[1] = k1, ks[2] = k2, ks[3] = k3;
    ms[0] = m0, ms[1] = m1, ms[2] = m2, ms[3] = m3;
    keywords |= kb;
    marker |= mb;
  }
  for (size_t w = 0; w < kWays; ++w) {
    for (size_t i = begin[w] + part; i < end[w]; ++i) {
      const uint16_t x = t.cls[s[i]];
      ks[w] = t.kd[ks[w] + (x & 0xff)];
      ms[w] = t.md[ms[w] + (x >> 8)];
      keywords |= t.ko[ks[w]];
      marker |= t.mo[ms[w]];
    }
  }
  f.keywords = keywords;
  f.marker = marker != 0;
  return f;
}

uint8_t scan_lowered(std::string_view lowered) {
  const KeywordScanner& k = scanner();
  uint8_t bits = 0;
  uint16_t state = 0;
  for (unsigned char c : lowered) bits |= k.step(state, c);
  return bits;
}

uint64_t estimate_from_words(uint64_t words) {
  double est = static_cast<double>(words) * 1.3;
  if (est >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(est);
}

// The languages to try on a block, most likely first: the fence's tag, else a
// cheap look at the code. Any order gives the same answer (one parse with a
// symbol is enough), but a wrong grammar can take far longer to give up.
std::vector<ast::SourceLanguage> language_order(std::string_view tag, std::string_view code) {
  using L = ast::SourceLanguage;
  std::vector<L> order;
  auto lower_tag = text::to_ascii_lower(text::trim(tag));
  std::optional<L> hint;
  if (lower_tag == "python" || lower_tag == "py" || lower_tag == "python3") hint = L::Python;
  else if (lower_tag == "rust" || lower_tag == "rs") hint = L::Rust;
  else if (lower_tag == "typescript" || lower_tag == "ts" || lower_tag == "tsx") hint = L::TypeScript;
  else if (lower_tag == "javascript" || lower_tag == "js" || lower_tag == "jsx") hint = L::JavaScript;
  else if (lower_tag == "go" || lower_tag == "golang") hint = L::Go;
  else if (code.find("def ") != std::string_view::npos && code.find("fn ") == std::string_view::npos) hint = L::Python;
  else if (code.find("func ") != std::string_view::npos) hint = L::Go;
  else if (code.find("fn ") != std::string_view::npos) hint = L::Rust;
  if (hint) order.push_back(*hint);
  for (L l : {L::Rust, L::Python, L::TypeScript, L::JavaScript, L::Go}) {
    if (!hint || l != *hint) order.push_back(l);
  }
  return order;
}

size_t count_occurrences(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = s.find(needle); pos != std::string_view::npos; pos = s.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace

std::string lower_prompt(std::string_view prompt) {
  if (is_ascii(prompt)) return text::to_ascii_lower(prompt);
  return text::to_lower(prompt);
}

uint64_t estimate_tokens(std::string_view prompt) {
  if (is_ascii(prompt)) return estimate_from_words(scan_ascii(prompt).words);
  return estimate_from_words(text::split_whitespace(prompt).size());
}

std::vector<std::string_view> fenced_blocks(std::string_view prompt) {
  std::vector<std::string_view> blocks;
  size_t pos = 0;
  for (;;) {
    size_t open = prompt.find("```", pos);
    if (open == std::string_view::npos) break;
    size_t start = open + 3;
    size_t nl = prompt.find('\n', start);
    if (nl != std::string_view::npos) start = nl + 1;
    size_t close = prompt.find("```", start);
    if (close == std::string_view::npos) break;
    blocks.push_back(prompt.substr(start, close - start));
    pos = close + 3;
  }
  return blocks;
}

namespace {

// Classification runs for every routed call and learns from a block only
// whether it holds code, which its first lines tell. Some texts drive a
// grammar into scanning the rest of the text again for each character
// (a few kilobytes of quotes take seconds), so a prompt must not be able to
// stall it: each block is parsed up to kMaxParsedBytes (cut at a line end),
// and all the parses of one prompt share the prompt parse time (200 ms
// unless set_prompt_parse_time changed it), far below the budget of a parse
// of its own.
constexpr size_t kMaxParsedBytes = 8192;
std::atomic<std::int64_t> g_prompt_parse_ms{200};

std::string_view parsed_part(std::string_view code) {
  if (code.size() <= kMaxParsedBytes) return code;
  size_t cut = code.rfind('\n', kMaxParsedBytes);
  if (cut == std::string_view::npos || cut < kMaxParsedBytes / 2) {
    cut = kMaxParsedBytes;
    while (cut > 0 && (static_cast<unsigned char>(code[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  }
  return code.substr(0, cut);
}

// Whether one of the grammars finds a symbol in the block before `deadline`
// (a parse stopped by the time left finds none).
bool block_has_symbols(std::string_view tag, std::string_view code, std::chrono::steady_clock::time_point deadline) {
  code = parsed_part(code);
  for (auto lang : language_order(tag, code)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    ast::ParseBudget budget;
    budget.time = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    budget.time_per_mib = std::chrono::milliseconds(0);
    if (ast::has_declaration(code, lang, budget).value_or(false)) return true;
  }
  return false;
}

bool has_marker(std::string_view prompt) {
  const KeywordScanner& m = marker_scanner();
  uint16_t state = 0;
  for (unsigned char c : prompt) {
    if (m.step(state, c)) return true;
  }
  return false;
}

// marker: whether a code marker occurs, when the caller already knows.
bool detect_code_with(std::string_view prompt, std::optional<bool> marker) {
  if (prompt.find("```") == std::string_view::npos) return marker ? *marker : has_marker(prompt);
  auto blocks = fenced_blocks(prompt);
  if (blocks.empty()) return true;  // an unclosed fence is the first marker
  // A limit beyond a year is no limit: the parser's step bound alone holds.
  const std::chrono::milliseconds limit{g_prompt_parse_ms.load(std::memory_order_relaxed)};
  const auto deadline = limit > std::chrono::hours(24 * 365) ? std::chrono::steady_clock::time_point::max()
                                                             : std::chrono::steady_clock::now() + limit;
  for (auto block : blocks) {
    std::string_view code = text::trim(block);
    if (code.empty()) continue;
    // The fence's tag: the rest of the line before the block.
    std::string_view tag;
    const size_t begin = static_cast<size_t>(block.data() - prompt.data());
    if (begin >= 4 && prompt[begin - 1] == '\n') {
      size_t fence = prompt.rfind("```", begin - 1);
      if (fence != std::string_view::npos) tag = prompt.substr(fence + 3, begin - 1 - (fence + 3));
    }
    if (block_has_symbols(tag, code, deadline)) return true;
  }
  return false;
}
}  // namespace

bool detect_code(std::string_view prompt) { return detect_code_with(prompt, std::nullopt); }

std::chrono::milliseconds set_prompt_parse_time(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_prompt_parse_ms.exchange(limit.count(), std::memory_order_relaxed));
}

TaskComplexity classify_complexity(std::string_view prompt) {
  uint8_t keywords;
  uint64_t estimate;
  std::optional<bool> marker;
  if (is_ascii(prompt)) {
    PromptFacts f = scan_ascii(prompt);
    keywords = f.keywords;
    estimate = estimate_from_words(f.words);
    marker = f.marker;
  } else {
    keywords = scan_lowered(text::to_lower(prompt));
    estimate = estimate_from_words(text::split_whitespace(prompt).size());
  }
  if ((keywords & kCodeBit) || detect_code_with(prompt, marker)) return TaskComplexity::Code;
  if (estimate > 500 || (keywords & kComplexBit)) return TaskComplexity::Complex;
  if (!(keywords & kSimpleBit) && estimate >= 30) return TaskComplexity::Medium;
  return TaskComplexity::Simple;
}

std::vector<ModelCapability> required_capabilities(TaskComplexity c) {
  switch (c) {
    case TaskComplexity::Code: return {ModelCapability::Code};
    case TaskComplexity::Complex: return {ModelCapability::Reasoning};
    default: return {ModelCapability::Generate};
  }
}

bool asks_for_several_actions(std::string_view lowered) {
  int numbered = 0;
  for (char d = '1'; d <= '5'; ++d) {
    const char a[3] = {d, ')', ' '};
    const char b[3] = {d, '.', ' '};
    if (lowered.find(std::string_view(a, 3)) != std::string_view::npos ||
        lowered.find(std::string_view(b, 3)) != std::string_view::npos) {
      ++numbered;
    }
  }
  if (numbered >= 2) return true;
  if (contains_any(lowered, kSeveralPhrases)) return true;
  size_t bullets = 0;
  for (auto b : kBullets) bullets += count_occurrences(lowered, b);
  return bullets >= 2;
}

}  // namespace qel::inference
