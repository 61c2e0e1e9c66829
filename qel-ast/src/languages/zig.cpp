// Zig: the top-level declarations of a file. Nothing inside a function, test or
// container is visited. An import is a constant bound to an @import builtin call;
// the constant's name is its alias.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "test_declaration", "function_declaration", "variable_declaration", "string",
    "string_content",   "identifier",           "builtin_function",     "struct_declaration",
    "enum_declaration",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"body"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

bool has_child_of_kind(TSNode node, std::string_view k) {
  return first_child_of_kind(node, k).has_value();
}

// The text of the first direct "identifier" child that is not empty.
std::optional<std::string_view> first_identifier_name(TSNode node, std::string_view text) {
  for (const TSNode child : ChildNodes(node)) {
    if (node_kind(child) != kind("identifier")) continue;
    const std::string_view name = node_text(child, text);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

// A test is named by the content of its string name; a test without one (or
// named by an identifier) is called "test".
std::string zig_test_name(TSNode node, std::string_view text) {
  for (const TSNode child : ChildNodes(node)) {
    if (node_kind(child) != kind("string")) continue;
    if (const auto content = first_child_of_kind(child, kind("string_content"))) {
      return std::string(node_text(*content, text));
    }
  }
  return "test";
}

// The path of `@import("path")` in a declaration's text; the whole text when the
// call is not written that way.
std::string zig_import_path(std::string_view declaration) {
  constexpr std::string_view kCall = "@import(\"";
  const std::size_t call = declaration.find(kCall);
  if (call == std::string_view::npos) return std::string(declaration);
  const std::size_t from = call + kCall.size();
  const std::size_t quote = declaration.find('"', from);
  if (quote == std::string_view::npos) return std::string(declaration);
  return std::string(declaration.substr(from, quote - from));
}

void zig_variable(const ChildNodes& decls, std::size_t index, std::string_view text,
                  ParsedFile& file) {
  const TSNode node = decls[index];
  const std::optional<std::string_view> name = first_identifier_name(node, text);
  if (!name) return;
  const std::string_view whole = node_text(node, text);
  if (has_child_of_kind(node, kind("builtin_function")) &&
      whole.find("@import") != std::string_view::npos) {
    file.imports.push_back(make_import(node, zig_import_path(whole), std::string(*name)));
    return;
  }
  const SymbolKind symbol_kind = has_child_of_kind(node, kind("struct_declaration")) ? SymbolKind::Struct
                                 : has_child_of_kind(node, kind("enum_declaration")) ? SymbolKind::Enum
                                                                                     : SymbolKind::Variable;
  file.symbols.push_back(make_symbol(node, symbol_kind, std::string(*name),
                                     std::string(first_line(whole)),
                                     decls.leading_doc_comment(index, text)));
}

ParsedFile extract_zig(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  const ChildNodes decls(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < decls.size(); ++i) {
    const TSNode node = decls[i];
    const std::string_view k = node_kind(node);
    if (k == kind("test_declaration")) {
      file.symbols.push_back(make_symbol(node, SymbolKind::Function, zig_test_name(node, text),
                                         std::string(first_line(node_text(node, text))),
                                         decls.leading_doc_comment(i, text)));
    } else if (k == kind("function_declaration")) {
      const std::optional<std::string_view> name = first_identifier_name(node, text);
      if (!name) continue;
      // The body is the declaration's one "block" child; without it (an extern
      // prototype) the signature is the whole declaration.
      file.symbols.push_back(make_symbol(node, SymbolKind::Function, std::string(*name),
                                         field_text(node, field("body"), text),
                                         decls.leading_doc_comment(i, text)));
    } else if (k == kind("variable_declaration")) {
      zig_variable(decls, i, text, file);
    }
  }
  return file;
}

}  // namespace

const Extractor zig_extractor{SourceLanguage::Zig, extract_zig, kKinds, kFields};

}  // namespace qel::ast
