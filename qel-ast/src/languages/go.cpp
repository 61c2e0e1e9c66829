// Go: the top-level declarations of a file. Methods carry their receiver as
// parent; interfaces carry their method elements as children.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "function_declaration", "method_declaration", "type_declaration", "type_spec",
    "interface_type",       "method_elem",        "struct_type",      "const_declaration",
    "const_spec",           "var_declaration",    "var_spec",         "import_declaration",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"name", "body", "receiver", "type"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

std::optional<SourceSymbol> go_function(const ChildNodes& decls, std::size_t index,
                                        std::string_view text, SymbolKind symbol_kind) {
  const TSNode node = decls[index];
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  std::optional<std::string> parent;
  if (symbol_kind == SymbolKind::Method) {
    // The whole receiver, parentheses included: "(s *Server)".
    if (const std::optional<TSNode> receiver = field_child(node, field("receiver"))) {
      parent = std::string(node_text(*receiver, text));
    }
  }
  return make_symbol(node, symbol_kind, std::string(node_text(*name, text)),
                     field_text(node, field("body"), text), decls.leading_doc_comment(index, text),
                     std::move(parent));
}

// The method elements of an interface type, in order; embedded types and type
// unions give nothing.
void interface_methods(TSNode interface, std::string_view text, const std::string& interface_name,
                       std::vector<SourceSymbol>& methods) {
  const ChildNodes elems(interface);
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (node_kind(elems[i]) != kind("method_elem")) continue;
    const std::optional<TSNode> name = field_child(elems[i], field("name"));
    if (!name) continue;
    methods.push_back(make_symbol(elems[i], SymbolKind::Method, std::string(node_text(*name, text)),
                                  std::string(node_text(elems[i], text)),
                                  elems.leading_doc_comment(i, text), interface_name));
  }
}

// One symbol per "type_spec" of a type declaration; every spec shares the
// declaration's doc. Aliases (type A = B) give nothing.
void go_type_specs(const ChildNodes& decls, std::size_t index, std::string_view text,
                   std::vector<SourceSymbol>& symbols) {
  std::optional<std::optional<std::string>> doc;  // looked up once, when needed
  for (const TSNode spec : ChildNodes(decls[index])) {
    if (node_kind(spec) != kind("type_spec")) continue;
    const std::optional<TSNode> name_node = field_child(spec, field("name"));
    const std::optional<TSNode> type = field_child(spec, field("type"));
    if (!name_node || !type) continue;
    std::string name(node_text(*name_node, text));
    const std::string_view type_kind = node_kind(*type);
    const SymbolKind symbol_kind = type_kind == kind("interface_type") ? SymbolKind::Interface
                                   : type_kind == kind("struct_type")  ? SymbolKind::Struct
                                                                       : SymbolKind::TypeAlias;
    if (!doc) doc = decls.leading_doc_comment(index, text);
    SourceSymbol symbol =
        make_symbol(spec, symbol_kind, name, std::string(node_text(spec, text)), *doc);
    if (symbol_kind == SymbolKind::Interface) interface_methods(*type, text, name, symbol.children);
    symbols.push_back(std::move(symbol));
  }
}

// One Variable per const_spec / var_spec node that is a direct child of a const or var declaration,
// under its first name. Parenthesized var groups nest their specs one level
// deeper ("var_spec_list") and so give nothing.
void go_value_specs(TSNode decl, std::string_view spec_kind, std::string_view text,
                    std::vector<SourceSymbol>& symbols) {
  const ChildNodes specs(decl);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (node_kind(specs[i]) != spec_kind) continue;
    const std::optional<TSNode> name = field_child(specs[i], field("name"));
    if (!name) continue;
    const std::string_view name_text = node_text(*name, text);
    if (name_text.empty()) continue;
    symbols.push_back(make_symbol(specs[i], SymbolKind::Variable, std::string(name_text),
                                  std::string(node_text(specs[i], text)),
                                  specs.leading_doc_comment(i, text)));
  }
}

ParsedFile extract_go(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  const ChildNodes decls(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < decls.size(); ++i) {
    const std::string_view k = node_kind(decls[i]);
    std::optional<SourceSymbol> symbol;
    if (k == kind("function_declaration")) {
      symbol = go_function(decls, i, text, SymbolKind::Function);
    } else if (k == kind("method_declaration")) {
      symbol = go_function(decls, i, text, SymbolKind::Method);
    } else if (k == kind("type_declaration")) {
      go_type_specs(decls, i, text, file.symbols);
    } else if (k == kind("const_declaration")) {
      go_value_specs(decls[i], kind("const_spec"), text, file.symbols);
    } else if (k == kind("var_declaration")) {
      go_value_specs(decls[i], kind("var_spec"), text, file.symbols);
    } else if (k == kind("import_declaration")) {
      // A grouped declaration stays one import: its whole text, parentheses included.
      file.imports.push_back(make_import(decls[i], std::string(node_text(decls[i], text))));
    }
    if (symbol) file.symbols.push_back(std::move(*symbol));
  }
  return file;
}

// Whether extract_go finds a symbol: a named function or method, a type spec
// with a name and a type, or a const or var spec (a direct child of its
// declaration) with a non-empty name.
bool go_declares(const TSTree* tree, std::string_view text) {
  return any_child(ts_tree_root_node(tree), [&](TSNode decl) {
    const std::string_view k = node_kind(decl);
    if (k == kind("function_declaration") || k == kind("method_declaration")) {
      return has_field(decl, field("name"));
    }
    if (k == kind("type_declaration")) {
      return any_child(decl, [](TSNode spec) {
        return node_kind(spec) == kind("type_spec") && has_field(spec, field("name")) &&
               has_field(spec, field("type"));
      });
    }
    if (k == kind("const_declaration") || k == kind("var_declaration")) {
      const std::string_view spec_kind = k == kind("const_declaration") ? kind("const_spec") : kind("var_spec");
      return any_child(decl, [&](TSNode spec) {
        if (node_kind(spec) != spec_kind) return false;
        const std::optional<TSNode> name = field_child(spec, field("name"));
        return name && !node_text(*name, text).empty();
      });
    }
    return false;
  });
}

}  // namespace

const Extractor go_extractor{SourceLanguage::Go, extract_go, kKinds, kFields, go_declares};

}  // namespace qel::ast
