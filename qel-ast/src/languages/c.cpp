// C: functions, prototypes, struct and enum specifiers, type definitions,
// object-like macros and includes at file level. The branches of a conditional
// directive at file level (an include guard's #ifndef, #if/#elif/#else) and the
// body of an extern "C" block there are read as file level too. Nothing inside a function or a struct body is visited,
// and no symbol has children.
#include <string>

#include "languages/c_family.hpp"
#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "function_definition", "declaration",          "struct_specifier",  "enum_specifier",
    "type_definition",     "preproc_def",          "preproc_params",    "preproc_include",
    "identifier",          "type_identifier",      "field_identifier",  "pointer_declarator",
    "function_declarator", "parenthesized_declarator",
    "preproc_if",          "preproc_ifdef",        "preproc_else",      "preproc_elif",
    "preproc_elifdef",     "linkage_specification", "declaration_list",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kOwnFields[] = {"body"};
constexpr auto kFields = join_vocabulary(c_family::kFields, kOwnFields);

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

// The name a declarator declares (see c_family.hpp): identifiers name
// themselves; pointer, function and parenthesized declarators pass the answer of
// the declarator inside them on, none included.
std::optional<std::string> c_declarator_name(TSNode node, std::string_view text) {
  static constexpr std::string_view kOwnName[] = {kind("identifier"), kind("type_identifier"),
                                                  kind("field_identifier")};
  static constexpr std::string_view kPassOn[] = {kind("pointer_declarator"),
                                                 kind("function_declarator"),
                                                 kind("parenthesized_declarator")};
  static constexpr std::string_view kUnfielded[] = {kind("parenthesized_declarator")};
  return c_family::declarator_name(node, text, {kOwnName, kPassOn, kUnfielded});
}

// A named struct or enum specifier; its whole text is the signature.
std::optional<SourceSymbol> c_specifier_symbol(TSNode node, std::string_view text,
                                               SymbolKind symbol_kind,
                                               std::optional<std::string> doc) {
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  const std::string_view name_text = node_text(*name, text);
  if (name_text.empty()) return std::nullopt;
  return make_symbol(node, symbol_kind, std::string(name_text), std::string(node_text(node, text)),
                     std::move(doc));
}

std::optional<SourceSymbol> c_struct_or_enum(TSNode node, std::string_view text,
                                             std::optional<std::string> doc) {
  const std::string_view k = node_kind(node);
  if (k == kind("struct_specifier")) {
    return c_specifier_symbol(node, text, SymbolKind::Struct, std::move(doc));
  }
  if (k == kind("enum_specifier")) {
    return c_specifier_symbol(node, text, SymbolKind::Enum, std::move(doc));
  }
  return std::nullopt;
}

// The named specifiers of a declaration, then a Function for a prototype: only
// when the first declarator is itself a function declarator.
void c_declaration(const ChildNodes& items, std::size_t index, std::string_view text,
                   std::vector<SourceSymbol>& symbols) {
  const TSNode node = items[index];
  // A specifier's doc is looked for in front of the specifier itself, inside the
  // declaration: a comment above the whole declaration is the prototype's, not its.
  const ChildNodes parts(node);
  for (std::size_t j = 0; j < parts.size(); ++j) {
    const std::string_view k = node_kind(parts[j]);
    if (k != kind("struct_specifier") && k != kind("enum_specifier")) continue;
    if (auto s = c_struct_or_enum(parts[j], text, parts.leading_doc_comment(j, text))) {
      symbols.push_back(std::move(*s));
    }
  }
  const std::optional<TSNode> declarator = field_child(node, field("declarator"));
  if (!declarator || node_kind(*declarator) != kind("function_declarator")) return;
  std::optional<std::string> name = c_declarator_name(*declarator, text);
  if (!name) return;
  symbols.push_back(make_symbol(node, SymbolKind::Function, std::move(*name),
                                std::string(text::trim(strip_trailing(node_text(node, text), ";"))),
                                items.leading_doc_comment(index, text)));
}

// An object-like macro. Function-like ones have a node kind of their own; a
// parameter list rules a macro out here all the same.
std::optional<SourceSymbol> c_macro(const ChildNodes& items, std::size_t index,
                                    std::string_view text) {
  const TSNode node = items[index];
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name || first_child_of_kind(node, kind("preproc_params"))) return std::nullopt;
  return make_symbol(node, SymbolKind::Variable, std::string(node_text(*name, text)),
                     std::string(node_text(node, text)), items.leading_doc_comment(index, text));
}

// A conditional directive whose branches hold file-level items: #if, #ifdef and
// #ifndef, and the #elif, #elifdef and #else branches hanging off them.
bool is_conditional(std::string_view k) {
  return k == kind("preproc_if") || k == kind("preproc_ifdef") || k == kind("preproc_else") ||
         k == kind("preproc_elif") || k == kind("preproc_elifdef");
}

// The file-level items among the children of `container` (the root, a
// conditional directive at file level, or an extern "C" block's body).
void c_items(TSNode container, std::string_view text, ParsedFile& file, int depth) {
  if (depth > kMaxScopeDepth) return;
  const ChildNodes items(container);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TSNode node = items[i];
    const std::string_view k = node_kind(node);
    std::optional<SourceSymbol> symbol;
    if (is_conditional(k)) {
      // Its condition is an expression or a name: no item kind, so it yields nothing.
      c_items(node, text, file, depth + 1);
    } else if (k == kind("linkage_specification") || k == kind("declaration_list")) {
      // extern "C" { ... }, which headers open under #ifdef __cplusplus: its
      // body is a declaration list, or a single declaration. Its "C" string is
      // of no item kind.
      c_items(node, text, file, depth + 1);
    } else if (k == kind("function_definition")) {
      const std::optional<TSNode> declarator = field_child(node, field("declarator"));
      std::optional<std::string> name;
      if (declarator) name = c_declarator_name(*declarator, text);
      if (name) {
        symbol = make_symbol(node, SymbolKind::Function, std::move(*name),
                             field_text(node, field("body"), text), items.leading_doc_comment(i, text));
      }
    } else if (k == kind("declaration")) {
      c_declaration(items, i, text, file.symbols);
    } else if (k == kind("struct_specifier") || k == kind("enum_specifier")) {
      symbol = c_struct_or_enum(node, text, items.leading_doc_comment(i, text));
    } else if (k == kind("type_definition")) {
      const std::optional<TSNode> declarator = field_child(node, field("declarator"));
      std::optional<std::string> name;
      if (declarator) name = c_declarator_name(*declarator, text);
      if (name) {
        symbol = make_symbol(node, SymbolKind::TypeAlias, std::move(*name),
                             std::string(node_text(node, text)), items.leading_doc_comment(i, text));
      }
    } else if (k == kind("preproc_def")) {
      symbol = c_macro(items, i, text);
    } else if (k == kind("preproc_include")) {
      file.imports.push_back(make_import(node, c_family::include_path(node, text)));
    }
    if (symbol) file.symbols.push_back(std::move(*symbol));
  }
}

ParsedFile extract_c(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  c_items(ts_tree_root_node(tree), text, file, 0);
  return file;
}

}  // namespace

const Extractor c_extractor{SourceLanguage::C, extract_c, kKinds, kFields};

}  // namespace qel::ast
