#pragma once
// The one entry point of the source parser: parse a text in one language and
// extract its declarations and imports.
#include <optional>
#include <string_view>

#include "qel/ast/parsed_file.hpp"
#include "qel/ast/source_language.hpp"

namespace qel::ast {

// Parses `text` (UTF-8, any length, empty included) with the grammar of
// `language` and runs that language's extractor over the tree. Syntax errors never
// fail a parse: error regions just contribute nothing. Returns none only when the
// grammar is refused (its ABI version is outside what the parser accepts, or the
// value names no language), when the parser gives no tree, or when the text is too
// long for the parser's 32-bit offsets (4 GiB or more). Never throws. Thread-safe:
// every call builds its own parser, and the grammars are shared immutable tables.
std::optional<ParsedFile> parse_source(std::string_view text, SourceLanguage language);

}  // namespace qel::ast
