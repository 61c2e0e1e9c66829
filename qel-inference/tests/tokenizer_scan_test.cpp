// The hand-written matchers of the well-known split patterns against
// Oniguruma on the same patterns: every code point of the basic plane and a
// sample of the others in varied neighbourhoods, and random text drawn from
// characters chosen to sit on the edges of the patterns' classes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backend/tokenizer_internal.hpp"
#include "qel/base/text.hpp"

namespace {

namespace tok = qel::inference::backend::tok;

const std::vector<std::pair<const char*, std::string>>& patterns() {
  static const std::vector<std::pair<const char*, std::string>> p = {
      {"qwen",
       R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
      {"llama3",
       R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
      {"gpt2", R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"},
  };
  return p;
}

using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

Matches collect(const tok::Regex& re, std::string_view text, bool onig) {
  Matches m;
  auto on = [&](std::size_t b, std::size_t e) -> tok::Status {
    m.emplace_back(b, e);
    return {};
  };
  auto st = onig ? re.find_all_onig(text, on) : re.find_all(text, on);
  EXPECT_TRUE(st.has_value());
  return m;
}

// The first difference, for a readable failure.
std::string first_difference(std::string_view text, const Matches& a, const Matches& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i])
      return "match " + std::to_string(i) + ": scanner " + qel::json::quote(text.substr(a[i].first, a[i].second - a[i].first)) +
             " vs oniguruma " + qel::json::quote(text.substr(b[i].first, b[i].second - b[i].first)) + " at byte " +
             std::to_string(b[i].first);
  return "match counts " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
}

void expect_same(std::string_view text) {
  for (const auto& [name, pattern] : patterns()) {
    auto re = tok::Regex::compile(pattern);
    ASSERT_TRUE(re.has_value()) << re.error();
    ASSERT_NE(tok::PatternScanner::kind_of(pattern), tok::PatternScanner::Kind::kNone) << name;
    const Matches fast = collect(*re, text, false);
    const Matches slow = collect(*re, text, true);
    EXPECT_TRUE(fast == slow) << name << ": " << first_difference(text, fast, slow);
  }
}

TEST(TokenizerScan, AgreesWithOnigurumaOnEveryCodePointInContext) {
  std::string text;
  auto add_point = [&](char32_t c) {
    std::string ch;
    qel::text::append_utf8(ch, c);
    // The code point after and before letters, digits, spaces, apostrophes,
    // line breaks and punctuation, doubled and alone.
    text += "a" + ch + "b " + ch + "'" + ch + "e" + ch + ch + "1" + ch + "\n" + ch + "  " + ch + "!" + ch + "\r\n";
  };
  for (char32_t c = 1; c < 0x10000; ++c)
    if (c < 0xD800 || c > 0xDFFF) add_point(c);
  for (char32_t c = 0x10000; c <= 0x10FFFF; c += 97) add_point(c);
  for (char32_t c : {0x1F600u, 0x1F44Du, 0x1F3FDu, 0x20000u, 0x2A6D6u, 0x1D400u, 0x1D7CEu, 0xE0001u, 0x10FFFDu})
    add_point(c);
  ASSERT_TRUE(qel::text::is_valid_utf8(text));
  expect_same(text);
}

TEST(TokenizerScan, AgreesWithOnigurumaOnRandomEdgeText) {
  const std::vector<std::string> pool = {
      "a", "Z", "é", "ſ", "s", "S", "t", "T", "r", "R", "e", "E", "v", "V", "m", "M", "l", "L", "d", "D",
      "K", "ﬆ", "ﬅ", "'", "’", " ", "  ", "\t", "\n", "\r", "\r\n", "\v", "\f", "\u0085", "\u00a0",
      "\u1680", "\u2000", "\u200b", "\u2028", "\u2029", "\u202f", "\u3000", "\ufeff", "0", "7", "٣", "१",
      "１", "²", "½", "Ⅻ", "〇", "\u0301", "\u0308", "\u093e", "\u0903", "我", "ア", "한", "ب", "ह",
      "😀", "\u200d", "\ufe0f", "🏽", "🇫", "!", ".", ",", "-", "_", "$", "€", "<|im_end|>", "...", "?!",
      "\x01", "\x7f", "¡", "¿", "§", "ª", "º", "µ",
  };
  std::mt19937 rng(20261214);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text += pool[rng() % pool.size()];
    SCOPED_TRACE(qel::json::quote(text));
    expect_same(text);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(TokenizerScan, OtherPatternsAreLeftToOniguruma) {
  for (const char* p : {R"(\s+)", R"('s|'t| ?\p{L}+)", R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+)"})
    EXPECT_EQ(tok::PatternScanner::kind_of(p), tok::PatternScanner::Kind::kNone) << p;
}

}  // namespace
