// TypeScript, parsed with the TSX dialect: the rules shared with JavaScript,
// plus enums, interfaces and type aliases at the top level (not when exported).
#include <string>

#include "languages/ecmascript.hpp"
#include "languages/registry.hpp"

namespace qel::ast {

namespace {

// Collects what a TypeScript tree declares at its top level, or answers whether it declares
// anything at all. Both paths offer a statement to the shared ecmascript rules first, and look at
// the three kinds listed here only when those rules decline it. Extraction fills one ParsedFile in
// source order, while the yes-or-no path builds no records. The extractor object at the end ties
// both functions to the language, along with the kinds and fields they look up.
constexpr std::string_view kOwnKinds[] = {
    "enum_declaration", "interface_declaration", "type_alias_declaration"};
constexpr auto kKinds = join_vocabulary(ecmascript::kKinds, kOwnKinds);

// Evaluated while compiling, against this file's three kinds only; field names go to the shared
// list.
consteval std::string_view kind(std::string_view k) { return declared(kOwnKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(ecmascript::kFields, f); }

std::optional<SourceSymbol> ts_declaration(const ChildNodes& statements, std::size_t index,
                                           std::string_view text) {
  const TSNode node = statements[index];
  const std::string_view k = node_kind(node);
  SymbolKind symbol_kind;
  if (k == kind("enum_declaration")) {
    symbol_kind = SymbolKind::Enum;
  } else if (k == kind("interface_declaration")) {
    symbol_kind = SymbolKind::Interface;
  } else if (k == kind("type_alias_declaration")) {
    symbol_kind = SymbolKind::TypeAlias;
  } else {
    return std::nullopt;
  }
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  // An alias has no body field, so its whole text is the signature; the other two pass their body
  // field to field_text.
  std::string signature = symbol_kind == SymbolKind::TypeAlias
                              ? std::string(node_text(node, text))
                              : field_text(node, field("body"), text);
  return make_symbol(node, symbol_kind, std::string(node_text(*name, text)), std::move(signature),
                     statements.leading_doc_comment(index, text));
}

ParsedFile extract_typescript(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  const ChildNodes statements(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // True means the shared rules dealt with the statement, so it must not reach ts_declaration as
    // well.
    if (ecmascript::extract_statement(statements, i, text, file)) continue;
    if (auto symbol = ts_declaration(statements, i, text)) file.symbols.push_back(std::move(*symbol));
  }
  return file;
}

// The shared rules, or a named enum, interface or type alias (kinds that the
// shared rules do not handle).
bool typescript_declares(const TSTree* tree, std::string_view text) {
  return any_child(ts_tree_root_node(tree), [&](TSNode statement) {
    if (ecmascript::statement_declares(statement, text)) return true;
    const std::string_view k = node_kind(statement);
    // Has to agree with ts_declaration: without a name it gives no symbol there, so it must not
    // count here.
    return (k == kind("enum_declaration") || k == kind("interface_declaration") ||
            k == kind("type_alias_declaration")) &&
           has_field(statement, field("name"));
  });
}

}  // namespace

const Extractor typescript_extractor{SourceLanguage::TypeScript, extract_typescript, kKinds,
                                     ecmascript::kFields, typescript_declares};

}  // namespace qel::ast
