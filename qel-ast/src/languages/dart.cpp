// Dart: each child of the root goes through one node visitor. It passes
// through the grammar's wrapper nodes and enters the bodies of classes, mixins
// and enums, whose members become the type's children. Function bodies are
// separate nodes beside their signatures and are never visited.
#include <algorithm>
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "class_body",         "declaration",      "import_or_export", "function_signature",
    "method_signature",   "class_definition", "mixin_declaration", "enum_declaration",
    "enum_body",          "type_alias",       "identifier",       "type_identifier",
    "formal_parameter_list", "=",
    // Relied on by the doc-comment walk.
    "comment",            "documentation_comment",
};
constexpr std::string_view kFields[] = {"name", "body"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

void dart_visit(Placed at, std::string_view text, Lists out,
                const std::optional<std::string>& parent, int depth);

void dart_visit_children(TSNode node, std::string_view text, Lists out,
                         const std::optional<std::string>& parent, int depth) {
  const ChildNodes children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    dart_visit({children, i}, text, out, parent, depth);
  }
}

std::optional<std::string> first_identifier_text(TSNode node, std::string_view text) {
  const std::optional<TSNode> id = first_child_of_kind(node, kind("identifier"));
  if (!id) return std::nullopt;
  return std::string(node_text(*id, text));
}

std::optional<std::string> declared_name(TSNode node, std::string_view text) {
  if (const std::optional<TSNode> name = field_child(node, field("name"))) {
    return std::string(node_text(*name, text));
  }
  return first_identifier_text(node, text);
}

std::string_view without_quotes(std::string_view path) {
  path = strip_trailing(strip_leading(path, "'"), "'");
  return strip_trailing(strip_leading(path, "\""), "\"");
}

// import 'x.dart' as y; export "z.dart"; -- path without quotes, alias after
// " as ". A show or hide combinator is not separated from what it follows.
SourceImport dart_import(TSNode node, std::string_view text) {
  std::string_view clause = strip_leading(strip_leading(node_text(node, text), "import"), "export");
  clause = text::trim(strip_trailing(text::trim(clause), ";"));
  const std::size_t as = clause.find(" as ");
  if (as == std::string_view::npos) return make_import(node, std::string(without_quotes(clause)));
  const std::string_view path = without_quotes(text::trim(clause.substr(0, as)));
  const std::string_view alias = text::trim(strip_trailing(text::trim(clause.substr(as + 4)), ";"));
  return make_import(node, std::string(path), std::string(alias));
}

// A function or method signature. A method signature is named by the function
// signature inside it; getters, setters, operators and constructors have none,
// and then only a name of the method signature itself counts.
std::optional<SourceSymbol> dart_function_symbol(Placed at, std::string_view text,
                                                 const std::optional<std::string>& parent) {
  const TSNode node = at.node();
  TSNode source = node;
  if (node_kind(node) == kind("method_signature")) {
    if (const auto inner = first_child_of_kind(node, kind("function_signature"))) source = *inner;
  }
  std::optional<std::string> name = declared_name(source, text);
  if (!name || name->empty()) return std::nullopt;
  return make_symbol(node, parent ? SymbolKind::Method : SymbolKind::Function, std::move(*name),
                     field_text(node, field("body"), text), at.doc(text), parent);
}

std::optional<SourceSymbol> dart_type_symbol(Placed at, std::string_view text,
                                             SymbolKind symbol_kind,
                                             const std::optional<std::string>& parent,
                                             int depth) {
  const TSNode node = at.node();
  std::optional<std::string> name = declared_name(node, text);
  if (!name) return std::nullopt;
  const ChildNodes parts(node);
  const auto is_body = [](TSNode n) {
    const std::string_view k = node_kind(n);
    return k == kind("class_body") || k == kind("enum_body");
  };
  const auto first_body = std::find_if(parts.begin(), parts.end(), is_body);
  std::string signature;
  if (first_body == parts.end()) {
    signature = std::string(node_text(node, text));
  } else {
    const std::size_t from = std::min<std::size_t>(ts_node_start_byte(node), text.size());
    const std::size_t to = std::clamp<std::size_t>(ts_node_start_byte(*first_body), from, text.size());
    const std::string_view header = text.substr(from, to - from);
    if (text::is_valid_utf8(header)) signature = std::string(text::trim(header));
  }
  SourceSymbol symbol =
      make_symbol(node, symbol_kind, *name, std::move(signature), at.doc(text), parent);
  std::vector<SourceImport> dropped;  // an import in a body is not the file's
  for (const TSNode part : parts) {
    if (is_body(part)) dart_visit_children(part, text, {symbol.children, dropped}, name, depth + 1);
  }
  return symbol;
}

// The alias's name: its "name" child; else, among the identifiers before its "="
// or parameter list, the last one. (The older form "typedef int F(int x)" puts
// the return type first, so the first identifier would name the wrong thing.)
std::optional<TSNode> type_alias_name(TSNode node) {
  if (std::optional<TSNode> name = field_child(node, field("name"))) return name;
  std::optional<TSNode> last;
  for (const TSNode child : ChildNodes(node)) {
    const std::string_view k = node_kind(child);
    if (k == kind("=") || k == kind("formal_parameter_list")) break;
    if (k == kind("type_identifier") || k == kind("identifier")) last = child;
  }
  return last;
}

void dart_visit(Placed at, std::string_view text, Lists out,
                const std::optional<std::string>& parent, int depth) {
  if (depth > kMaxScopeDepth) return;
  const TSNode node = at.node();
  const std::string_view k = node_kind(node);
  std::optional<SourceSymbol> symbol;
  if (k == kind("class_body") || k == kind("declaration")) {
    dart_visit_children(node, text, out, parent, depth + 1);
  } else if (k == kind("import_or_export")) {
    out.imports.push_back(dart_import(node, text));
  } else if (k == kind("function_signature") || k == kind("method_signature")) {
    symbol = dart_function_symbol(at, text, parent);
  } else if (k == kind("class_definition")) {
    symbol = dart_type_symbol(at, text, SymbolKind::Class, parent, depth);
  } else if (k == kind("mixin_declaration")) {
    symbol = dart_type_symbol(at, text, SymbolKind::Trait, parent, depth);
  } else if (k == kind("enum_declaration")) {
    symbol = dart_type_symbol(at, text, SymbolKind::Enum, parent, depth);
  } else if (k == kind("type_alias")) {
    if (const std::optional<TSNode> name = type_alias_name(node)) {
      symbol = make_symbol(node, SymbolKind::TypeAlias, std::string(node_text(*name, text)),
                           std::string(text::trim(node_text(node, text))), at.doc(text), parent);
    }
  }
  if (symbol) out.symbols.push_back(std::move(*symbol));
}

ParsedFile extract_dart(const TSTree* tree, std::string_view text) {
  // The root's children in order, with no parent, as walk_root_children does; the
  // sibling list is kept so that each doc comment is found from it.
  ParsedFile file;
  dart_visit_children(ts_tree_root_node(tree), text, {file.symbols, file.imports}, std::nullopt, 0);
  return file;
}

}  // namespace

const Extractor dart_extractor{SourceLanguage::Dart, extract_dart, kKinds, kFields};

}  // namespace qel::ast
