#pragma once
#include <tree_sitter/api.h>

#include <string_view>

#include "qel/ast/parsed_file.hpp"
#include "qel/ast/source_language.hpp"

namespace qel::ast {

// Runs the extractor of `language` over `tree`. A value outside the enum takes
// the Rust extractor; a language without an extractor yet gives empty lists.
// The returned file's `language` is set to `language`.
ParsedFile dispatch_language_walker(const TSTree* tree, SourceLanguage language,
                                    std::string_view text);

// Whether dispatch_language_walker would give a file with at least one symbol,
// stopping at the first declaration where the language's extractor can.
bool dispatch_language_declares(const TSTree* tree, SourceLanguage language,
                                std::string_view text);

}  // namespace qel::ast
