// Kotlin: each child of the root goes through one node visitor, which knows
// imports, the package header, classes, objects, functions and properties.
// Class and object bodies are entered: their declarations become the type's
// children.
#include <algorithm>
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "import",           "package_header",  "class_declaration", "object_declaration",
    "function_declaration", "property_declaration", "class_body", "enum_class_body",
    "function_body",    "variable_declaration", "identifier",   "enum",
    "class",            "interface",            "=",
    // Relied on by the doc-comment walk.
    "line_comment",     "block_comment",
};
// The grammar gives function bodies no field: they are found by kind.
constexpr std::string_view kFields[] = {"name"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

void kotlin_visit_node(Placed at, std::string_view text, Lists out,
                       const std::optional<std::string>& parent, int depth);

std::optional<std::string> first_identifier_text(TSNode node, std::string_view text) {
  const std::optional<TSNode> id = first_child_of_kind(node, kind("identifier"));
  if (!id) return std::nullopt;
  return std::string(node_text(*id, text));
}

// The text of the "name" child, else of the first direct identifier.
std::optional<std::string> declared_name(TSNode node, std::string_view text) {
  if (const std::optional<TSNode> name = field_child(node, field("name"))) {
    return std::string(node_text(*name, text));
  }
  return first_identifier_text(node, text);
}

// The node's text after every leading `keyword`, trimmed, without trailing
// semicolons, trimmed again.
std::string after_keyword(TSNode node, std::string_view keyword, std::string_view text) {
  const std::string_view rest = text::trim(strip_leading(node_text(node, text), keyword));
  return std::string(text::trim(strip_trailing(rest, ";")));
}

// The header up to `body`, trimmed; the whole text, untrimmed, without a body.
std::string header_before(TSNode node, const std::optional<TSNode>& body, std::string_view text) {
  if (!body) return std::string(node_text(node, text));
  const std::size_t from = std::min<std::size_t>(ts_node_start_byte(node), text.size());
  const std::size_t to = std::clamp<std::size_t>(ts_node_start_byte(*body), from, text.size());
  const std::string_view header = text.substr(from, to - from);
  if (!text::is_valid_utf8(header)) return {};
  return std::string(text::trim(header));
}

// The first direct keyword child decides; an enum keyword inside a modifier list
// is not a direct child, so such a class stays a Class.
SymbolKind class_kind(TSNode node) {
  for (const TSNode child : ChildNodes(node)) {
    const std::string_view k = node_kind(child);
    if (k == kind("enum")) return SymbolKind::Enum;
    if (k == kind("class")) return SymbolKind::Class;
    if (k == kind("interface")) return SymbolKind::Interface;
  }
  return SymbolKind::Class;
}

std::optional<SourceSymbol> kotlin_class_symbol(Placed at, std::string_view text,
                                                SymbolKind symbol_kind,
                                                const std::optional<std::string>& parent,
                                                int depth) {
  const TSNode node = at.node();
  std::optional<std::string> name = declared_name(node, text);
  if (!name) return std::nullopt;
  const ChildNodes parts(node);
  std::optional<TSNode> first_body;
  for (const TSNode part : parts) {
    const std::string_view k = node_kind(part);
    if (k == kind("class_body") || k == kind("enum_class_body")) {
      first_body = part;
      break;
    }
  }
  SourceSymbol symbol = make_symbol(node, symbol_kind, *name, header_before(node, first_body, text),
                                    at.doc(text), parent);
  for (const TSNode part : parts) {
    const std::string_view k = node_kind(part);
    if (k != kind("class_body") && k != kind("enum_class_body")) continue;
    const ChildNodes members(part);
    std::vector<SourceImport> dropped;  // an import in a body is not the file's
    for (std::size_t i = 0; i < members.size(); ++i) {
      kotlin_visit_node({members, i}, text, {symbol.children, dropped}, name, depth + 1);
    }
  }
  return symbol;
}

std::optional<SourceSymbol> kotlin_function_symbol(Placed at, std::string_view text,
                                                   const std::optional<std::string>& parent) {
  const TSNode node = at.node();
  std::optional<std::string> name = declared_name(node, text);
  if (!name) return std::nullopt;
  const std::optional<TSNode> body = first_child_of_kind(node, kind("function_body"));
  return make_symbol(node, parent ? SymbolKind::Method : SymbolKind::Function, std::move(*name),
                     header_before(node, body, text), at.doc(text), parent);
}

// The "name" child, else the first direct child that names one variable; a
// destructuring declaration names none. The grammar places the initializer
// beside the declared name, so only what stands before the "=" can be a name.
std::optional<std::string> property_name(TSNode node, std::string_view text) {
  if (const std::optional<TSNode> name = field_child(node, field("name"))) {
    return std::string(node_text(*name, text));
  }
  for (const TSNode child : ChildNodes(node)) {
    const std::string_view k = node_kind(child);
    if (k == kind("=")) break;
    if (k == kind("variable_declaration")) {
      if (std::optional<std::string> id = first_identifier_text(child, text)) return id;
    } else if (k == kind("identifier")) {
      return std::string(node_text(child, text));
    }
  }
  return std::nullopt;
}

void kotlin_visit_node(Placed at, std::string_view text, Lists out,
                       const std::optional<std::string>& parent, int depth) {
  if (depth > kMaxScopeDepth) return;
  const TSNode node = at.node();
  const std::string_view k = node_kind(node);
  std::optional<SourceSymbol> symbol;
  if (k == kind("import")) {
    out.imports.push_back(make_import(node, after_keyword(node, "import", text)));
  } else if (k == kind("package_header")) {
    std::string name = after_keyword(node, "package", text);
    if (!name.empty()) {
      symbol = make_symbol(node, SymbolKind::Module, std::move(name),
                           std::string(text::trim(node_text(node, text))), std::nullopt);
    }
  } else if (k == kind("class_declaration")) {
    symbol = kotlin_class_symbol(at, text, class_kind(node), parent, depth);
  } else if (k == kind("object_declaration")) {
    symbol = kotlin_class_symbol(at, text, SymbolKind::Class, parent, depth);
  } else if (k == kind("function_declaration")) {
    symbol = kotlin_function_symbol(at, text, parent);
  } else if (k == kind("property_declaration")) {
    std::optional<std::string> name = property_name(node, text);
    if (name && !name->empty()) {
      symbol = make_symbol(node, SymbolKind::Variable, std::move(*name),
                           std::string(text::trim(first_line(node_text(node, text)))),
                           at.doc(text), parent);
    }
  }
  if (symbol) out.symbols.push_back(std::move(*symbol));
}

ParsedFile extract_kotlin(const TSTree* tree, std::string_view text) {
  // The root's children in order, with no parent, as walk_root_children does; the
  // sibling list is kept so that each doc comment is found from it.
  ParsedFile file;
  const ChildNodes items(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < items.size(); ++i) {
    kotlin_visit_node({items, i}, text, {file.symbols, file.imports}, std::nullopt, 0);
  }
  return file;
}

}  // namespace

const Extractor kotlin_extractor{SourceLanguage::Kotlin, extract_kotlin, kKinds, kFields};

}  // namespace qel::ast
