#pragma once
// The part that the TypeScript and JavaScript extractors share: classes with
// their methods, functions, function-valued and upper-case constants of const
// and let statements, exported classes and functions, and import statements.
// Both grammars name these nodes alike.
#include "languages/mod.hpp"

namespace qel::ast::ecmascript {

inline constexpr std::string_view kKinds[] = {
    "class_declaration",  "function_declaration", "lexical_declaration",
    "variable_declarator", "arrow_function",      "function_expression",
    "export_statement",   "import_statement",     "method_definition",
    // Relied on by the doc-comment walk.
    "comment",
};
inline constexpr std::string_view kFields[] = {"name", "body", "value"};

// Records what the top-level statement `statements[index]` declares or imports
// when its kind is one both languages share; false for any other kind.
bool extract_statement(const ChildNodes& statements, std::size_t index, std::string_view text,
                       ParsedFile& file);

// Whether extract_statement records a symbol for `statement`.
bool statement_declares(TSNode statement, std::string_view text);

}  // namespace qel::ast::ecmascript
