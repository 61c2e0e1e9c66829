// The declaration question: has_declaration answers exactly whether parse_source
// finds a symbol, over every language's texts, and its parse memory (an arena
// dropped whole) leaves the ordinary parses and other threads alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "parse_arena.hpp"
#include "qel/base/log.hpp"
#include "support.hpp"

// The tree-sitter core's allocation functions (its allocator hooks).
extern "C" {
extern void* (*ts_current_malloc)(size_t);
extern void* (*ts_current_calloc)(size_t, size_t);
extern void* (*ts_current_realloc)(void*, size_t);
extern void (*ts_current_free)(void*);
}

namespace qel::ast {
namespace {

using namespace std::chrono_literals;
using testing::kNoBudget;

SourceLanguage language_at(std::size_t i) { return static_cast<SourceLanguage>(i); }

// has_declaration against the full extraction: same answer, none alike.
void expect_same_answer(std::string_view text, SourceLanguage language) {
  const std::optional<ParsedFile> file = parse_source(text, language, kNoBudget);
  const std::optional<bool> declares = has_declaration(text, language, kNoBudget);
  ASSERT_EQ(declares.has_value(), file.has_value());
  if (file) {
    EXPECT_EQ(*declares, !file->symbols.empty()) << testing::outline(*file);
  }
}

constexpr const char* kSeeds[kSourceLanguageCount] = {
    "rust",  "python", "typescript", "javascript", "go",     "csharp",  "java", "c",
    "cpp",   "ruby",   "php",        "swift",      "kotlin", "scala",   "dart", "zig",
    "lua",   "elixir", "haskell",    "r",          "bash",   "html",    "css",  "json"};

std::string seed_text(std::size_t i) {
  return testing::source_file(std::string("qel-ast/fuzz/seeds/") + kSeeds[i] + ".txt").substr(1);
}

// Every language's fuzz seed in every language, and every prefix of it cut
// every few bytes (prefixes end inside declarations, names and strings, so the
// trees hold errors and missing fields).
TEST(HasDeclaration, AnswersAsTheFullExtractionOverEverySeedAndItsPrefixes) {
  for (std::size_t s = 0; s < kSourceLanguageCount; ++s) {
    const std::string seed = seed_text(s);
    ASSERT_FALSE(seed.empty());
    for (std::size_t l = 0; l < kSourceLanguageCount; ++l) {
      SCOPED_TRACE(std::string(kSeeds[s]) + " text as language " + std::to_string(l));
      for (std::size_t cut = 0; cut < seed.size(); cut += l == s ? 4 : 37) {
        SCOPED_TRACE(cut);
        expect_same_answer(std::string_view(seed).substr(0, cut), language_at(l));
      }
      expect_same_answer(seed, language_at(l));
    }
  }
}

// The fuzz corpus (first byte: the language code from '0' on), each text in
// its own language and in the five languages that code detection tries.
TEST(HasDeclaration, AnswersAsTheFullExtractionOverTheFuzzCorpus) {
  const char* root = std::getenv("QEL_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(root) + "/qel-ast/fuzz/corpus/ast_fuzz")) {
    const std::string bytes = testing::source_file(
        std::filesystem::relative(entry.path(), root).string());
    if (bytes.empty()) continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string_view text = std::string_view(bytes).substr(1);
    expect_same_answer(text, language_at(static_cast<unsigned char>(bytes[0]) % kSourceLanguageCount));
    for (std::size_t l = 0; l < 5; ++l) expect_same_answer(text, language_at(l));
  }
  EXPECT_GT(files, 0u);
}

struct Case {
  const char* text;
  SourceLanguage language;
  bool declares;
};

// The rules of the five languages that stop at the first declaration, each
// way: what counts, and near misses that do not.
TEST(HasDeclaration, RulesOfTheShortcutLanguages) {
  using L = SourceLanguage;
  const Case cases[] = {
      {"", L::Rust, false},
      {"use a::b;\n// fn f() {}\n", L::Rust, false},
      {"impl A {}\n", L::Rust, true},
      {"fn f() {}\n", L::Rust, true},
      {"mod m;\n", L::Rust, true},
      {"static X: u8 = 1;\n", L::Rust, true},
      {"macro_rules! m { () => {} }\n", L::Rust, false},
      {"import os\nx = 1\nprint(x)\n", L::Python, false},
      {"X = 1\n", L::Python, true},
      {"x, Y = 1, 2\n", L::Python, false},
      {"@decorator\ndef f():\n    pass\n", L::Python, true},
      {"@decorator\nclass A:\n    pass\n", L::Python, true},
      {"if True:\n    def f(): pass\n", L::Python, false},
      {"class A:\n    pass\n", L::Python, true},
      {"import x from 'y';\nlet a = 1;\n", L::TypeScript, false},
      {"type T = number;\n", L::TypeScript, true},
      {"interface I {}\n", L::TypeScript, true},
      {"export enum E { A }\n", L::TypeScript, false},
      {"const f = () => 1;\n", L::TypeScript, true},
      {"let a = 1, B = 2;\n", L::JavaScript, true},
      {"let a = 1, b = 2;\n", L::JavaScript, false},
      {"var F = 1;\n", L::JavaScript, false},
      {"export default function () {}\n", L::JavaScript, false},
      {"export class A {}\n", L::JavaScript, true},
      {"function f() {}\n", L::JavaScript, true},
      {"package p\nimport \"fmt\"\n", L::Go, false},
      {"package p\ntype A = B\n", L::Go, false},
      {"package p\ntype A struct{}\n", L::Go, true},
      {"package p\nvar (\n\ta = 1\n)\n", L::Go, false},
      {"package p\nconst a = 1\n", L::Go, true},
      {"package p\nfunc (s S) M() {}\n", L::Go, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as language " + std::to_string(index_of(c.language)));
    const ParsedFile file = testing::parse_ok(c.text, c.language);
    EXPECT_EQ(!file.symbols.empty(), c.declares) << testing::outline(file);
    EXPECT_EQ(has_declaration(c.text, c.language, testing::kStepsOnly), c.declares);
  }
}

TEST(HasDeclaration, NoAnswerWhereTheParseGivesNoFile) {
  EXPECT_EQ(has_declaration("fn f() {}", language_at(kSourceLanguageCount)), std::nullopt);
  auto sink = std::make_shared<qel::log::CaptureSink>();
  qel::log::ScopedSink scoped(sink);
  const std::string text = "fn f() {}\n" + testing::repeat("fn g(a: u8) -> u8 { a + 1 }\n", 200);
  EXPECT_EQ(has_declaration(text, SourceLanguage::Rust,
                            {.time = std::chrono::hours(1), .steps = 1000, .steps_per_byte = 0}),
            std::nullopt);
  EXPECT_EQ(sink->events_with_message("parse stopped: over its budget").size(), 1u);
  // The next parse on this thread starts afresh.
  EXPECT_EQ(has_declaration(text, SourceLanguage::Rust, testing::kStepsOnly), true);
}

// Texts whose trees need several of the arena's chunks, asked in turn with
// small ones, so that the arena grows, is dropped and is reused.
TEST(HasDeclaration, LargeTreesAnswerAsTheFullExtraction) {
  std::string python;
  for (int i = 0; python.size() < 300'000; ++i) {
    python += "def helper_" + std::to_string(i) + "(value, scale=2):\n    return value * scale\n\n";
  }
  const std::string comments = testing::repeat("# the river ran quietly through a valley\n", 5000);
  for (int round = 0; round < 2; ++round) {
    expect_same_answer(python, SourceLanguage::Python);
    expect_same_answer(comments, SourceLanguage::Python);
    expect_same_answer(comments + python, SourceLanguage::Python);
    expect_same_answer("X = 1\n", SourceLanguage::Python);
  }
}

// Questions and ordinary parses on many threads at once: each thread's arena
// is its own, and the parses outside any arena are untouched by them.
TEST(HasDeclaration, ConcurrentQuestionsAndParses) {
  const std::vector<std::pair<std::string, SourceLanguage>> inputs = {
      {"/// d\nfn f() {}\nimpl A { fn m(&self) {} }\nuse a::b;", SourceLanguage::Rust},
      {"class A:\n    def f(self): pass\nX = 1\nimport os\n", SourceLanguage::Python},
      {"import os\nprint(1)\n", SourceLanguage::Python},
      {"export class A { m() {} }\nconst F = () => 1;\nenum E { A }", SourceLanguage::TypeScript},
      {"let a = 1;\n", SourceLanguage::JavaScript},
      {"package p\nfunc (s *S) M() {}\ntype T struct{}", SourceLanguage::Go},
      {seed_text(6), SourceLanguage::Java},
  };
  std::vector<ParsedFile> expected;
  for (const auto& [text, language] : inputs) expected.push_back(testing::parse_ok(text, language));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          const auto& [text, language] = inputs[i];
          if (has_declaration(text, language, testing::kStepsOnly) != !expected[i].symbols.empty()) ++mismatches[t];
          if (parse_source(text, language, testing::kStepsOnly) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// The core's allocation functions inside a scope: blocks are distinct and
// keep their bytes through growth, calloc gives zeros, and blocks from the
// ordinary heap may be grown and freed inside; outside, they are the heap's.
TEST(ParseArena, AllocationFunctionsInsideAndOutsideAScope) {
  char* before = static_cast<char*>(ts_current_malloc(64));
  std::memset(before, 'b', 64);
  {
    ArenaScope scope;
    std::vector<char*> blocks;
    for (std::size_t i = 0; i < 2000; ++i) {
      const std::size_t size = 1 + (i * 37) % 700;
      char* p = static_cast<char*>(ts_current_malloc(size));
      std::memset(p, static_cast<int>(i % 251), size);
      blocks.push_back(p);
      if (i % 3 == 0) {
        ts_current_free(blocks[i / 2]);
        blocks[i / 2] = nullptr;
      }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i] == nullptr) continue;
      const std::size_t size = 1 + (i * 37) % 700;
      for (std::size_t j = 0; j < size; ++j) {
        ASSERT_EQ(blocks[i][j], static_cast<char>(i % 251)) << i << " " << j;
      }
    }
    char* grown = static_cast<char*>(ts_current_malloc(10));
    std::memcpy(grown, "0123456789", 10);
    for (std::size_t size = 20; size < 5'000'000; size *= 3) {
      grown = static_cast<char*>(ts_current_realloc(grown, size));
      ASSERT_EQ(std::string_view(grown, 10), "0123456789");
    }
    const auto* zeros = static_cast<const unsigned char*>(ts_current_calloc(100, 3));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(zeros[i], 0);
    before = static_cast<char*>(ts_current_realloc(before, 100'000));
    ASSERT_EQ(std::string_view(before, 64), std::string(64, 'b'));
  }
  ts_current_free(before);
  void* after = ts_current_malloc(32);
  std::free(after);  // a heap block, as malloc's
}

}  // namespace
}  // namespace qel::ast
