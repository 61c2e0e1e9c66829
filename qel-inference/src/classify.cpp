#include "qel/inference/classify.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <span>
#include <optional>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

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

// Keywords, matched in the lower-cased prompt.
const KeywordScanner& scanner() {
  static const KeywordScanner s({{kCodeKeywords, kCodeBit}, {kComplexKeywords, kComplexBit}, {kSimplePhrases, kSimpleBit}},
                                  true);
  return s;
}
// Code markers, matched with exact case in the prompt itself.
constexpr uint8_t kMarkerBit = 1;
const KeywordScanner& marker_scanner() {
  static const KeywordScanner s({{kCodeMarkers, kMarkerBit}}, false);
  return s;
}

struct PromptFacts {
  uint8_t keywords = 0;  // kCodeBit | kComplexBit | kSimpleBit
  bool marker = false;   // a code marker occurs (exact case)
  uint64_t words = 0;
};

// One pass over an ASCII prompt: lower-cases on the fly, matches the keyword
// lists and the code markers, and counts words (a word starts at a non-space
// byte that follows a space or the start). A long prompt is scanned as four
// stretches side by side, so that the processor overlaps their table
// lookups: each stretch but the first starts its automata a keyword's length
// early, which finds every match that ends inside it (matches are only
// or-ed together, so finding one twice is harmless), and counts the words
// that start inside it.
PromptFacts scan_ascii(std::string_view prompt) {
  const KeywordScanner& k = scanner();
  const KeywordScanner& m = marker_scanner();
  const auto* s = reinterpret_cast<const unsigned char*>(prompt.data());
  const size_t n = prompt.size();
  PromptFacts f;
  uint8_t marker = 0;
  constexpr size_t kWays = 4;  // the side-by-side loop below is written for four
  const size_t lead = std::max(k.longest(), m.longest());
  if (n < kWays * (64 + lead)) {
    uint16_t state = 0, mstate = 0;
    bool in_word = false;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = s[i];
      const bool space = ascii_space(c);
      f.words += (!space && !in_word);
      in_word = !space;
      f.keywords |= k.step(state, c);  // folds ASCII case itself
      marker |= m.step(mstate, c);
    }
    f.marker = marker != 0;
    return f;
  }
  const size_t part = n / kWays;
  size_t pos[kWays], begin[kWays], end[kWays];
  uint16_t state[kWays] = {}, mstate[kWays] = {};
  bool in_word[kWays];
  for (size_t w = 0; w < kWays; ++w) {
    begin[w] = w * part;
    end[w] = w + 1 == kWays ? n : (w + 1) * part;
    pos[w] = w == 0 ? 0 : begin[w] - lead;
    in_word[w] = begin[w] > 0 && !ascii_space(s[begin[w] - 1]);
  }
  uint8_t keywords = 0;
  uint64_t words = 0;
  // The warm-up bytes before each stretch: automata only.
  for (size_t i = 0; i < lead; ++i) {
    for (size_t w = 1; w < kWays; ++w) {
      const unsigned char c = s[pos[w] + i];
      keywords |= k.step(state[w], c);
      marker |= m.step(mstate[w], c);
    }
  }
  for (size_t w = 1; w < kWays; ++w) pos[w] = begin[w];
  // Side by side over the shortest stretch (written out, so that every
  // automaton state stays in a register), then each rest alone.
  const size_t common = part;
  {
    uint16_t k0 = state[0], k1 = state[1], k2 = state[2], k3 = state[3];
    uint16_t m0 = mstate[0], m1 = mstate[1], m2 = mstate[2], m3 = mstate[3];
    bool w0 = in_word[0], w1 = in_word[1], w2 = in_word[2], w3 = in_word[3];
    const unsigned char* p0 = s + begin[0];
    const unsigned char* p1 = s + begin[1];
    const unsigned char* p2 = s + begin[2];
    const unsigned char* p3 = s + begin[3];
    uint8_t kb = 0, mb = 0;
    uint64_t wc = 0;
    for (size_t i = 0; i < common; ++i) {
      const unsigned char c0 = p0[i], c1 = p1[i], c2 = p2[i], c3 = p3[i];
      const bool s0 = ascii_space(c0), s1 = ascii_space(c1), s2 = ascii_space(c2), s3 = ascii_space(c3);
      wc += static_cast<uint64_t>(!s0 && !w0) + static_cast<uint64_t>(!s1 && !w1) + static_cast<uint64_t>(!s2 && !w2) +
            static_cast<uint64_t>(!s3 && !w3);
      w0 = !s0;
      w1 = !s1;
      w2 = !s2;
      w3 = !s3;
      kb |= k.step(k0, c0) | k.step(k1, c1) | k.step(k2, c2) | k.step(k3, c3);
      mb |= m.step(m0, c0) | m.step(m1, c1) | m.step(m2, c2) | m.step(m3, c3);
    }
    state[0] = k0, state[1] = k1, state[2] = k2, state[3] = k3;
    mstate[0] = m0, mstate[1] = m1, mstate[2] = m2, mstate[3] = m3;
    in_word[0] = w0, in_word[1] = w1, in_word[2] = w2, in_word[3] = w3;
    keywords |= kb;
    marker |= mb;
    words += wc;
  }
  for (size_t w = 0; w < kWays; ++w) {
    for (size_t i = begin[w] + common; i < end[w]; ++i) {
      const unsigned char c = s[i];
      const bool space = ascii_space(c);
      words += (!space && !in_word[w]);
      in_word[w] = !space;
      keywords |= k.step(state[w], c);
      marker |= m.step(mstate[w], c);
    }
  }
  f.keywords = keywords;
  f.words = words;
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

// Parsing a fenced block costs milliseconds for a few tens of KB, and the same
// blocks come back: a conversation carries them into every later prompt. The
// answers for the most recent distinct blocks are kept, keyed by their tag and
// full text (compared byte for byte, so a kept answer is the parse's own).
// Only answers the parses settled are kept: a parse stopped by its budget
// proves nothing either way.
class BlockAnswers {
 public:
  static constexpr size_t kMinBytes = 1024;        // smaller blocks parse quickly
  static constexpr size_t kMaxBytes = 1024 * 1024;  // larger ones are not held on to

  std::optional<bool> find(std::string_view tag, std::string_view code) {
    const size_t h = hash(tag, code);
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.hash == h && e.tag == tag && e.code == code) return e.has_symbols;
    }
    return std::nullopt;
  }
  void keep(std::string_view tag, std::string_view code, bool has_symbols) {
    Entry e{hash(tag, code), std::string(tag), std::string(code), has_symbols};
    std::lock_guard lock(mu_);
    entries_[next_] = std::move(e);
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  struct Entry {
    size_t hash = 0;
    std::string tag;
    std::string code;
    bool has_symbols = false;
  };
  static size_t hash(std::string_view tag, std::string_view code) {
    return std::hash<std::string_view>{}(code) * 31 + std::hash<std::string_view>{}(tag);
  }
  std::mutex mu_;
  std::array<Entry, 8> entries_{};
  size_t next_ = 0;
};

BlockAnswers& block_answers() {
  static BlockAnswers answers;
  return answers;
}

// Whether one of the grammars finds a symbol in the block; none when a parse
// was stopped before any grammar found one.
std::optional<bool> block_has_symbols(std::string_view tag, std::string_view code) {
  bool settled = true;
  for (auto lang : language_order(tag, code)) {
    auto parsed = ast::parse_source(code, lang);
    if (parsed && !parsed->symbols.empty()) return true;
    if (!parsed) settled = false;
  }
  if (!settled) return std::nullopt;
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
    const bool keepable = code.size() >= BlockAnswers::kMinBytes && code.size() <= BlockAnswers::kMaxBytes;
    if (keepable) {
      if (auto known = block_answers().find(tag, code)) {
        if (*known) return true;
        continue;
      }
    }
    const std::optional<bool> found = block_has_symbols(tag, code);
    if (found && keepable) block_answers().keep(tag, code, *found);
    if (found.value_or(false)) return true;
  }
  return false;
}
}  // namespace

bool detect_code(std::string_view prompt) { return detect_code_with(prompt, std::nullopt); }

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
