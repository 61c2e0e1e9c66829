#pragma once
// The tree-sitter grammar linked for each language, for callers that drive
// tree-sitter themselves (benchmarks, tests).
#include "qel/ast/source_language.hpp"

struct TSLanguage;

namespace qel::ast {

// The grammar of `language`, or null for a value outside the enum. The tables are
// immutable and live for the whole process.
const TSLanguage* grammar_for(SourceLanguage language);

}  // namespace qel::ast
