// Java: the top-level declarations of a file. Classes, records and interfaces
// carry the constructors, methods and fields of their bodies as children; nothing
// deeper (nested types, enum constants, local declarations) is visited.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "import_declaration",     "package_declaration",     "class_declaration",
    "record_declaration",     "interface_declaration",   "enum_declaration",
    "annotation_type_declaration", "constructor_declaration", "method_declaration",
    "field_declaration",
    // Relied on by the doc-comment walk.
    "line_comment",           "block_comment",
};
constexpr std::string_view kFields[] = {"name", "body", "declarator"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

// The text after `keyword` and one blank, without trailing semicolons, trimmed.
// The keyword is removed only when the text starts with it: an annotation in
// front of a package keyword stays.
std::string after_keyword(TSNode node, std::string_view keyword, std::string_view text) {
  std::string_view rest = node_text(node, text);
  if (rest.starts_with(keyword) && rest.size() > keyword.size() && rest[keyword.size()] == ' ') {
    rest.remove_prefix(keyword.size() + 1);
  }
  return std::string(text::trim(strip_trailing(rest, ";")));
}

// Constructors, methods and fields of a type body, in order; a field declaration
// gives one symbol, for its first declarator.
void java_members(TSNode declaration, std::string_view text, const std::string& type_name,
                  std::vector<SourceSymbol>& members) {
  const std::optional<TSNode> body = field_child(declaration, field("body"));
  if (!body) return;
  const ChildNodes items(*body);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TSNode item = items[i];
    const std::string_view k = node_kind(item);
    if (k == kind("constructor_declaration") || k == kind("method_declaration")) {
      const std::optional<TSNode> name = field_child(item, field("name"));
      if (!name) continue;
      members.push_back(make_symbol(item, SymbolKind::Method, std::string(node_text(*name, text)),
                                    field_text(item, field("body"), text),
                                    items.leading_doc_comment(i, text), type_name));
    } else if (k == kind("field_declaration")) {
      const std::optional<TSNode> declarator = field_child(item, field("declarator"));
      if (!declarator) continue;
      const std::optional<TSNode> name = field_child(*declarator, field("name"));
      if (!name) continue;
      members.push_back(make_symbol(item, SymbolKind::Variable, std::string(node_text(*name, text)),
                                    std::string(node_text(item, text)),
                                    items.leading_doc_comment(i, text), type_name));
    }
  }
}

std::optional<SourceSymbol> java_type_symbol(const ChildNodes& decls, std::size_t index,
                                             std::string_view text, SymbolKind symbol_kind,
                                             bool with_members) {
  const TSNode node = decls[index];
  const std::optional<TSNode> name_node = field_child(node, field("name"));
  if (!name_node) return std::nullopt;
  std::string name(node_text(*name_node, text));
  SourceSymbol symbol = make_symbol(node, symbol_kind, name, field_text(node, field("body"), text),
                                    decls.leading_doc_comment(index, text));
  if (with_members) java_members(node, text, name, symbol.children);
  return symbol;
}

ParsedFile extract_java(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  const ChildNodes decls(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < decls.size(); ++i) {
    const TSNode node = decls[i];
    const std::string_view k = node_kind(node);
    std::optional<SourceSymbol> symbol;
    if (k == kind("import_declaration")) {
      // "static" and a trailing ".*" stay in the path.
      file.imports.push_back(make_import(node, after_keyword(node, "import", text)));
    } else if (k == kind("package_declaration")) {
      symbol = make_symbol(node, SymbolKind::Module, after_keyword(node, "package", text),
                           std::string(node_text(node, text)), std::nullopt);
    } else if (k == kind("class_declaration") || k == kind("record_declaration")) {
      symbol = java_type_symbol(decls, i, text, SymbolKind::Class, true);
    } else if (k == kind("interface_declaration")) {
      symbol = java_type_symbol(decls, i, text, SymbolKind::Interface, true);
    } else if (k == kind("enum_declaration")) {
      symbol = java_type_symbol(decls, i, text, SymbolKind::Enum, false);
    } else if (k == kind("annotation_type_declaration")) {
      symbol = java_type_symbol(decls, i, text, SymbolKind::Interface, false);
    }
    if (symbol) file.symbols.push_back(std::move(*symbol));
  }
  return file;
}

}  // namespace

const Extractor java_extractor{SourceLanguage::Java, extract_java, kKinds, kFields};

}  // namespace qel::ast
