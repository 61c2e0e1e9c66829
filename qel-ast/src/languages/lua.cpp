// Lua: the statements at the top level of a chunk. Nothing inside a function
// body, block or table constructor is visited. Names and `require` paths are read
// from the statement text where the tree gives them only in pieces, so that
// `local M = require('m')` is an import aliased M and `a, b = 1` a variable "a, b".
//
// The grammar writes `local function f` as a "function_declaration" with a
// `local` keyword and `local x = 1` as a "variable_declaration" around an
// "assignment_statement"; a call standing as a statement is a bare "function_call".
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "function_declaration", "variable_declaration", "assignment_statement",
    "function_call",        "identifier",           "variable_list",
    "dot_index_expression", "method_index_expression",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"name", "body"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::optional<std::string_view> nonempty_field_text(TSNode node, std::string_view text) {
  if (const std::optional<TSNode> name = field_child(node, field("name"))) {
    const std::string_view name_text = node_text(*name, text);
    if (!name_text.empty()) return name_text;
  }
  return std::nullopt;
}

// The declared name of a function statement, as written: "M.sub.f", "obj:m", "f".
std::optional<std::string> lua_function_name(TSNode node, std::string_view text) {
  if (const auto name = nonempty_field_text(node, text)) return std::string(*name);
  for (const TSNode child : ChildNodes(node)) {
    const std::string_view k = node_kind(child);
    if (k == kind("identifier")) {
      const std::string_view name = node_text(child, text);
      if (!name.empty() && name != "local" && name != "function") return std::string(name);
    } else if (k == kind("dot_index_expression") || k == kind("method_index_expression")) {
      return std::string(node_text(child, text));
    }
  }
  std::string_view whole = text::trim(node_text(node, text));
  if (whole.size() > 5) {
    if (whole.starts_with("local ")) whole.remove_prefix(6);
    if (whole.size() > 8 && whole.starts_with("function ")) whole.remove_prefix(9);
  }
  const std::size_t paren = whole.find('(');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::string_view name = text::trim(whole.substr(0, paren));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> lua_variable_name(TSNode node, std::string_view text) {
  if (const auto name = nonempty_field_text(node, text)) return std::string(*name);
  for (const TSNode child : ChildNodes(node)) {
    const std::string_view k = node_kind(child);
    if (k != kind("identifier") && k != kind("variable_list")) continue;
    const std::string_view name = text::trim(node_text(child, text));
    if (!name.empty() && name != "local") return std::string(name);
  }
  return std::nullopt;
}

// The target of an assignment, read from its text: what stands before the "=".
std::optional<std::string> lua_assignment_name(std::string_view statement) {
  std::string_view rest = text::trim(statement);
  if (rest.size() > 5 && rest.starts_with("local ")) rest.remove_prefix(6);
  const std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = text::trim(rest.substr(0, eq));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The quoted module path after the first "require" in a text. The first quote
// character after it opens the path and the next one of the same kind closes it.
std::optional<std::string> lua_require_path(std::string_view statement) {
  const std::size_t at = statement.find("require");
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t open = statement.find_first_of("\"'", at + 7);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = statement.find(statement[open], open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(statement.substr(open + 1, close - open - 1));
}

void lua_declared_function(const ChildNodes& statements, std::size_t index, std::string_view text,
                           std::vector<SourceSymbol>& symbols) {
  const TSNode node = statements[index];
  const std::optional<std::string> declared = lua_function_name(node, text);
  if (!declared) return;
  const std::string_view name_text = *declared;
  const std::size_t first_separator = name_text.find_first_of(".:");
  const std::size_t last_separator = name_text.find_last_of(".:");
  std::optional<std::string> parent;
  if (first_separator != std::string_view::npos) {
    parent = std::string(name_text.substr(0, first_separator));
  }
  const std::string_view name = last_separator == std::string_view::npos
                                    ? name_text
                                    : name_text.substr(last_separator + 1);
  symbols.push_back(make_symbol(node, contains(name_text, ":") ? SymbolKind::Method : SymbolKind::Function,
                                std::string(name), field_text(node, field("body"), text),
                                statements.leading_doc_comment(index, text), std::move(parent)));
}

// A local declaration or an assignment: an import when it requires a quoted
// path, otherwise a function or a variable under the name it binds. Only a
// declaration asks the tree for the name, and only it needs an "end" to take a
// function for one.
void lua_binding(const ChildNodes& statements, std::size_t index, std::string_view text,
                 bool is_declaration, ParsedFile& file) {
  const TSNode node = statements[index];
  const std::string_view statement = node_text(node, text);
  auto bound_name = [&]() -> std::optional<std::string> {
    if (is_declaration) {
      if (std::optional<std::string> name = lua_variable_name(node, text)) return name;
    }
    return lua_assignment_name(statement);
  };
  if (contains(statement, "require")) {
    if (std::optional<std::string> path = lua_require_path(statement)) {
      file.imports.push_back(make_import(node, std::move(*path), bound_name()));
      return;
    }
  }
  const bool is_function =
      contains(statement, "function") && (!is_declaration || contains(statement, "end"));
  std::optional<std::string> name = bound_name();
  if (!name) return;
  file.symbols.push_back(make_symbol(node, is_function ? SymbolKind::Function : SymbolKind::Variable,
                                     std::move(*name), std::string(first_line(statement)),
                                     statements.leading_doc_comment(index, text)));
}

void lua_require_call(TSNode call, std::string_view text, std::vector<SourceImport>& imports) {
  const std::string_view call_text = node_text(call, text);
  if (!text::trim(call_text).starts_with("require")) return;
  if (std::optional<std::string> path = lua_require_path(call_text)) {
    imports.push_back(make_import(call, std::move(*path)));
  }
}

ParsedFile extract_lua(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  const ChildNodes statements(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const std::string_view k = node_kind(statements[i]);
    if (k == kind("function_declaration")) {
      lua_declared_function(statements, i, text, file.symbols);
    } else if (k == kind("variable_declaration")) {
      lua_binding(statements, i, text, true, file);
    } else if (k == kind("assignment_statement")) {
      lua_binding(statements, i, text, false, file);
    } else if (k == kind("function_call")) {
      lua_require_call(statements[i], text, file.imports);
    }
  }
  return file;
}

}  // namespace

const Extractor lua_extractor{SourceLanguage::Lua, extract_lua, kKinds, kFields};

}  // namespace qel::ast
