// Swift: the children of the root, descending into the bodies of classes,
// structs, enums and protocols, whose members become the type's children. Names
// and bodies are found by the kind of a child: a type is named by its first
// "type_identifier", a function by its first "simple_identifier".
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "source_file",          "class_body",          "enum_class_body",
    "protocol_body",        "import_declaration",  "class_declaration",
    "protocol_declaration", "function_declaration", "protocol_function_declaration",
    "property_declaration", "typealias_declaration", "function_body",
    "type_identifier",      "simple_identifier",   "pattern",
    "directly_assignable_expression", "enum",      "class",
    "struct",
    // Relied on by the doc-comment walk.
    "comment",
};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }

void swift_walk(TSNode node, std::string_view text, Lists out,
                const std::optional<std::string>& parent, int depth);

std::optional<std::string> child_text_of_kind(TSNode node, std::string_view k,
                                              std::string_view text) {
  const std::optional<TSNode> child = first_child_of_kind(node, k);
  if (!child) return std::nullopt;
  return std::string(node_text(*child, text));
}

std::string trimmed_first_line(TSNode node, std::string_view text) {
  return std::string(text::trim(first_line(node_text(node, text))));
}

// The header of `node` up to `body`, trimmed; or the first line when there is no
// body.
std::string header_or_first_line(TSNode node, const std::optional<TSNode>& body,
                                 std::string_view text) {
  if (!body) return trimmed_first_line(node, text);
  const std::size_t from = std::min<std::size_t>(ts_node_start_byte(node), text.size());
  const std::size_t to = std::clamp<std::size_t>(ts_node_start_byte(*body), from, text.size());
  const std::string_view header = text.substr(from, to - from);
  if (!text::is_valid_utf8(header)) return {};
  return std::string(text::trim(header));
}

// The first "simple_identifier" among the children of `node`, looking depth
// first into children of kind "pattern" and "directly_assignable_expression" and
// into no others. Iterative: patterns may nest without bound.
std::optional<std::string> swift_property_name(TSNode node, std::string_view text) {
  std::vector<std::pair<ChildNodes, std::size_t>> stack;
  stack.emplace_back(ChildNodes(node), 0);
  while (!stack.empty()) {
    auto& [children, next] = stack.back();
    if (next == children.size()) {
      stack.pop_back();
      continue;
    }
    const TSNode child = children[next++];
    const std::string_view k = node_kind(child);
    if (k == kind("simple_identifier")) return std::string(node_text(child, text));
    if (k == kind("pattern") || k == kind("directly_assignable_expression")) {
      stack.emplace_back(ChildNodes(child), 0);
    }
  }
  return std::nullopt;
}

// A class, struct or enum (one node kind, told apart by its keyword child), or a
// protocol; none without a type identifier, and then the body is not visited.
std::optional<SourceSymbol> swift_type_symbol(Placed at, std::string_view text,
                                              const std::optional<std::string>& parent,
                                              int depth) {
  const TSNode node = at.node();
  const bool protocol = node_kind(node) == kind("protocol_declaration");
  SymbolKind symbol_kind = protocol ? SymbolKind::Interface : SymbolKind::Class;
  if (!protocol) {
    for (const TSNode child : ChildNodes(node)) {
      const std::string_view k = node_kind(child);
      if (k == kind("enum") || k == kind("class") || k == kind("struct")) {
        symbol_kind = k == kind("enum")    ? SymbolKind::Enum
                      : k == kind("struct") ? SymbolKind::Struct
                                            : SymbolKind::Class;
        break;
      }
    }
  }
  std::optional<std::string> name = child_text_of_kind(node, kind("type_identifier"), text);
  if (!name) return std::nullopt;
  std::optional<TSNode> body;
  if (protocol) {
    body = first_child_of_kind(node, kind("protocol_body"));
  } else {
    body = first_child_of_kind(node, kind("class_body"));
    if (!body) body = first_child_of_kind(node, kind("enum_class_body"));
  }
  SourceSymbol symbol = make_symbol(node, symbol_kind, *name, header_or_first_line(node, body, text),
                                    at.doc(text), parent);
  if (body) {
    std::vector<SourceImport> dropped;  // an import in a type body is not the file's
    swift_walk(*body, text, {symbol.children, dropped}, std::move(name), depth + 1);
  }
  return symbol;
}

std::optional<SourceSymbol> swift_function_symbol(Placed at, std::string_view text,
                                                  const std::optional<std::string>& parent) {
  const TSNode node = at.node();
  std::optional<std::string> name = child_text_of_kind(node, kind("simple_identifier"), text);
  if (!name) return std::nullopt;
  // A requirement in a protocol has no body: its whole text, trimmed.
  const std::optional<TSNode> body = first_child_of_kind(node, kind("function_body"));
  std::string signature = body ? header_or_first_line(node, body, text)
                               : std::string(text::trim(node_text(node, text)));
  return make_symbol(node, parent ? SymbolKind::Method : SymbolKind::Function, std::move(*name),
                     std::move(signature), at.doc(text), parent);
}

SourceImport swift_import(TSNode node, std::string_view text) {
  std::string_view path = text::trim(node_text(node, text));
  if (path.size() >= 6 && path.starts_with("import")) path.remove_prefix(6);
  return make_import(node, std::string(text::trim(path)));
}

void swift_walk(TSNode node, std::string_view text, Lists out,
                const std::optional<std::string>& parent, int depth) {
  if (depth > kMaxScopeDepth) return;
  const ChildNodes children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Placed at{children, i};
    const TSNode child = children[i];
    const std::string_view k = node_kind(child);
    std::optional<SourceSymbol> symbol;
    if (k == kind("source_file") || k == kind("class_body") || k == kind("enum_class_body") ||
        k == kind("protocol_body")) {
      swift_walk(child, text, out, parent, depth + 1);
    } else if (k == kind("import_declaration")) {
      out.imports.push_back(swift_import(child, text));
    } else if (k == kind("class_declaration") || k == kind("protocol_declaration")) {
      symbol = swift_type_symbol(at, text, parent, depth);
    } else if (k == kind("function_declaration") || k == kind("protocol_function_declaration")) {
      symbol = swift_function_symbol(at, text, parent);
    } else if (k == kind("property_declaration")) {
      if (std::optional<std::string> name = swift_property_name(child, text)) {
        symbol = make_symbol(child, SymbolKind::Variable, std::move(*name),
                             trimmed_first_line(child, text), at.doc(text), parent);
      }
    } else if (k == kind("typealias_declaration")) {
      if (std::optional<std::string> name = child_text_of_kind(child, kind("type_identifier"), text)) {
        symbol = make_symbol(child, SymbolKind::TypeAlias, std::move(*name),
                             std::string(text::trim(node_text(child, text))), at.doc(text), parent);
      }
    }
    if (symbol) out.symbols.push_back(std::move(*symbol));
  }
}

ParsedFile extract_swift(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  swift_walk(ts_tree_root_node(tree), text, {file.symbols, file.imports}, std::nullopt, 0);
  return file;
}

}  // namespace

// Swift reads no fields: everything is found by the kind of a child.
const Extractor swift_extractor{SourceLanguage::Swift, extract_swift, kKinds, {}};

}  // namespace qel::ast
