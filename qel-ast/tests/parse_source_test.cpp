// The parse entry: grammar choice, dispatch, refusals, and hostile input.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <tree_sitter/api.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.hpp"
#include "languages/registry.hpp"
#include "qel/ast/grammar.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::outline;
using testing::parse_ok;

SourceLanguage language_at(std::size_t i) { return static_cast<SourceLanguage>(i); }

TEST(ParseSource, EmptyTextGivesAnEmptyFileInEveryLanguage) {
  for (std::size_t i = 0; i < kSourceLanguageCount; ++i) {
    SCOPED_TRACE(i);
    const std::optional<ParsedFile> file = parse_source("", language_at(i));
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->symbols.empty());
    EXPECT_TRUE(file->imports.empty());
    EXPECT_EQ(file->language, language_at(i));
  }
}

// Every language has its extractor, and the fuzz seed of each (first byte: the
// language code from '0' on, then the text) is a text it finds declarations or
// imports in, so fuzzing starts from input that reaches the extractor's rules.
TEST(ParseSource, EveryLanguageHasAnExtractorThatReadsItsFuzzSeed) {
  constexpr const char* kSeeds[kSourceLanguageCount] = {
      "rust",  "python", "typescript", "javascript", "go",     "csharp",  "java", "c",
      "cpp",   "ruby",   "php",        "swift",      "kotlin", "scala",   "dart", "zig",
      "lua",   "elixir", "haskell",    "r",          "bash",   "html",    "css",  "json"};
  for (std::size_t i = 0; i < kSourceLanguageCount; ++i) {
    SCOPED_TRACE(kSeeds[i]);
    const Extractor* extractor = extractor_for(language_at(i));
    ASSERT_NE(extractor, nullptr);
    EXPECT_EQ(extractor->language, language_at(i));
    const std::string seed =
        testing::source_file(std::string("qel-ast/fuzz/seeds/") + kSeeds[i] + ".txt");
    ASSERT_FALSE(seed.empty());
    EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(seed[0]) - '0'), i);
    const ParsedFile file = parse_ok(std::string_view(seed).substr(1), language_at(i));
    EXPECT_GE(file.symbols.size() + file.imports.size(), 3u) << outline(file);
  }
}

TEST(ParseSource, SameTextInTwoLanguagesGoesToEachOwnExtractor) {
  const std::string text = "def f():\n    pass\n";
  const ParsedFile python = parse_ok(text, SourceLanguage::Python);
  const ParsedFile rust = parse_ok(text, SourceLanguage::Rust);
  EXPECT_EQ(outline(python), "Function f [def f():]\n");
  EXPECT_EQ(outline(rust), "");
  EXPECT_NE(python.language, rust.language);
}

TEST(ParseSource, RustUseAloneGivesAnImportAndNoSymbols) {
  const ParsedFile file = parse_ok("use std::collections::HashMap;", SourceLanguage::Rust);
  EXPECT_TRUE(file.symbols.empty());
  EXPECT_EQ(outline(file), "import [std::collections::HashMap]\n");
}

TEST(ParseSource, TextFullOfErrorsStillGivesAFile) {
  const std::string text = "}}} ]]] ))) @@@ fn def func class <<< \"unterminated\n\x01\x02\xff";
  for (std::size_t i = 0; i < kSourceLanguageCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(parse_source(text, language_at(i), testing::kStepsOnly).has_value());
  }
}

TEST(ParseSource, ValueOutsideTheEnumIsRefused) {
  EXPECT_EQ(parse_source("fn f() {}", language_at(kSourceLanguageCount)), std::nullopt);
  EXPECT_EQ(parse_source("fn f() {}", language_at(255)), std::nullopt);
}

TEST(ParseSource, TextBeyondTheParserOffsetsIsRefusedWithoutReadingIt) {
  // 4 GiB of untouched, unbacked address space: a refusal reads none of it.
  const std::size_t size = std::size_t{1} << 32;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EQ(parse_source(std::string_view(static_cast<const char*>(p), size), SourceLanguage::Rust),
            std::nullopt);
  munmap(p, size);
}

TEST(DispatchLanguageWalker, ValueOutsideTheEnumTakesTheRustExtractor) {
  const std::string text = "fn f() {}";
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, grammar_for(SourceLanguage::Rust));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  const ParsedFile file = dispatch_language_walker(tree, language_at(200), text);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  EXPECT_EQ(outline(file), "Function f [fn f()]\n");
  EXPECT_EQ(file.language, language_at(200));
}

TEST(ParseSource, ConcurrentCallsGiveTheSameResults) {
  const std::vector<std::pair<std::string, SourceLanguage>> inputs = {
      {"/// d\nfn f() {}\nimpl A { fn m(&self) {} }\nuse a::b;", SourceLanguage::Rust},
      {"class A:\n    def f(self): pass\nX = 1\nimport os\n", SourceLanguage::Python},
      {"export class A { m() {} }\nconst F = () => 1;\nenum E { A }", SourceLanguage::TypeScript},
      {"function f() {}\nconst X = 1;\nimport x from 'y';", SourceLanguage::JavaScript},
      {"package p\nfunc (s *S) M() {}\ntype T struct{}", SourceLanguage::Go},
  };
  std::vector<ParsedFile> expected;
  for (const auto& [text, language] : inputs) expected.push_back(parse_ok(text, language));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          if (parse_source(inputs[i].first, inputs[i].second, testing::kStepsOnly) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// ---- Deeply nested input ----------------------------------------------------

constexpr int kDepth = 100000;

std::string repeat(std::string_view unit, int n) {
  std::string out;
  out.reserve(unit.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

struct DeepCase {
  const char* name;
  SourceLanguage language;
  std::function<std::string()> text;
  const char* declared;  // the top-level name still found, or null when none is expected
};

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

std::string nested(std::string_view head, std::string_view open, std::string_view close,
                   std::string_view tail) {
  return std::string(head) + repeat(open, kDepth) + repeat(close, kDepth) + std::string(tail);
}

class DeepNesting : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepNesting, GivesAResultOrNoneWithoutOverflowingTheStack) {
  const DeepCase& c = GetParam();
  const std::optional<ParsedFile> file = parse_source(c.text(), c.language, testing::kStepsOnly);
  if (c.declared == nullptr) return;  // reaching here at all is the point
  ASSERT_TRUE(file.has_value());
  ASSERT_FALSE(file->symbols.empty());
  EXPECT_EQ(file->symbols[0].name, c.declared);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeepNesting, ::testing::Values(
    DeepCase{"RustBlocks", SourceLanguage::Rust, [] { return nested("fn f() ", "{", "}", ""); }, "f"},
    DeepCase{"RustBrackets", SourceLanguage::Rust,
             [] { return nested("const X: u8 = ", "[", "]", ";"); }, "X"},
    DeepCase{"RustUnclosed", SourceLanguage::Rust, [] { return "fn f() " + repeat("{(", kDepth); }, nullptr},
    DeepCase{"PythonParentheses", SourceLanguage::Python, [] { return nested("X = ", "(", ")", "\n"); }, "X"},
    DeepCase{"PythonBracesInAFunction", SourceLanguage::Python,
             [] { return nested("def f():\n    return ", "{", "}", "\n"); }, "f"},
    DeepCase{"PythonUnclosed", SourceLanguage::Python, [] { return "X = " + repeat("[(", kDepth); }, nullptr},
    DeepCase{"TypeScriptBlocks", SourceLanguage::TypeScript,
             [] { return nested("function f() ", "{", "}", ""); }, "f"},
    DeepCase{"TypeScriptTags", SourceLanguage::TypeScript,
             [] { return nested("const App = () => ", "<a>", "</a>", ";"); }, "App"},
    DeepCase{"TypeScriptUnclosed", SourceLanguage::TypeScript,
             [] { return "class A { m() " + repeat("{[<b>", kDepth); }, nullptr},
    DeepCase{"JavaScriptBrackets", SourceLanguage::JavaScript,
             [] { return nested("const X = ", "[", "]", ";"); }, "X"},
    DeepCase{"JavaScriptTags", SourceLanguage::JavaScript,
             [] { return nested("function App() { return ", "<div>", "</div>", "; }"); }, "App"},
    DeepCase{"JavaScriptUnclosed", SourceLanguage::JavaScript,
             [] { return "function f() " + repeat("{(", kDepth); }, nullptr},
    DeepCase{"GoBlocks", SourceLanguage::Go, [] { return nested("func f() ", "{", "}", ""); }, "f"},
    DeepCase{"GoParentheses", SourceLanguage::Go, [] { return nested("var X = ", "(", ")", ""); }, "X"},
    DeepCase{"GoUnclosed", SourceLanguage::Go, [] { return "func f() " + repeat("{(", kDepth); }, nullptr}),
    [](const ::testing::TestParamInfo<DeepCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::ast
