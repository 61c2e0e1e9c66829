// Scala: each child of the root goes through one node visitor. The bodies of
// classes, objects and traits are entered (their members become the type's
// children), and template bodies met on the way are passed through.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "template_body",       "import_declaration", "package_clause",  "class_definition",
    "object_definition",   "trait_definition",   "function_definition", "val_definition",
    "var_definition",      "type_definition",    "identifier",      "type_identifier",
    // Relied on by the doc-comment walk.
    "comment",             "block_comment",
};
constexpr std::string_view kFields[] = {"name", "body", "pattern"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

void scala_visit(Placed at, std::string_view text, Lists out,
                 const std::optional<std::string>& parent, int depth);

void scala_visit_children(TSNode node, std::string_view text, Lists out,
                          const std::optional<std::string>& parent, int depth) {
  const ChildNodes children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    scala_visit({children, i}, text, out, parent, depth);
  }
}

// The node's text after every leading `keyword`, trimmed, without trailing
// semicolons, trimmed again.
std::string after_keyword(TSNode node, std::string_view keyword, std::string_view text) {
  const std::string_view rest = text::trim(strip_leading(node_text(node, text), keyword));
  return std::string(text::trim(strip_trailing(rest, ";")));
}

// The child in field `name_field`, else the first direct child of one of `kinds`.
std::optional<TSNode> name_node(TSNode node, std::string_view name_field,
                                std::initializer_list<std::string_view> kinds) {
  if (std::optional<TSNode> named = field_child(node, name_field)) return named;
  for (const TSNode child : ChildNodes(node)) {
    for (std::string_view k : kinds) {
      if (node_kind(child) == k) return child;
    }
  }
  return std::nullopt;
}

std::optional<SourceSymbol> scala_type_symbol(Placed at, std::string_view text,
                                              SymbolKind symbol_kind,
                                              const std::optional<std::string>& parent,
                                              int depth) {
  const TSNode node = at.node();
  const std::optional<TSNode> name_child = field_child(node, field("name"));
  if (!name_child) return std::nullopt;
  std::string name(node_text(*name_child, text));
  SourceSymbol symbol = make_symbol(node, symbol_kind, name, field_text(node, field("body"), text),
                                    at.doc(text), parent);
  if (const std::optional<TSNode> body = field_child(node, field("body"))) {
    std::vector<SourceImport> dropped;  // an import in a body is not the file's
    scala_visit_children(*body, text, {symbol.children, dropped}, std::move(name), depth + 1);
  }
  return symbol;
}

// A val or var: named by its pattern (a tuple pattern stays whole), else its
// name, else its first identifier; the first line is the signature.
std::optional<SourceSymbol> scala_value_symbol(Placed at, std::string_view text,
                                               const std::optional<std::string>& parent) {
  const TSNode node = at.node();
  std::optional<TSNode> name = field_child(node, field("pattern"));
  if (!name) name = name_node(node, field("name"), {kind("identifier")});
  if (!name) return std::nullopt;
  const std::string_view name_text = node_text(*name, text);
  if (name_text.empty()) return std::nullopt;
  return make_symbol(node, SymbolKind::Variable, std::string(name_text),
                     std::string(text::trim(first_line(node_text(node, text)))), at.doc(text),
                     parent);
}

void scala_visit(Placed at, std::string_view text, Lists out,
                 const std::optional<std::string>& parent, int depth) {
  if (depth > kMaxScopeDepth) return;
  const TSNode node = at.node();
  const std::string_view k = node_kind(node);
  std::optional<SourceSymbol> symbol;
  if (k == kind("template_body")) {
    scala_visit_children(node, text, out, parent, depth + 1);
  } else if (k == kind("import_declaration")) {
    out.imports.push_back(make_import(node, after_keyword(node, "import", text)));
  } else if (k == kind("package_clause")) {
    // A body of the clause is part of its text and is not visited.
    std::string name = after_keyword(node, "package", text);
    if (!name.empty()) {
      symbol = make_symbol(node, SymbolKind::Module, std::move(name),
                           std::string(text::trim(node_text(node, text))), std::nullopt);
    }
  } else if (k == kind("class_definition") || k == kind("object_definition")) {
    symbol = scala_type_symbol(at, text, SymbolKind::Class, parent, depth);
  } else if (k == kind("trait_definition")) {
    symbol = scala_type_symbol(at, text, SymbolKind::Trait, parent, depth);
  } else if (k == kind("function_definition")) {
    if (const std::optional<TSNode> name = field_child(node, field("name"))) {
      symbol = make_symbol(node, parent ? SymbolKind::Method : SymbolKind::Function,
                           std::string(node_text(*name, text)), field_text(node, field("body"), text),
                           at.doc(text), parent);
    }
  } else if (k == kind("val_definition") || k == kind("var_definition")) {
    symbol = scala_value_symbol(at, text, parent);
  } else if (k == kind("type_definition")) {
    if (const auto name =
            name_node(node, field("name"), {kind("identifier"), kind("type_identifier")})) {
      symbol = make_symbol(node, SymbolKind::TypeAlias, std::string(node_text(*name, text)),
                           std::string(text::trim(node_text(node, text))), at.doc(text), parent);
    }
  }
  if (symbol) out.symbols.push_back(std::move(*symbol));
}

ParsedFile extract_scala(const TSTree* tree, std::string_view text) {
  // The root's children in order, with no parent, as walk_root_children does; the
  // sibling list is kept so that each doc comment is found from it.
  ParsedFile file;
  scala_visit_children(ts_tree_root_node(tree), text, {file.symbols, file.imports}, std::nullopt, 0);
  return file;
}

}  // namespace

const Extractor scala_extractor{SourceLanguage::Scala, extract_scala, kKinds, kFields};

}  // namespace qel::ast
