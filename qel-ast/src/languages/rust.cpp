// Rust: the top-level items of a file. Nothing nested in modules, functions,
// blocks or macro bodies is visited; impl blocks carry their methods as children.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "function_item", "struct_item", "enum_item",       "trait_item",
    "impl_item",     "type_item",   "mod_item",        "const_item",
    "static_item",   "use_declaration",
    // Relied on by the doc-comment walk.
    "line_comment",  "block_comment", "attribute_item",
};
constexpr std::string_view kFields[] = {"name", "body", "type", "value"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

// A "function_item": a Method under `parent`, a Function without one; none when unnamed.
std::optional<SourceSymbol> rust_function_symbol(TSNode node, std::string_view text,
                                                 std::optional<std::string> doc,
                                                 const std::optional<std::string>& parent) {
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  return make_symbol(node, parent ? SymbolKind::Method : SymbolKind::Function,
                     std::string(node_text(*name, text)), field_text(node, field("body"), text),
                     std::move(doc), parent);
}

SourceSymbol rust_impl_symbol(TSNode node, std::string_view text, std::optional<std::string> doc) {
  const std::optional<TSNode> type = field_child(node, field("type"));
  std::string name = type ? std::string(node_text(*type, text)) : std::string("Unknown");
  SourceSymbol impl = make_symbol(node, SymbolKind::Impl, name, field_text(node, field("body"), text),
                                  std::move(doc));
  if (const std::optional<TSNode> body = field_child(node, field("body"))) {
    const ChildNodes members(*body);
    const std::optional<std::string> parent = std::move(name);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (node_kind(members[i]) != kind("function_item")) continue;
      if (auto method = rust_function_symbol(members[i], text,
                                             members.leading_doc_comment(i, text), parent)) {
        impl.children.push_back(std::move(*method));
      }
    }
  }
  return impl;
}

// A named item whose kind and signature follow from its node kind alone.
std::optional<SourceSymbol> rust_named_item(TSNode node, std::string_view kind_name,
                                            std::string_view text, std::optional<std::string> doc) {
  const std::optional<TSNode> name_node = field_child(node, field("name"));
  if (!name_node) return std::nullopt;
  std::string name(node_text(*name_node, text));
  SymbolKind symbol_kind;
  std::string signature;
  if (kind_name == kind("struct_item")) {
    symbol_kind = SymbolKind::Struct;
    signature = field_text(node, field("body"), text);
  } else if (kind_name == kind("enum_item")) {
    symbol_kind = SymbolKind::Enum;
    signature = field_text(node, field("body"), text);
  } else if (kind_name == kind("trait_item")) {
    symbol_kind = SymbolKind::Trait;  // trait methods are not extracted
    signature = field_text(node, field("body"), text);
  } else if (kind_name == kind("type_item")) {
    symbol_kind = SymbolKind::TypeAlias;
    signature = std::string(node_text(node, text));
  } else if (kind_name == kind("mod_item")) {
    symbol_kind = SymbolKind::Module;  // the module body is not visited
    signature = "mod " + name;
  } else if (kind_name == kind("const_item") || kind_name == kind("static_item")) {
    symbol_kind = SymbolKind::Variable;
    signature = field_text(node, field("value"), text);  // ends with the "="
  } else {
    return std::nullopt;
  }
  return make_symbol(node, symbol_kind, std::move(name), std::move(signature), std::move(doc));
}

// A "use_declaration": its text without leading "use " prefixes and trailing ";".
SourceImport rust_use_import(TSNode node, std::string_view text) {
  std::string_view path = node_text(node, text);
  while (path.starts_with("use ")) path.remove_prefix(4);
  while (path.ends_with(';')) path.remove_suffix(1);
  return make_import(node, std::string(path));
}

ParsedFile extract_rust(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  const ChildNodes items(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TSNode item = items[i];
    const std::string_view item_kind = node_kind(item);
    if (item_kind == kind("use_declaration")) {
      file.imports.push_back(rust_use_import(item, text));
    } else if (item_kind == kind("function_item")) {
      if (auto f = rust_function_symbol(item, text, items.leading_doc_comment(i, text), std::nullopt)) {
        file.symbols.push_back(std::move(*f));
      }
    } else if (item_kind == kind("impl_item")) {
      file.symbols.push_back(rust_impl_symbol(item, text, items.leading_doc_comment(i, text)));
    } else if (item_kind == kind("struct_item") || item_kind == kind("enum_item") ||
               item_kind == kind("trait_item") || item_kind == kind("type_item") ||
               item_kind == kind("mod_item") || item_kind == kind("const_item") ||
               item_kind == kind("static_item")) {
      if (auto s = rust_named_item(item, item_kind, text, items.leading_doc_comment(i, text))) {
        file.symbols.push_back(std::move(*s));
      }
    }
  }
  return file;
}

// Whether extract_rust finds a symbol: an impl block, or a named function or
// other item.
bool rust_declares(const TSTree* tree, std::string_view) {
  return any_child(ts_tree_root_node(tree), [](TSNode item) {
    const std::string_view k = node_kind(item);
    if (k == kind("impl_item")) return true;
    if (k == kind("function_item") || k == kind("struct_item") || k == kind("enum_item") ||
        k == kind("trait_item") || k == kind("type_item") || k == kind("mod_item") ||
        k == kind("const_item") || k == kind("static_item")) {
      return has_field(item, field("name"));
    }
    return false;
  });
}

}  // namespace

const Extractor rust_extractor{SourceLanguage::Rust, extract_rust, kKinds, kFields, rust_declares};

}  // namespace qel::ast
