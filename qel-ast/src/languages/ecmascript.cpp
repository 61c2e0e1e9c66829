#include "languages/ecmascript.hpp"

#include <string>


namespace qel::ast::ecmascript {

namespace {

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

// Methods with a name, in body order; fields, static blocks, index and overload
// signatures give nothing.
void class_methods(TSNode body, std::string_view text, const std::string& class_name,
                   std::vector<SourceSymbol>& methods) {
  const ChildNodes members(body);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const TSNode member = members[i];
    if (node_kind(member) != kind("method_definition")) continue;
    const std::optional<TSNode> name = field_child(member, field("name"));
    if (!name) continue;
    methods.push_back(make_symbol(member, SymbolKind::Method, std::string(node_text(*name, text)),
                                  field_text(member, field("body"), text),
                                  members.leading_doc_comment(i, text), class_name));
  }
}

// ts_class_symbol / js_class_symbol.
std::optional<SourceSymbol> class_symbol(const ChildNodes& siblings, std::size_t index,
                                         std::string_view text) {
  const TSNode node = siblings[index];
  const std::optional<TSNode> name_node = field_child(node, field("name"));
  if (!name_node) return std::nullopt;
  std::string name(node_text(*name_node, text));
  SourceSymbol symbol = make_symbol(node, SymbolKind::Class, name, field_text(node, field("body"), text),
                                    siblings.leading_doc_comment(index, text));
  if (const std::optional<TSNode> body = field_child(node, field("body"))) {
    class_methods(*body, text, name, symbol.children);
  }
  return symbol;
}

// ts_function_symbol / js_function_symbol.
std::optional<SourceSymbol> function_symbol(const ChildNodes& siblings, std::size_t index,
                                            std::string_view text) {
  const TSNode node = siblings[index];
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  return make_symbol(node, SymbolKind::Function, std::string(node_text(*name, text)),
                     field_text(node, field("body"), text), siblings.leading_doc_comment(index, text));
}

// A const or let statement: one symbol per declarator bound to a function, or
// to anything under an all upper-case name. They share the statement's whole
// text as signature, its doc and its span.
void lexical_symbols(const ChildNodes& siblings, std::size_t index, std::string_view text,
                     std::vector<SourceSymbol>& symbols) {
  const TSNode statement = siblings[index];
  std::optional<std::optional<std::string>> doc;  // looked up once, when needed
  for (const TSNode declarator : ChildNodes(statement)) {
    if (node_kind(declarator) != kind("variable_declarator")) continue;
    const std::optional<TSNode> name_node = field_child(declarator, field("name"));
    const std::optional<TSNode> value = field_child(declarator, field("value"));
    if (!name_node || !value) continue;
    const std::string_view name = node_text(*name_node, text);
    const std::string_view value_kind = node_kind(*value);
    SymbolKind symbol_kind;
    if (value_kind == kind("arrow_function") || value_kind == kind("function_expression")) {
      symbol_kind = SymbolKind::Function;
    } else if (!name.empty() && is_upper_case_name(name)) {
      symbol_kind = SymbolKind::Variable;
    } else {
      continue;
    }
    if (!doc) doc = siblings.leading_doc_comment(index, text);
    symbols.push_back(make_symbol(statement, symbol_kind, std::string(name),
                                  std::string(node_text(statement, text)), *doc));
  }
}

}  // namespace

bool extract_statement(const ChildNodes& statements, std::size_t index, std::string_view text,
                       ParsedFile& file) {
  const TSNode statement = statements[index];
  const std::string_view k = node_kind(statement);
  if (k == kind("class_declaration")) {
    if (auto c = class_symbol(statements, index, text)) file.symbols.push_back(std::move(*c));
  } else if (k == kind("function_declaration")) {
    if (auto f = function_symbol(statements, index, text)) file.symbols.push_back(std::move(*f));
  } else if (k == kind("lexical_declaration")) {
    lexical_symbols(statements, index, text, file.symbols);
  } else if (k == kind("export_statement")) {
    // Only exported classes and functions count. Their previous sibling is the
    // "export" keyword, so they never get a doc comment.
    const ChildNodes parts(statement);
    for (std::size_t j = 0; j < parts.size(); ++j) {
      const std::string_view part = node_kind(parts[j]);
      std::optional<SourceSymbol> symbol;
      if (part == kind("class_declaration")) {
        symbol = class_symbol(parts, j, text);
      } else if (part == kind("function_declaration")) {
        symbol = function_symbol(parts, j, text);
      }
      if (symbol) file.symbols.push_back(std::move(*symbol));
    }
  } else if (k == kind("import_statement")) {
    file.imports.push_back(make_import(statement, std::string(node_text(statement, text))));
  } else {
    return false;
  }
  return true;
}

bool statement_declares(TSNode statement, std::string_view text) {
  const std::string_view k = node_kind(statement);
  if (k == kind("class_declaration") || k == kind("function_declaration")) {
    return has_field(statement, field("name"));
  }
  if (k == kind("lexical_declaration")) {
    return any_child(statement, [&](TSNode declarator) {
      if (node_kind(declarator) != kind("variable_declarator")) return false;
      const std::optional<TSNode> name_node = field_child(declarator, field("name"));
      const std::optional<TSNode> value = field_child(declarator, field("value"));
      if (!name_node || !value) return false;
      const std::string_view value_kind = node_kind(*value);
      if (value_kind == kind("arrow_function") || value_kind == kind("function_expression")) return true;
      const std::string_view name = node_text(*name_node, text);
      return !name.empty() && is_upper_case_name(name);
    });
  }
  if (k == kind("export_statement")) {
    return any_child(statement, [](TSNode part) {
      const std::string_view p = node_kind(part);
      return (p == kind("class_declaration") || p == kind("function_declaration")) &&
             has_field(part, field("name"));
    });
  }
  return false;
}

}  // namespace qel::ast::ecmascript
