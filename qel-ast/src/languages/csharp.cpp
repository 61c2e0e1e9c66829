// C#: namespaces and type bodies are entered. The members of a type are the
// children of its symbol, the declarations of a namespace the children of the
// namespace's symbol; usings anywhere outside a type body are imports of the file.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "using_directive",        "namespace_declaration", "file_scoped_namespace_declaration",
    "class_declaration",      "record_declaration",    "struct_declaration",
    "interface_declaration",  "enum_declaration",      "enum_member_declaration",
    "method_declaration",     "constructor_declaration", "destructor_declaration",
    "field_declaration",      "event_field_declaration", "variable_declaration",
    "variable_declarator",    "property_declaration",  "delegate_declaration",
    "declaration_list",       "compilation_unit",      "identifier",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"name", "body"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

void csharp_walk(TSNode node, std::string_view text, Lists out,
                 const std::optional<std::string>& parent, int depth);

std::optional<std::string> name_of(TSNode node, std::string_view text) {
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  return std::string(node_text(*name, text));
}

// A class, record, struct or interface with its members as children; none
// without a name, and then nothing inside is visited.
std::optional<SourceSymbol> csharp_type_symbol(const ChildNodes& siblings, std::size_t index,
                                               std::string_view text, SymbolKind symbol_kind,
                                               const std::optional<std::string>& parent,
                                               int depth) {
  const TSNode node = siblings[index];
  std::optional<std::string> name = name_of(node, text);
  if (!name) return std::nullopt;
  SourceSymbol symbol = make_symbol(node, symbol_kind, *name, field_text(node, field("body"), text),
                                    siblings.leading_doc_comment(index, text), parent);
  if (const std::optional<TSNode> body = field_child(node, field("body"))) {
    std::vector<SourceImport> dropped;  // usings in a type body are not imports of the file
    csharp_walk(*body, text, {symbol.children, dropped}, name, depth + 1);
  }
  return symbol;
}

std::optional<SourceSymbol> csharp_enum_symbol(const ChildNodes& siblings, std::size_t index,
                                               std::string_view text,
                                               const std::optional<std::string>& parent) {
  const TSNode node = siblings[index];
  std::optional<std::string> name = name_of(node, text);
  if (!name) return std::nullopt;
  SourceSymbol symbol = make_symbol(node, SymbolKind::Enum, *name, field_text(node, field("body"), text),
                                    siblings.leading_doc_comment(index, text), parent);
  if (const std::optional<TSNode> body = field_child(node, field("body"))) {
    const ChildNodes members(*body);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (node_kind(members[i]) != kind("enum_member_declaration")) continue;
      std::optional<std::string> member = name_of(members[i], text);
      if (!member) continue;
      symbol.children.push_back(make_symbol(members[i], SymbolKind::Variable, std::move(*member),
                                            std::string(node_text(members[i], text)),
                                            members.leading_doc_comment(i, text), name));
    }
  }
  return symbol;
}

// Methods, constructors and destructors: a Method inside a type or namespace, a
// Function at the top level.
std::optional<SourceSymbol> csharp_method_symbol(const ChildNodes& siblings, std::size_t index,
                                                 std::string_view text,
                                                 const std::optional<std::string>& parent) {
  const TSNode node = siblings[index];
  std::optional<std::string> name = name_of(node, text);
  if (!name && node_kind(node) != kind("method_declaration")) {
    if (const std::optional<TSNode> id = first_child_of_kind(node, kind("identifier"))) {
      name = std::string(node_text(*id, text));
    }
  }
  if (!name) return std::nullopt;
  std::string signature = field_child(node, field("body")) ? field_text(node, field("body"), text)
                                                           : without_semicolons(node, text);
  return make_symbol(node, parent ? SymbolKind::Method : SymbolKind::Function, std::move(*name),
                     std::move(signature), siblings.leading_doc_comment(index, text), parent);
}

// One Variable per declarator; all of one declaration share its text, span and doc.
void csharp_field_symbols(const ChildNodes& siblings, std::size_t index, std::string_view text,
                          const std::optional<std::string>& parent,
                          std::vector<SourceSymbol>& symbols) {
  const TSNode node = siblings[index];
  std::optional<std::string> signature;
  std::optional<std::optional<std::string>> doc;
  for (const TSNode declaration : ChildNodes(node)) {
    if (node_kind(declaration) != kind("variable_declaration")) continue;
    for (const TSNode declarator : ChildNodes(declaration)) {
      if (node_kind(declarator) != kind("variable_declarator")) continue;
      std::optional<std::string> name = name_of(declarator, text);
      if (!name) {
        if (const std::optional<TSNode> id = first_child_of_kind(declarator, kind("identifier"))) {
          name = std::string(node_text(*id, text));
        }
      }
      if (!name) continue;
      if (!signature) signature = without_semicolons(node, text);
      if (!doc) doc = siblings.leading_doc_comment(index, text);
      symbols.push_back(
          make_symbol(node, SymbolKind::Variable, std::move(*name), *signature, *doc, parent));
    }
  }
}

// A property (Variable, its first line as signature) or a delegate (TypeAlias).
std::optional<SourceSymbol> csharp_named_member(const ChildNodes& siblings, std::size_t index,
                                                std::string_view text,
                                                const std::optional<std::string>& parent) {
  const TSNode node = siblings[index];
  std::optional<std::string> name = name_of(node, text);
  if (!name) return std::nullopt;
  const bool property = node_kind(node) == kind("property_declaration");
  std::string signature = property ? std::string(text::trim(first_line(node_text(node, text))))
                                   : without_semicolons(node, text);
  return make_symbol(node, property ? SymbolKind::Variable : SymbolKind::TypeAlias,
                     std::move(*name), std::move(signature),
                     siblings.leading_doc_comment(index, text), parent);
}

// The namespace's symbol, appended after its declarations have been collected.
// Usings inside it join the file's imports.
void csharp_namespace(const ChildNodes& siblings, std::size_t index, std::string_view text,
                      Lists out, const std::optional<std::string>& parent, int depth) {
  const TSNode node = siblings[index];
  std::string name = name_of(node, text).value_or("(anonymous)");
  SourceSymbol symbol = make_symbol(node, SymbolKind::Module, name, "namespace " + name,
                                    siblings.leading_doc_comment(index, text), parent);
  const std::optional<std::string> scope(std::move(name));
  if (const std::optional<TSNode> body = field_child(node, field("body"))) {
    csharp_walk(*body, text, {symbol.children, out.imports}, scope, depth + 1);
  } else {
    // The file-scoped form: its own children are walked. The grammar places the
    // declarations that follow it beside it, not under it, so they stay outside.
    for (const TSNode child : ChildNodes(node)) {
      csharp_walk(child, text, {symbol.children, out.imports}, scope, depth + 1);
    }
  }
  out.symbols.push_back(std::move(symbol));
}

void csharp_walk(TSNode node, std::string_view text, Lists out,
                 const std::optional<std::string>& parent, int depth) {
  if (depth > kMaxScopeDepth) return;
  const ChildNodes children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const TSNode child = children[i];
    const std::string_view k = node_kind(child);
    std::optional<SourceSymbol> symbol;
    if (k == kind("using_directive")) {
      out.imports.push_back(make_import(child, std::string(text::trim(node_text(child, text)))));
    } else if (k == kind("namespace_declaration") || k == kind("file_scoped_namespace_declaration")) {
      csharp_namespace(children, i, text, out, parent, depth);
    } else if (k == kind("class_declaration") || k == kind("record_declaration")) {
      symbol = csharp_type_symbol(children, i, text, SymbolKind::Class, parent, depth);
    } else if (k == kind("struct_declaration")) {
      symbol = csharp_type_symbol(children, i, text, SymbolKind::Struct, parent, depth);
    } else if (k == kind("interface_declaration")) {
      symbol = csharp_type_symbol(children, i, text, SymbolKind::Interface, parent, depth);
    } else if (k == kind("enum_declaration")) {
      symbol = csharp_enum_symbol(children, i, text, parent);
    } else if (k == kind("method_declaration") || k == kind("constructor_declaration") ||
               k == kind("destructor_declaration")) {
      symbol = csharp_method_symbol(children, i, text, parent);
    } else if (k == kind("field_declaration") || k == kind("event_field_declaration")) {
      csharp_field_symbols(children, i, text, parent, out.symbols);
    } else if (k == kind("property_declaration") || k == kind("delegate_declaration")) {
      symbol = csharp_named_member(children, i, text, parent);
    } else if (k == kind("declaration_list") || k == kind("compilation_unit")) {
      csharp_walk(child, text, out, parent, depth + 1);
    }
    if (symbol) out.symbols.push_back(std::move(*symbol));
  }
}

ParsedFile extract_csharp(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  csharp_walk(ts_tree_root_node(tree), text, {file.symbols, file.imports}, std::nullopt, 0);
  return file;
}

}  // namespace

const Extractor csharp_extractor{SourceLanguage::CSharp, extract_csharp, kKinds, kFields};

}  // namespace qel::ast
