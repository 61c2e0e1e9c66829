// Hand-written matchers for the split patterns that nearly every byte-level
// tokenizer file uses (GPT-2's, and the Qwen2/Qwen3 and Llama 3 family's).
// A backtracking engine spends most of the encode time on them; these walk
// the text once. They give exactly the matches Oniguruma gives for the same
// pattern: the character classes are Oniguruma's own (\p{L}, \p{N}, \s of
// the same library), and tokenizer_scan_test.cpp checks the matches against
// Oniguruma on every code point and on random mixed text.
//
// Every position of a text starts a match of these patterns (each character
// is a letter, a number, white space or "other", and each kind has an
// alternative), so the matches tile the text and a scanner only needs the
// length of the match at a position.
#include <oniguruma.h>

#include "backend/tokenizer_internal.hpp"

namespace qel::inference::backend::tok {

namespace {

// Qwen2, Qwen2.5, Qwen3: contractions case-insensitive, digits one by one.
constexpr std::string_view kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Llama 3 and others of that family: digits in groups of up to three.
constexpr std::string_view kLlama3Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// GPT-2, also what the ByteLevel pre-tokenizer splits with.
constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

constexpr std::uint8_t kL = 1, kN = 2, kS = 4;

// Oniguruma's classes for every code point of the basic plane, looked up
// once; the other planes ask Oniguruma each time (rare in text).
class Classes {
 public:
  static const Classes& get() {
    static const Classes c;
    return c;
  }
  std::uint8_t of(char32_t c) const { return c < 0x10000 ? bmp_[c] : lookup(c); }

 private:
  Classes() {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    const char* l = "L";
    const char* n = "N";
    ctype_l_ = ONIGENC_PROPERTY_NAME_TO_CTYPE(enc, (UChar*)l, (UChar*)l + 1);
    ctype_n_ = ONIGENC_PROPERTY_NAME_TO_CTYPE(enc, (UChar*)n, (UChar*)n + 1);
    for (char32_t c = 0; c < 0x10000; ++c) bmp_[c] = lookup(c);
  }
  std::uint8_t lookup(char32_t c) const {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    const auto code = static_cast<OnigCodePoint>(c);
    std::uint8_t f = 0;
    if (ONIGENC_IS_CODE_CTYPE(enc, code, static_cast<unsigned>(ctype_l_))) f |= kL;
    if (ONIGENC_IS_CODE_CTYPE(enc, code, static_cast<unsigned>(ctype_n_))) f |= kN;
    if (ONIGENC_IS_CODE_CTYPE(enc, code, ONIGENC_CTYPE_SPACE)) f |= kS;
    return f;
  }
  std::uint8_t bmp_[0x10000];
  int ctype_l_ = 0, ctype_n_ = 0;
};

// A cursor over valid UTF-8 that knows each character's class.
struct Text {
  std::string_view s;
  const Classes& cls;
  // Class and length of the character at i (i < size).
  std::uint8_t at(std::size_t i, std::size_t* len) const {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      *len = 1;
      return cls.of(b);
    }
    return cls.of(utf8_decode(s, i, len));
  }
  char32_t code(std::size_t i, std::size_t* len) const { return utf8_decode(s, i, len); }
  // End of the run of characters whose class has any bit of `mask`.
  std::size_t run(std::size_t i, std::uint8_t mask) const {
    std::size_t len;
    while (i < s.size() && (at(i, &len) & mask)) i += len;
    return i;
  }
  // End of the run of "other" characters: not letter, number or space.
  std::size_t other_run(std::size_t i) const {
    std::size_t len;
    while (i < s.size() && !(at(i, &len) & (kL | kN | kS))) i += len;
    return i;
  }
};

bool is_cr_lf(char32_t c) { return c == '\r' || c == '\n'; }

// The contraction at i (text[i] is an apostrophe), or 0.
std::size_t contraction(const Text& t, std::size_t i, bool fold_case) {
  const std::size_t n = t.s.size();
  if (i + 1 >= n) return 0;
  std::size_t l1, l2;
  const char32_t c1 = t.code(i + 1, &l1);
  auto is = [&](char32_t c, char lower) {
    if (c == static_cast<char32_t>(lower)) return true;
    if (!fold_case) return false;
    if (c == static_cast<char32_t>(lower - 'a' + 'A')) return true;
    return lower == 's' && c == 0x017F;  // LATIN SMALL LETTER LONG S folds to s
  };
  if (is(c1, 's') || is(c1, 't') || is(c1, 'm') || is(c1, 'd')) return 1 + l1;
  if (i + 1 + l1 >= n) return 0;
  const char32_t c2 = t.code(i + 1 + l1, &l2);
  if ((is(c1, 'r') && is(c2, 'e')) || (is(c1, 'v') && is(c2, 'e')) || (is(c1, 'l') && is(c2, 'l')))
    return 1 + l1 + l2;
  return 0;
}

// The white-space alternatives shared by both families, at a space character:
// \s+(?!\S) then \s+ (and, for the Qwen family first, \s*[\r\n]+).
std::size_t space_match(const Text& t, std::size_t i, bool newline_alt) {
  const std::size_t j = t.run(i, kS);
  if (newline_alt) {
    // \s*[\r\n]+ : up to and including the last CR or LF of the run.
    for (std::size_t k = j; k > i; --k)
      if (is_cr_lf(static_cast<unsigned char>(t.s[k - 1]))) return k - i;
  }
  if (j == t.s.size()) return j - i;
  // \s+(?!\S) gives back the last space when a non-space follows, if the run
  // has more than one character; otherwise \s+ takes the run.
  std::size_t last_len;
  (void)utf8_decode_before(t.s, j, &last_len);
  if (j - last_len > i) return j - last_len - i;
  return j - i;
}

std::size_t qwen_match(const Text& t, std::size_t i, unsigned max_digits) {
  const std::size_t n = t.s.size();
  std::size_t len0;
  const std::uint8_t c0 = t.at(i, &len0);
  const auto b0 = static_cast<unsigned char>(t.s[i]);
  if (b0 == '\'')
    if (std::size_t m = contraction(t, i, true)) return m;
  // [^\r\n\p{L}\p{N}]?\p{L}+
  if (c0 & kL) return t.run(i, kL) - i;
  if (!(c0 & kN) && b0 != '\r' && b0 != '\n' && i + len0 < n) {
    std::size_t len1;
    if (t.at(i + len0, &len1) & kL) return t.run(i + len0, kL) - i;
  }
  // \p{N} or \p{N}{1,3}
  if (c0 & kN) {
    std::size_t j = i + len0, len;
    for (unsigned k = 1; k < max_digits && j < n && (t.at(j, &len) & kN); ++k) j += len;
    return j - i;
  }
  // ' ?[^\s\p{L}\p{N}]+[\r\n]*'
  const std::size_t p = b0 == ' ' ? i + 1 : i;
  if (std::size_t q = t.other_run(p); q > p) {
    while (q < n && (t.s[q] == '\r' || t.s[q] == '\n')) ++q;
    return q - i;
  }
  return space_match(t, i, true);
}

std::size_t gpt2_match(const Text& t, std::size_t i) {
  const std::size_t n = t.s.size();
  const auto b0 = static_cast<unsigned char>(t.s[i]);
  if (b0 == '\'')
    if (std::size_t m = contraction(t, i, false)) return m;
  // ' ?\p{L}+', ' ?\p{N}+', ' ?[^\s\p{L}\p{N}]+'
  const std::size_t p = b0 == ' ' && i + 1 < n ? i + 1 : i;
  std::size_t len;
  const std::uint8_t c = t.at(p, &len);
  if (c & kL) return t.run(p, kL) - i;
  if (c & kN) return t.run(p, kN) - i;
  if (!(c & kS)) return t.other_run(p) - i;
  return space_match(t, i, false);
}

}  // namespace

PatternScanner::Kind PatternScanner::kind_of(std::string_view pattern) {
  if (pattern == kQwenPattern) return Kind::kQwen;
  if (pattern == kLlama3Pattern) return Kind::kLlama3;
  if (pattern == kGpt2Pattern) return Kind::kGpt2;
  return Kind::kNone;
}

void PatternScanner::warm_up() { (void)Classes::get(); }

Status PatternScanner::find_all(Kind kind, std::string_view text,
                                FunctionRef<Status(std::size_t, std::size_t)> on_match) {
  const Text t{text, Classes::get()};
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    switch (kind) {
      case Kind::kQwen: len = qwen_match(t, i, 1); break;
      case Kind::kLlama3: len = qwen_match(t, i, 3); break;
      case Kind::kGpt2: len = gpt2_match(t, i); break;
      case Kind::kNone: return {};
    }
    if (auto st = on_match(i, i + len); !st) return st;
    i += len;
  }
  return {};
}

}  // namespace qel::inference::backend::tok
