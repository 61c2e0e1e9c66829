// PHP: the children of the root, descending into namespaces and the bodies of
// classes, traits and interfaces: members become the children of the type's
// symbol, declarations the children of their namespace's symbol. HTML text and
// PHP tags give nothing; function, method and enum bodies are not visited.
#include <algorithm>
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "program",             "declaration_list",      "namespace_use_declaration",
    "namespace_definition", "compound_statement",   "class_declaration",
    "trait_declaration",   "interface_declaration", "enum_declaration",
    "function_definition", "method_declaration",    "const_declaration",
    "const_element",       "property_declaration",  "property_element",
    "name",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"name", "body"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

void php_walk(TSNode node, std::string_view text, Lists out,
              const std::optional<std::string>& parent, int depth);

// The text from the start of `node` to the start of `body`, trimmed; empty when
// those bytes are not valid UTF-8.
std::string header_before(TSNode node, TSNode body, std::string_view text) {
  const std::size_t from = std::min<std::size_t>(ts_node_start_byte(node), text.size());
  const std::size_t to = std::clamp<std::size_t>(ts_node_start_byte(body), from, text.size());
  const std::string_view header = text.substr(from, to - from);
  if (!text::is_valid_utf8(header)) return {};
  return std::string(text::trim(header));
}

SourceImport php_use_import(TSNode node, std::string_view text) {
  return make_import(node, std::string(text::trim(node_text(node, text))));
}

// A class, trait, interface or enum. Only a body of kind "declaration_list" is
// walked, so an enum (whose body has another kind) has its first line as
// signature and no children.
std::optional<SourceSymbol> php_type_symbol(Placed at, std::string_view text, SymbolKind symbol_kind,
                                            const std::optional<std::string>& parent, int depth) {
  const TSNode node = at.node();
  const std::optional<TSNode> name_node = field_child(node, field("name"));
  if (!name_node) return std::nullopt;
  std::string name(node_text(*name_node, text));
  const std::optional<TSNode> body = first_child_of_kind(node, kind("declaration_list"));
  std::string signature = body ? header_before(node, *body, text)
                               : std::string(text::trim(first_line(node_text(node, text))));
  SourceSymbol symbol =
      make_symbol(node, symbol_kind, name, std::move(signature), at.doc(text), parent);
  if (body) {
    std::vector<SourceImport> dropped;  // imports in a type body are not the file's
    php_walk(*body, text, {symbol.children, dropped}, std::move(name), depth + 1);
  }
  return symbol;
}

std::optional<SymbolKind> type_kind(std::string_view k) {
  if (k == kind("class_declaration")) return SymbolKind::Class;
  if (k == kind("trait_declaration")) return SymbolKind::Trait;
  if (k == kind("interface_declaration")) return SymbolKind::Interface;
  if (k == kind("enum_declaration")) return SymbolKind::Enum;
  return std::nullopt;
}

// A function is a Function even inside a namespace, which becomes its parent.
std::optional<SourceSymbol> php_function_symbol(Placed at, std::string_view text,
                                                const std::optional<std::string>& parent) {
  const std::optional<TSNode> name = field_child(at.node(), field("name"));
  if (!name) return std::nullopt;
  return make_symbol(at.node(), SymbolKind::Function, std::string(node_text(*name, text)),
                     field_text(at.node(), field("body"), text), at.doc(text), parent);
}

std::optional<SourceSymbol> php_method_symbol(Placed at, std::string_view text,
                                              const std::optional<std::string>& parent) {
  const TSNode node = at.node();
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  std::string signature = field_child(node, field("body")) ? field_text(node, field("body"), text)
                                                           : without_semicolons(node, text);
  return make_symbol(node, parent ? SymbolKind::Method : SymbolKind::Function,
                     std::string(node_text(*name, text)), std::move(signature), at.doc(text),
                     parent);
}

// One Variable per named constant, each with its element's span. The grammar
// gives an element's name as a child of kind "name" under no field.
void php_const_symbols(Placed at, std::string_view text, std::vector<SourceSymbol>& symbols,
                       const std::optional<std::string>& parent) {
  std::optional<std::string> signature;
  std::optional<std::optional<std::string>> doc;
  for (const TSNode element : ChildNodes(at.node())) {
    if (node_kind(element) != kind("const_element")) continue;
    std::optional<TSNode> name = field_child(element, field("name"));
    if (!name) name = first_child_of_kind(element, kind("name"));
    if (!name) continue;
    if (!signature) signature = without_semicolons(at.node(), text);
    if (!doc) doc = at.doc(text);
    symbols.push_back(make_symbol(element, SymbolKind::Variable, std::string(node_text(*name, text)),
                                  *signature, *doc, parent));
  }
}

// One Variable per named property ("$x", dollar included), all with the
// declaration's span.
void php_property_symbols(Placed at, std::string_view text, std::vector<SourceSymbol>& symbols,
                          const std::optional<std::string>& parent) {
  std::optional<std::string> signature;
  std::optional<std::optional<std::string>> doc;
  for (const TSNode element : ChildNodes(at.node())) {
    if (node_kind(element) != kind("property_element")) continue;
    const std::optional<TSNode> name = field_child(element, field("name"));
    if (!name) continue;
    const std::string_view name_text = node_text(*name, text);
    if (name_text.empty()) continue;
    if (!signature) signature = without_semicolons(at.node(), text);
    if (!doc) doc = at.doc(text);
    symbols.push_back(make_symbol(at.node(), SymbolKind::Variable, std::string(name_text),
                                  *signature, *doc, parent));
  }
}

// What a statement-form namespace takes from one of the siblings that follow it.
void php_namespace_member(Placed at, std::string_view text, Lists out, const std::string& name,
                          int depth) {
  const std::string_view k = node_kind(at.node());
  const std::optional<std::string> parent = name;
  std::optional<SourceSymbol> symbol;
  if (k == kind("namespace_use_declaration")) {
    out.imports.push_back(php_use_import(at.node(), text));
  } else if (const std::optional<SymbolKind> type = type_kind(k)) {
    symbol = php_type_symbol(at, text, *type, parent, depth);
  } else if (k == kind("const_declaration")) {
    php_const_symbols(at, text, out.symbols, parent);
  } else if (k == kind("function_definition")) {
    symbol = php_function_symbol(at, text, parent);
  }
  if (symbol) out.symbols.push_back(std::move(*symbol));
}

// The namespace at `at` with its declarations as children; returns the index of
// the last sibling it took. The braced form takes its block. The statement form
// takes the siblings that follow it up to the next namespace definition, and the
// walk goes on after them, so each of its declarations and imports is recorded
// once, under the namespace.
std::size_t php_namespace(Placed at, std::string_view text, Lists out, int depth) {
  const TSNode node = at.node();
  const std::optional<TSNode> name_node = field_child(node, field("name"));
  std::string name = name_node ? std::string(node_text(*name_node, text)) : "(anonymous)";
  SourceSymbol symbol = make_symbol(node, SymbolKind::Module, name, "namespace " + name, at.doc(text));
  std::size_t last = at.index;
  if (const std::optional<TSNode> block = first_child_of_kind(node, kind("compound_statement"))) {
    php_walk(*block, text, {symbol.children, out.imports}, name, depth + 1);
  } else {
    while (last + 1 < at.siblings.size() &&
           node_kind(at.siblings[last + 1]) != kind("namespace_definition")) {
      ++last;
      php_namespace_member({at.siblings, last}, text, {symbol.children, out.imports}, name, depth);
    }
  }
  out.symbols.push_back(std::move(symbol));
  return last;
}

void php_walk(TSNode node, std::string_view text, Lists out,
              const std::optional<std::string>& parent, int depth) {
  if (depth > kMaxScopeDepth) return;
  const ChildNodes children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Placed at{children, i};
    const TSNode child = children[i];
    const std::string_view k = node_kind(child);
    std::optional<SourceSymbol> symbol;
    if (k == kind("program") || k == kind("declaration_list")) {
      php_walk(child, text, out, parent, depth + 1);
    } else if (k == kind("namespace_use_declaration")) {
      out.imports.push_back(php_use_import(child, text));
    } else if (k == kind("namespace_definition")) {
      i = php_namespace(at, text, out, depth);
    } else if (const std::optional<SymbolKind> type = type_kind(k)) {
      symbol = php_type_symbol(at, text, *type, parent, depth);
    } else if (k == kind("function_definition")) {
      symbol = php_function_symbol(at, text, parent);
    } else if (k == kind("method_declaration")) {
      symbol = php_method_symbol(at, text, parent);
    } else if (k == kind("const_declaration")) {
      php_const_symbols(at, text, out.symbols, parent);
    } else if (k == kind("property_declaration")) {
      php_property_symbols(at, text, out.symbols, parent);
    }
    if (symbol) out.symbols.push_back(std::move(*symbol));
  }
}

ParsedFile extract_php(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  php_walk(ts_tree_root_node(tree), text, {file.symbols, file.imports}, std::nullopt, 0);
  return file;
}

}  // namespace

const Extractor php_extractor{SourceLanguage::Php, extract_php, kKinds, kFields};

}  // namespace qel::ast
