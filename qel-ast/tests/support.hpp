#pragma once
// Shared test helpers: parse a text and render what was extracted as a compact
// outline, so table cases can state the whole expected result in one string.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/ast/parse_source.hpp"

namespace qel::ast::testing {

inline const char* kind_name(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Function: return "Function";
    case SymbolKind::Method: return "Method";
    case SymbolKind::Struct: return "Struct";
    case SymbolKind::Class: return "Class";
    case SymbolKind::Enum: return "Enum";
    case SymbolKind::Trait: return "Trait";
    case SymbolKind::Interface: return "Interface";
    case SymbolKind::Reserved: return "Reserved";
    case SymbolKind::Variable: return "Variable";
    case SymbolKind::Module: return "Module";
    case SymbolKind::TypeAlias: return "TypeAlias";
    case SymbolKind::Impl: return "Impl";
  }
  return "?";
}

// Line feeds shown as "\n" so that each record stays on one line.
inline std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

inline void outline_symbol(const SourceSymbol& s, int depth, std::string& out) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += kind_name(s.kind);
  out += ' ';
  out += s.name;
  out += " [" + escaped(s.signature) + "]";
  if (s.doc) out += " doc=[" + escaped(*s.doc) + "]";
  if (s.parent) out += " parent=[" + *s.parent + "]";
  out += '\n';
  for (const SourceSymbol& child : s.children) outline_symbol(child, depth + 1, out);
}

// One line per symbol (children indented below their parent), then one line per
// import: `Kind name [signature] doc=[...] parent=[...]` and `import [path] alias=[...]`.
inline std::string outline(const ParsedFile& file) {
  std::string out;
  for (const SourceSymbol& s : file.symbols) outline_symbol(s, 0, out);
  for (const SourceImport& i : file.imports) {
    out += "import [" + escaped(i.path) + "]";
    if (i.alias) out += " alias=[" + *i.alias + "]";
    out += '\n';
  }
  return out;
}

// No bound at all: the extractor tests feed texts built to be hard (tags ten
// thousand deep, whose scanner costs the square of the depth), and a loaded
// machine must not turn them into budget stops. The budget has its own tests.
inline constexpr ParseBudget kNoBudget{std::chrono::milliseconds::max(),
                                       std::chrono::milliseconds::max(), UINT64_MAX, UINT64_MAX};

// The default bound on parser steps and no bound on time. What a text gives
// under it is the same on any machine: steps are counted, while a slow build
// (a sanitizer's) or a loaded machine would run out of time on a deep text
// that a fast one parses. Tests that check what a text gives use it; the time
// bound has its own tests.
inline constexpr ParseBudget kStepsOnly{std::chrono::milliseconds::max(),
                                        std::chrono::milliseconds::max(), ParseBudget{}.steps,
                                        ParseBudget{}.steps_per_byte};

inline ParsedFile parse_ok(std::string_view text, SourceLanguage language) {
  std::optional<ParsedFile> file = parse_source(text, language, kNoBudget);
  EXPECT_TRUE(file.has_value());
  if (!file) return {};
  EXPECT_EQ(file->language, language);
  return std::move(*file);
}

// A table case: a source text and the outline it must give.
struct OutlineCase {
  const char* name;
  const char* source;
  const char* expected;
};

inline void PrintTo(const OutlineCase& c, std::ostream* os) { *os << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<OutlineCase>& info) {
  return info.param.name;
}

// ---- Deeply nested input ----------------------------------------------------

inline constexpr int kDeepNesting = 100000;

inline std::string repeat(std::string_view unit, int n) {
  std::string out;
  out.reserve(unit.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// `open` then `close`, each kDeepNesting times, between `head` and `tail`.
inline std::string nested(std::string_view head, std::string_view open, std::string_view close,
                          std::string_view tail) {
  return std::string(head) + repeat(open, kDeepNesting) + repeat(close, kDeepNesting) +
         std::string(tail);
}

// How many levels of symbols the file holds (0 when it has none), counted
// without recursion so that the count itself is safe on any result.
inline std::size_t symbol_depth(const ParsedFile& file) {
  std::size_t deepest = 0;
  std::vector<std::pair<const SourceSymbol*, std::size_t>> pending;
  for (const SourceSymbol& s : file.symbols) pending.emplace_back(&s, 1);
  while (!pending.empty()) {
    const auto [symbol, depth] = pending.back();
    pending.pop_back();
    if (depth > deepest) deepest = depth;
    for (const SourceSymbol& child : symbol->children) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// ---- Files of the source tree --------------------------------------------------

// The bytes of `relative` under the repository root (QEL_SOURCE_DIR, which CTest
// sets); fails the test when the file cannot be read.
inline std::string source_file(std::string_view relative) {
  const char* root = std::getenv("QEL_SOURCE_DIR");
  if (root == nullptr) {
    ADD_FAILURE() << "QEL_SOURCE_DIR is not set (run the tests through ctest)";
    return {};
  }
  const std::string path = std::string(root) + "/" + std::string(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qel::ast::testing
