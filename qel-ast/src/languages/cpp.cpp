// C++: each child of the root goes through one node visitor. Namespaces are
// entered (their declarations become the namespace's children, with no parent,
// and includes inside them are dropped), classes carry their members as
// children, and templates give whatever their declaration gives. The branches
// of a conditional directive (an include guard's #ifndef, #if/#elif/#else) and
// the body of an extern "C" block, at file level or in a namespace, are read as
// if they stood in its place.
#include <string>

#include "languages/c_family.hpp"
#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "function_definition",  "declaration",          "class_specifier",
    "struct_specifier",     "enum_specifier",       "type_definition",
    "preproc_def",          "preproc_params",       "preproc_include",
    "namespace_definition", "declaration_list",     "template_declaration",
    "template_parameter_list", "field_declaration", "function_declarator",
    "identifier",           "field_identifier",     "qualified_identifier",
    "type_identifier",
    "operator_name",        "destructor_name",      "pointer_declarator",
    "reference_declarator", "parenthesized_declarator",
    "preproc_if",           "preproc_ifdef",        "preproc_else",
    "preproc_elif",         "preproc_elifdef",      "linkage_specification",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kOwnFields[] = {"body"};
constexpr auto kFields = join_vocabulary(c_family::kFields, kOwnFields);

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

// Identifiers, qualified names ("A::m"), operator and destructor names name
// themselves, whole, and so do type identifiers, which is what a typedef
// declares; pointer, reference, function and parenthesized declarators pass the
// answer of the declarator inside them on, none included.
std::optional<std::string> cpp_declarator_name(TSNode node, std::string_view text) {
  static constexpr std::string_view kOwnName[] = {
      kind("identifier"),    kind("field_identifier"), kind("qualified_identifier"),
      kind("operator_name"), kind("destructor_name"),  kind("type_identifier")};
  static constexpr std::string_view kPassOn[] = {
      kind("pointer_declarator"), kind("reference_declarator"), kind("function_declarator"),
      kind("parenthesized_declarator")};
  static constexpr std::string_view kUnfielded[] = {kind("parenthesized_declarator"),
                                                    kind("reference_declarator")};
  return c_family::declarator_name(node, text, {kOwnName, kPassOn, kUnfielded});
}

void cpp_visit_node(Placed at, std::string_view text, Lists out,
                    const std::optional<std::string>& parent, int depth);

// Visits every child of `node` (the body of a namespace, a template declaration)
// in order, skipping those of kind `skipped`.
void cpp_visit_children(TSNode node, std::string_view text, Lists out,
                        const std::optional<std::string>& parent, int depth,
                        std::string_view skipped = {}) {
  const ChildNodes children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!skipped.empty() && node_kind(children[i]) == skipped) continue;
    cpp_visit_node({children, i}, text, out, parent, depth);
  }
}

SymbolKind function_kind(const std::optional<std::string>& parent) {
  return parent ? SymbolKind::Method : SymbolKind::Function;
}

std::optional<SourceSymbol> cpp_function_symbol(Placed at, std::string_view text,
                                                const std::optional<std::string>& parent) {
  const TSNode node = at.node();
  const std::optional<TSNode> declarator = field_child(node, field("declarator"));
  if (!declarator) return std::nullopt;
  std::optional<std::string> name = cpp_declarator_name(*declarator, text);
  if (!name) return std::nullopt;
  return make_symbol(node, function_kind(parent), std::move(*name),
                     field_text(node, field("body"), text), at.doc(text), parent);
}

std::optional<std::string> specifier_name(TSNode node, std::string_view text) {
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  const std::string_view name_text = node_text(*name, text);
  if (name_text.empty()) return std::nullopt;
  return std::string(name_text);
}

// A struct or enum: its whole text, no children (fields and values are not read).
std::optional<SourceSymbol> cpp_plain_specifier(Placed at, std::string_view text,
                                                SymbolKind symbol_kind) {
  std::optional<std::string> name = specifier_name(at.node(), text);
  if (!name) return std::nullopt;
  return make_symbol(at.node(), symbol_kind, std::move(*name),
                     std::string(node_text(at.node(), text)), at.doc(text));
}

// A field or declaration in a class body: a Method when its declarator is a
// function declarator, a Variable otherwise.
std::optional<SourceSymbol> cpp_member_symbol(Placed at, std::string_view text,
                                              const std::string& class_name) {
  const TSNode node = at.node();
  std::optional<TSNode> declarator = field_child(node, field("declarator"));
  if (!declarator) {
    for (const TSNode child : ChildNodes(node)) {
      const std::string_view k = node_kind(child);
      if (k == kind("function_declarator") || k == kind("identifier") ||
          k == kind("field_identifier")) {
        declarator = child;
        break;
      }
    }
  }
  if (!declarator) return std::nullopt;
  std::optional<std::string> name = cpp_declarator_name(*declarator, text);
  if (!name) return std::nullopt;
  const SymbolKind symbol_kind = node_kind(*declarator) == kind("function_declarator")
                                     ? SymbolKind::Method
                                     : SymbolKind::Variable;
  return make_symbol(node, symbol_kind, std::move(*name), without_semicolons(node, text),
                     at.doc(text), class_name);
}

std::optional<SourceSymbol> cpp_class_symbol(Placed at, std::string_view text, int depth) {
  const TSNode node = at.node();
  std::optional<std::string> name = specifier_name(node, text);
  if (!name) return std::nullopt;
  SourceSymbol symbol = make_symbol(node, SymbolKind::Class, *name,
                                    field_text(node, field("body"), text), at.doc(text));
  const std::optional<TSNode> body = field_child(node, field("body"));
  if (!body || depth >= kMaxScopeDepth) return symbol;
  const ChildNodes members(*body);
  const std::optional<std::string> parent = std::move(name);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view k = node_kind(members[i]);
    std::optional<SourceSymbol> member;
    if (k == kind("field_declaration") || k == kind("declaration")) {
      member = cpp_member_symbol({members, i}, text, *parent);
    } else if (k == kind("function_definition")) {
      member = cpp_function_symbol({members, i}, text, parent);
    } else if (k == kind("template_declaration")) {
      std::vector<SourceImport> dropped;
      cpp_visit_children(members[i], text, {symbol.children, dropped}, parent, depth + 1,
                         kind("template_parameter_list"));
    }
    if (member) symbol.children.push_back(std::move(*member));
  }
  return symbol;
}

// The named specifiers of a declaration, then a prototype when its declarator is
// itself a function declarator.
void cpp_declaration(Placed at, std::string_view text, Lists out,
                     const std::optional<std::string>& parent, int depth) {
  const TSNode node = at.node();
  const ChildNodes parts(node);
  for (std::size_t j = 0; j < parts.size(); ++j) {
    const std::string_view k = node_kind(parts[j]);
    std::optional<SourceSymbol> symbol;
    if (k == kind("enum_specifier")) {
      symbol = cpp_plain_specifier({parts, j}, text, SymbolKind::Enum);
    } else if (k == kind("struct_specifier")) {
      symbol = cpp_plain_specifier({parts, j}, text, SymbolKind::Struct);
    } else if (k == kind("class_specifier")) {
      symbol = cpp_class_symbol({parts, j}, text, depth);
    }
    if (symbol) out.symbols.push_back(std::move(*symbol));
  }
  const std::optional<TSNode> declarator = field_child(node, field("declarator"));
  if (!declarator || node_kind(*declarator) != kind("function_declarator")) return;
  std::optional<std::string> name = cpp_declarator_name(*declarator, text);
  if (!name) return;
  out.symbols.push_back(make_symbol(node, function_kind(parent), std::move(*name),
                                    without_semicolons(node, text), at.doc(text), parent));
}

// The namespace's symbol, after its declarations. They have no parent, and the
// includes among them are dropped.
void cpp_namespace(Placed at, std::string_view text, std::vector<SourceSymbol>& symbols,
                   int depth) {
  const TSNode node = at.node();
  const std::optional<TSNode> name_node = field_child(node, field("name"));
  std::string name = name_node ? std::string(node_text(*name_node, text)) : "(anonymous)";
  SourceSymbol symbol = make_symbol(node, SymbolKind::Module, name, "namespace " + name, at.doc(text));
  std::optional<TSNode> body = field_child(node, field("body"));
  if (!body) body = first_child_of_kind(node, kind("declaration_list"));
  if (body) {
    const ChildNodes declarations(*body);
    for (std::size_t i = 0; i < declarations.size(); ++i) {
      std::vector<SourceImport> dropped;
      cpp_visit_node({declarations, i}, text, {symbol.children, dropped}, std::nullopt, depth + 1);
    }
  }
  symbols.push_back(std::move(symbol));
}

void cpp_visit_node(Placed at, std::string_view text, Lists out,
                    const std::optional<std::string>& parent, int depth) {
  if (depth > kMaxScopeDepth) return;
  const TSNode node = at.node();
  const std::string_view k = node_kind(node);
  std::optional<SourceSymbol> symbol;
  if (k == kind("function_definition")) {
    symbol = cpp_function_symbol(at, text, parent);
  } else if (k == kind("declaration")) {
    cpp_declaration(at, text, out, parent, depth);
  } else if (k == kind("class_specifier")) {
    symbol = cpp_class_symbol(at, text, depth);
  } else if (k == kind("struct_specifier")) {
    symbol = cpp_plain_specifier(at, text, SymbolKind::Struct);
  } else if (k == kind("enum_specifier")) {
    symbol = cpp_plain_specifier(at, text, SymbolKind::Enum);
  } else if (k == kind("type_definition")) {
    const std::optional<TSNode> declarator = field_child(node, field("declarator"));
    std::optional<std::string> name;
    if (declarator) name = cpp_declarator_name(*declarator, text);
    if (name) {
      symbol = make_symbol(node, SymbolKind::TypeAlias, std::move(*name),
                           std::string(node_text(node, text)), at.doc(text));
    }
  } else if (k == kind("preproc_def")) {
    const std::optional<TSNode> name = field_child(node, field("name"));
    if (name && !first_child_of_kind(node, kind("preproc_params"))) {
      symbol = make_symbol(node, SymbolKind::Variable, std::string(node_text(*name, text)),
                           std::string(node_text(node, text)), at.doc(text));
    }
  } else if (k == kind("preproc_include")) {
    out.imports.push_back(make_import(node, c_family::include_path(node, text)));
  } else if (k == kind("namespace_definition")) {
    cpp_namespace(at, text, out.symbols, depth);
  } else if (k == kind("template_declaration")) {
    cpp_visit_children(node, text, out, parent, depth + 1, kind("template_parameter_list"));
  } else if (k == kind("preproc_if") || k == kind("preproc_ifdef") || k == kind("preproc_else") ||
             k == kind("preproc_elif") || k == kind("preproc_elifdef")) {
    // The condition is an expression or a name, of no kind visited here.
    cpp_visit_children(node, text, out, parent, depth + 1);
  } else if (k == kind("linkage_specification")) {
    // extern "C" { ... }; a single declaration (extern "C" int f();) is its body.
    if (const std::optional<TSNode> body = field_child(node, field("body"))) {
      if (node_kind(*body) == kind("declaration_list")) {
        cpp_visit_children(*body, text, out, parent, depth + 1);
      } else {
        const ChildNodes parts(node);
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (ts_node_eq(parts[i], *body)) cpp_visit_node({parts, i}, text, out, parent, depth + 1);
        }
      }
    }
  }
  if (symbol) out.symbols.push_back(std::move(*symbol));
}

ParsedFile extract_cpp(const TSTree* tree, std::string_view text) {
  // The root's children in order, with no parent, as walk_root_children does; the
  // sibling list is kept so that each doc comment is found from it.
  ParsedFile file;
  const ChildNodes items(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < items.size(); ++i) {
    cpp_visit_node({items, i}, text, {file.symbols, file.imports}, std::nullopt, 0);
  }
  return file;
}

}  // namespace

const Extractor cpp_extractor{SourceLanguage::Cpp, extract_cpp, kKinds, kFields};

}  // namespace qel::ast
