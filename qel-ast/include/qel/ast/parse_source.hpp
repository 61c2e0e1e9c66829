#pragma once
// The one entry point of the source parser: parse a text in one language and
// extract its declarations and imports.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qel/ast/parsed_file.hpp"
#include "qel/ast/source_language.hpp"

namespace qel::ast {

// How much one parse may take. Some grammars can be driven by a few hundred
// bytes into building millions of nodes (gigabytes, minutes), or into scanning
// the rest of the text again for each of its characters; the budget stops such
// a parse. Both bounds grow with the text: a fixed part plus a part per byte.
// The defaults lie far above what the real source files of a development
// machine need (several times their largest time and step counts, measured
// over every file there with bench/ast_sweep).
struct ParseBudget {
  // Wall-clock time of the parse itself (extraction not included): `time`,
  // plus `time_per_mib` for each MiB of text.
  std::chrono::milliseconds time{5'000};
  std::chrono::milliseconds time_per_mib{20'000};
  // Parser steps: each shift or reduction of one stack version, about one per
  // node built, so this bounds the size of the tree and the memory the parse
  // takes: `steps`, plus `steps_per_byte` for each byte of text. Counted in
  // hundreds, as the parser reports its progress.
  std::uint64_t steps = 1'000'000;
  std::uint64_t steps_per_byte = 100;
};

// Parses `text` (UTF-8, any length, empty included) with the grammar of
// `language` and runs that language's extractor over the tree. Syntax errors never
// fail a parse: error regions just contribute nothing. Returns none when the
// grammar is refused (its ABI version is outside what the parser accepts, or the
// value names no language), when the parser gives no tree, when the text is too
// long for the parser's 32-bit offsets (4 GiB or more), or when the parse goes
// past `budget` (then a warning is logged under "qel_ast::parse_source"). Never
// throws. Thread-safe: every call builds its own parser, and the grammars are
// shared immutable tables.
std::optional<ParsedFile> parse_source(std::string_view text, SourceLanguage language,
                                       const ParseBudget& budget = {});

// Whether `text` holds a declaration in `language`: exactly whether
// parse_source(text, language, budget) would give a file with at least one
// symbol, and none where it would give none. Cheaper: it builds no records and
// stops at the first declaration, and the parse takes its memory from an arena
// that is dropped whole afterwards. Never throws; thread-safe.
std::optional<bool> has_declaration(std::string_view text, SourceLanguage language,
                                    const ParseBudget& budget = {});

}  // namespace qel::ast
