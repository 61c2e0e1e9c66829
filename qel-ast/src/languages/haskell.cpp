// Haskell: the top-level declarations and imports, with the grammar's
// "declarations" and "imports" wrappers opened one level. Classes carry their
// methods and data types their constructors as children; the equations of one
// function give a single symbol, signed by the type signature above the first.
//
// In this grammar an equation with arguments is a "function" and one without
// (`main = do ...`, `x = 1`) a "bind"; both define functions here. A newtype's
// constructor is a "newtype_constructor" and counts like a data constructor.
#include <string>
#include <unordered_set>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "class",         "instance",          "function",         "bind",
    "signature",     "data_type",         "newtype",          "type_synomym",
    "declarations",  "imports",           "import",           "class_declarations",
    "where",         "data_constructors", "data_constructor", "newtype_constructor",
    "constructor",   "as",                "module",           "name",
    "variable",      "type",
    // Passed over between a signature and its function, and by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"name"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

bool is_equation(std::string_view k) { return k == kind("function") || k == kind("bind"); }

// The text of the first child whose kind is listed and whose text is not empty.
std::optional<std::string> haskell_named_child_text(TSNode node, std::string_view text,
                                                    std::initializer_list<std::string_view> kinds) {
  for (const TSNode child : ChildNodes(node)) {
    const std::string_view k = node_kind(child);
    bool listed = false;
    for (const std::string_view wanted : kinds) listed = listed || k == wanted;
    if (!listed) continue;
    const std::string_view child_text = node_text(child, text);
    if (!child_text.empty()) return std::string(child_text);
  }
  return std::nullopt;
}

// The "name" field's text as it stands (even empty), else the first listed child.
std::optional<std::string> haskell_name(TSNode node, std::string_view text,
                                        std::initializer_list<std::string_view> kinds) {
  if (const std::optional<TSNode> name = field_child(node, field("name"))) {
    return std::string(node_text(*name, text));
  }
  return haskell_named_child_text(node, text, kinds);
}

// The first "constructor" node with a text, the node itself first, then its
// descendants depth first.
std::optional<std::string> haskell_constructor_name(TSNode node, std::string_view text) {
  std::optional<std::string> found;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  for (bool more = true; more && !found;) {
    const TSNode current = ts_tree_cursor_current_node(&cursor);
    if (node_kind(current) == kind("constructor")) {
      const std::string_view name = node_text(current, text);
      if (!name.empty()) found = std::string(name);
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

void haskell_constructors(TSNode node, std::string_view text, const std::string& type_name,
                          std::vector<SourceSymbol>& children) {
  for (const TSNode child : ChildNodes(node)) {
    const std::string_view k = node_kind(child);
    if (k == kind("data_constructors")) {
      // Constructor lists hold constructors, never further lists.
      for (const TSNode constructor : ChildNodes(child)) {
        if (node_kind(constructor) != kind("data_constructor")) continue;
        if (auto name = haskell_constructor_name(constructor, text)) {
          children.push_back(make_symbol(constructor, SymbolKind::Variable, std::move(*name),
                                         std::string(node_text(constructor, text)), std::nullopt,
                                         type_name));
        }
      }
    } else if (k == kind("data_constructor") || k == kind("newtype_constructor")) {
      if (auto name = haskell_constructor_name(child, text)) {
        children.push_back(make_symbol(child, SymbolKind::Variable, std::move(*name),
                                       std::string(node_text(child, text)), std::nullopt, type_name));
      }
    }
  }
}

// A method signature or default definition; the first member of a name wins,
// whatever its kind, so a signature and its default give one child.
void haskell_class_member(const ChildNodes& members, std::size_t index, std::string_view text,
                          const std::string& class_name, std::unordered_set<std::string>& seen,
                          std::vector<SourceSymbol>& children) {
  const TSNode node = members[index];
  const std::string_view k = node_kind(node);
  if (k != kind("signature") && !is_equation(k)) return;
  std::optional<std::string> name = haskell_name(node, text, {kind("variable"), kind("name")});
  if (!name || !seen.insert(*name).second) return;
  children.push_back(make_symbol(node, SymbolKind::Method, std::move(*name),
                                 std::string(node_text(node, text)),
                                 members.leading_doc_comment(index, text), class_name));
}

void haskell_class_methods(TSNode node, std::string_view text, const std::string& class_name,
                           std::vector<SourceSymbol>& children) {
  std::unordered_set<std::string> seen;
  const ChildNodes parts(node);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view k = node_kind(parts[i]);
    if (k == kind("class_declarations") || k == kind("where") || k == kind("declarations")) {
      const ChildNodes members(parts[i]);
      for (std::size_t j = 0; j < members.size(); ++j) {
        haskell_class_member(members, j, text, class_name, seen, children);
      }
    } else {
      haskell_class_member(parts, i, text, class_name, seen, children);
    }
  }
}

// "instance Show Foo where" is named "Show Foo".
std::string haskell_instance_name(TSNode node, std::string_view text) {
  std::string_view name = first_line(node_text(node, text));
  name = text::trim(strip_leading(name, "instance"));
  name = text::trim(strip_trailing(name, "where"));
  return std::string(name);
}

// The type signature directly above a function (comments between them allowed),
// else the function's first line.
std::string haskell_function_signature(const ChildNodes& decls, std::size_t index,
                                       std::string_view text) {
  for (std::size_t i = index; i-- > 0;) {
    const std::string_view k = node_kind(decls[i]);
    if (k == kind("comment")) continue;
    if (k == kind("signature")) return std::string(node_text(decls[i], text));
    break;
  }
  return std::string(first_line(node_text(decls[index], text)));
}

class HaskellWalk {
 public:
  explicit HaskellWalk(std::string_view text) : text_(text) {}

  ParsedFile run(TSNode root) {
    const ChildNodes top(root);
    for (std::size_t i = 0; i < top.size(); ++i) {
      const std::string_view k = node_kind(top[i]);
      if (k == kind("declarations")) {
        const ChildNodes decls(top[i]);
        for (std::size_t j = 0; j < decls.size(); ++j) declaration(decls, j);
      } else if (k == kind("imports")) {
        for (const TSNode child : ChildNodes(top[i])) {
          if (node_kind(child) == kind("import")) import(child);
        }
      } else if (k == kind("import")) {
        import(top[i]);
      } else {
        declaration(top, i);
      }
    }
    return std::move(file_);
  }

 private:
  void declaration(const ChildNodes& decls, std::size_t index) {
    const TSNode node = decls[index];
    const std::string_view k = node_kind(node);
    std::optional<std::string> name;
    SymbolKind symbol_kind;
    std::string signature;
    if (k == kind("class")) {
      name = haskell_name(node, text_, {kind("name")});
      symbol_kind = SymbolKind::Trait;
      signature = first_line(node_text(node, text_));
    } else if (k == kind("instance")) {
      name = haskell_instance_name(node, text_);
      if (name->empty()) return;
      symbol_kind = SymbolKind::Impl;
      signature = first_line(node_text(node, text_));
    } else if (is_equation(k)) {
      name = haskell_name(node, text_, {kind("variable")});
      if (!name || !function_names_.insert(*name).second) return;
      symbol_kind = SymbolKind::Function;
      signature = haskell_function_signature(decls, index, text_);
    } else if (k == kind("data_type") || k == kind("newtype")) {
      name = haskell_name(node, text_, {kind("name"), kind("type")});
      symbol_kind = SymbolKind::Enum;
      signature = first_line(node_text(node, text_));
    } else if (k == kind("type_synomym")) {
      name = haskell_name(node, text_, {kind("name"), kind("type")});
      symbol_kind = SymbolKind::TypeAlias;
      signature = node_text(node, text_);
    } else {
      return;  // a signature alone, or anything else
    }
    if (!name) return;
    SourceSymbol symbol = make_symbol(node, symbol_kind, *name, std::move(signature),
                                      decls.leading_doc_comment(index, text_));
    if (symbol_kind == SymbolKind::Trait) haskell_class_methods(node, text_, *name, symbol.children);
    if (symbol_kind == SymbolKind::Enum) haskell_constructors(node, text_, *name, symbol.children);
    file_.symbols.push_back(std::move(symbol));
  }

  // `import qualified Data.Map as M`: the first module is the path, a module
  // after `as` the alias.
  void import(TSNode node) {
    std::optional<std::string_view> path;
    std::optional<std::string> alias;
    bool after_as = false;
    for (const TSNode child : ChildNodes(node)) {
      const std::string_view k = node_kind(child);
      if (k == kind("as")) {
        after_as = true;
      } else if (k == kind("module")) {
        if (after_as) {
          alias = std::string(node_text(child, text_));
        } else if (!path) {
          path = node_text(child, text_);
        }
      }
    }
    if (!path || path->empty()) return;
    file_.imports.push_back(make_import(node, std::string(*path), std::move(alias)));
  }

  std::string_view text_;
  ParsedFile file_;
  std::unordered_set<std::string> function_names_;  // functions already in file_.symbols
};

ParsedFile extract_haskell(const TSTree* tree, std::string_view text) {
  return HaskellWalk(text).run(ts_tree_root_node(tree));
}

}  // namespace

const Extractor haskell_extractor{SourceLanguage::Haskell, extract_haskell, kKinds, kFields};

}  // namespace qel::ast
