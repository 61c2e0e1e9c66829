// Prompt classification as a table of prompts and their classes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "qel/base/log.hpp"
#include "qel/inference/models/classify.hpp"

namespace qel::inference {
namespace {

// Sets the time the parses of one prompt share for the life of the guard. The
// tests that check what a text gives lift it, so that their answers depend on
// the parser's step bound alone, not on how fast this machine parses.
class PromptParseTime {
 public:
  explicit PromptParseTime(std::chrono::milliseconds limit) : before_(set_prompt_parse_time(limit)) {}
  ~PromptParseTime() { set_prompt_parse_time(before_); }
  PromptParseTime(const PromptParseTime&) = delete;
  PromptParseTime& operator=(const PromptParseTime&) = delete;

 private:
  std::chrono::milliseconds before_;
};
constexpr std::chrono::milliseconds kNoParseClock = std::chrono::hours(24 * 365 * 10);

std::string words(size_t n, const std::string& w = "word") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + w;
  return s;
}

TEST(Classify, Table) {
  PromptParseTime no_clock(kNoParseClock);
  using C = TaskComplexity;
  struct Case {
    std::string name;
    std::string prompt;
    C expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", C::Simple},
      {"what is", "What Is the capital of France?", C::Simple},
      {"30 plain words", words(30, "plain"), C::Medium},
      {"29 plain words", words(23, "plain"), C::Simple},
      {"how many stays simple", "how many " + words(383, "plain"), C::Simple},
      {"prefix holds fix", "add a prefix to every line", C::Code},
      {"explain why", "explain why the sky is blue", C::Complex},
      {"compare bug reports", "compare these two bug reports", C::Code},
      {"386 words", words(386, "plain"), C::Complex},
      {"385 words", words(385, "plain"), C::Medium},
      {"python fence", "Look at this:\n```python\ndef add(a, b):\n    return a + b\n```\n", C::Code},
      {"prose fence then marker", "```\njust some words here\n```\nthe function of a heart", C::Simple},
      {"unclosed fence", "``` nothing closes", C::Code},
      {"capital Class", "Class Struggle in history", C::Simple},
      {"let me know", "let me know", C::Code},
      {"unicode lower", "EXPLAIN WHY ÉTÉ", C::Complex},
      {"unicode space words", words(30, "пример") , C::Medium},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_complexity(c.prompt), c.expected) << c.name;
}

// Long prompts are scanned in stretches side by side: a keyword or marker is
// found wherever it sits (inside a stretch, across a boundary, at either end),
// and words are counted once each.
TEST(Classify, KeywordsAnywhereInLongPrompts) {
  using C = TaskComplexity;
  static const char* pool[] = {"the", "river", "ran", "quietly", "through", "valley", "old", "stones",
                               "green", "moss", "while", "clouds", "moved", "over", "hills"};
  std::string prose;
  for (size_t i = 0; i < 300; ++i) {
    prose += pool[(i * 7 + i / 3) % std::size(pool)];
    prose += i % 11 == 10 ? "\n\t" : " ";
  }
  ASSERT_EQ(classify_complexity(prose), C::Medium);
  struct Insert {
    std::string text;
    C expected;
  };
  const std::vector<Insert> inserts = {{"reFACtor", C::Code},     {"step by step", C::Complex}, {"def ", C::Code},
                                       {"Def ", C::Medium},       {"what is", C::Simple},       {"#include", C::Code},
                                       {"pros and cons", C::Complex}};
  for (const Insert& ins : inserts) {
    for (size_t at = 0; at <= prose.size(); ++at) {
      std::string p = prose;
      p.insert(at, ins.text);
      ASSERT_EQ(classify_complexity(p), ins.expected) << ins.text << " at " << at;
    }
  }
  // Word counts against a plain split, for lengths around the stretch sizes.
  for (size_t len = 250; len < 1400; len += 37) {
    std::string p;
    for (size_t i = 0; p.size() < len; ++i) p += (i % 5 == 0 ? "  " : i % 7 == 0 ? "\n" : " ") + std::string(pool[i % 15]);
    size_t words = 0;
    bool in_word = false;
    for (unsigned char c : p) {
      const bool space = c == ' ' || (c >= 0x09 && c <= 0x0d);
      words += !space && !in_word;
      in_word = !space;
    }
    EXPECT_EQ(estimate_tokens(p), static_cast<uint64_t>(static_cast<double>(words) * 1.3)) << len;
  }
}

// Words are counted in blocks of bytes: every white-space byte and the bytes
// just outside those ranges, at lengths on both sides of the block size.
TEST(Classify, WordCountsOverEveryKindOfSpace) {
  const std::string alphabet("\x00\x08\x09\x0a\x0b\x0c\x0d\x0e\x1f\x20\x21\x7f" "ab", 14);
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (size_t len = 0; len < 300; len += (len < 140 ? 1 : 7)) {
    for (int round = 0; round < 4; ++round) {
      std::string p;
      for (size_t i = 0; i < len; ++i) {
        // Runs of one kind, so that words and gaps of many lengths occur.
        p += alphabet[(round == 3 ? i / 5 : next()) % alphabet.size()];
      }
      size_t words = 0;
      bool in_word = false;
      for (unsigned char c : p) {
        const bool space = c == ' ' || (c >= 0x09 && c <= 0x0d);
        words += !space && !in_word;
        in_word = !space;
      }
      EXPECT_EQ(estimate_tokens(p), static_cast<uint64_t>(static_cast<double>(words) * 1.3)) << len << " " << round;
    }
  }
}

TEST(Classify, Estimates) {
  EXPECT_EQ(estimate_tokens(words(23)), 29u);
  EXPECT_EQ(estimate_tokens(words(24)), 31u);
  EXPECT_EQ(estimate_tokens(words(385)), 500u);
  EXPECT_EQ(estimate_tokens(words(386)), 501u);
  EXPECT_EQ(estimate_tokens("a\u00a0b"), estimate_tokens("a b"));  // U+00A0 is white space
}

TEST(Classify, FencedBlocks) {
  auto b = fenced_blocks("x```rust\nfn a(){}\n```y```z```");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], "fn a(){}\n");
  EXPECT_EQ(b[1], "z");
}

// Large fenced blocks asked about in turn, again and again: each answer
// depends on its block alone, whichever blocks came between (with code,
// without, the same text under another tag, one byte changed).
TEST(Classify, LargeFencedBlocksAnswerTheSameWhenTheyComeBack) {
  PromptParseTime no_clock(kNoParseClock);
  std::string code, plain;
  for (int i = 0; code.size() < 4000; ++i) code += "def helper_" + std::to_string(i) + "(v):\n    return v * 2\n\n";
  while (plain.size() < 4000) plain += "the river ran quietly through a valley of old stones\n";
  auto fenced = [](const std::string& tag, const std::string& body) {
    return "please look at this\n```" + tag + "\n" + body + "```\nthanks";
  };
  std::string changed = code;
  changed[0] = '#';  // the first definition becomes a comment; the others remain
  std::string only_comment(4000, '#');
  const std::vector<std::pair<std::string, bool>> prompts = {
      {fenced("python", code), true},       {fenced("", plain), false},        {fenced("python", plain), false},
      {fenced("text", code), true},         {fenced("python", changed), true}, {fenced("", only_comment), false},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& [prompt, is_code] : prompts) {
      EXPECT_EQ(detect_code(prompt), is_code) << "round " << round << ": " << prompt.substr(0, 60);
      EXPECT_EQ(classify_complexity(prompt) == TaskComplexity::Code, is_code) << prompt.substr(0, 60);
    }
  }
}

// Fenced text that drives the grammars into rescanning it (quotes, commas)
// is classified in bounded time, however long: under the prompt's own time
// limit (200 ms), which this test keeps. Unbounded, the 1 MB block of quotes
// took minutes. (The bound of 10 s is a guard far above that limit.)
TEST(Classify, PathologicalBlocksAreClassifiedInBoundedTime) {
  PromptParseTime default_limit(std::chrono::milliseconds(200));
  log::ScopedSink quiet(std::make_shared<log::CaptureSink>(log::Level::error));
  std::string junk;
  while (junk.size() < (1u << 20)) junk += "a,";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"look\n```\n" + std::string(1 << 20, '"') + "\n```\n", false},
      {"look\n```rust\n" + junk + "\n```\nand\n```\n" + std::string(300000, '\'') + "\n```\n", false},
  };
  for (const auto& [prompt, is_code] : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(detect_code(prompt), is_code) << prompt.substr(0, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << prompt.substr(0, 20);
  }
}

// A long block whose first lines declare something is code: only its first
// 8 KiB are parsed, under the parser's step bound (the clock is lifted, so
// the answer is the same on any machine).
TEST(Classify, ALongBlockWhoseFirstLinesDeclareIsCode) {
  PromptParseTime no_clock(kNoParseClock);
  std::string declared = "def helper(v):\n    return v\n\n";
  while (declared.size() < (1u << 20)) declared += "# the river ran quietly through a valley of old stones\n";
  EXPECT_TRUE(detect_code("look\n```python\n" + declared + "\n```\n"));
}

TEST(Classify, RequiredCapabilitiesAndSeveralActions) {
  EXPECT_EQ(required_capabilities(TaskComplexity::Code), std::vector<ModelCapability>{ModelCapability::Code});
  EXPECT_EQ(required_capabilities(TaskComplexity::Complex), std::vector<ModelCapability>{ModelCapability::Reasoning});
  EXPECT_EQ(required_capabilities(TaskComplexity::Medium), std::vector<ModelCapability>{ModelCapability::Generate});
  EXPECT_TRUE(asks_for_several_actions("1) do this 3. and that"));
  EXPECT_FALSE(asks_for_several_actions("1) do this only"));
  EXPECT_TRUE(asks_for_several_actions("please do both"));
  EXPECT_TRUE(asks_for_several_actions("- add x\n- fix y"));
  EXPECT_FALSE(asks_for_several_actions("- add x"));
}

}  // namespace
}  // namespace qel::inference
