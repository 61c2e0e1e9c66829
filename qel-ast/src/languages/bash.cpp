// Bash: the statements at the top level of a script. Function definitions,
// variable assignments and declarations (export, local, readonly, declare) are
// symbols; `source` and `.` commands are imports. Nothing inside a function body,
// loop, conditional or pipeline is visited.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "command",        "function_definition", "variable_assignment", "declaration_command",
    "word",           "string",              "raw_string",          "concatenation",
    "string_content", "simple_expansion",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"name", "argument"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

bool is_path_kind(std::string_view k) {
  return k == kind("word") || k == kind("string") || k == kind("raw_string") ||
         k == kind("concatenation") || k == kind("string_content") || k == kind("simple_expansion");
}

// The first argument after the command word, as written.
std::optional<std::string_view> source_argument(TSNode command, TSNode word, std::string_view text) {
  if (const std::optional<TSNode> argument = field_child(command, field("argument"))) {
    return node_text(*argument, text);
  }
  const std::string_view word_text = node_text(word, text);
  bool after_word = false;
  for (const TSNode child : ChildNodes(command)) {
    if (after_word && is_path_kind(node_kind(child))) return node_text(child, text);
    if (node_text(child, text) == word_text) after_word = true;
  }
  return std::nullopt;
}

// `source path` and `. path`: an import of the path without its quotes (a
// variable in it stays as written).
void bash_source_command(TSNode command, std::string_view text, std::vector<SourceImport>& imports) {
  std::optional<TSNode> word = field_child(command, field("name"));
  if (!word && ts_node_child_count(command) > 0) word = ts_node_child(command, 0);
  if (!word) return;
  const std::string_view word_text = node_text(*word, text);
  if (word_text != "." && word_text != "source") return;
  const std::optional<std::string_view> raw = source_argument(command, *word, text);
  if (!raw) return;
  const std::string_view path =
      strip_trailing(strip_leading(strip_trailing(strip_leading(*raw, "\""), "\""), "'"), "'");
  if (path.empty()) return;
  imports.push_back(make_import(command, std::string(path)));
}

std::optional<SourceSymbol> bash_function(const ChildNodes& statements, std::size_t index,
                                          std::string_view text) {
  const TSNode node = statements[index];
  std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) name = first_child_of_kind(node, kind("word"));
  if (!name) return std::nullopt;
  return make_symbol(node, SymbolKind::Function, std::string(node_text(*name, text)),
                     std::string(first_line(node_text(node, text))),
                     statements.leading_doc_comment(index, text));
}

// NAME=value, named by its "name" child or else by the text before the "=".
std::optional<SourceSymbol> bash_variable_symbol(const ChildNodes& siblings, std::size_t index,
                                                 std::string_view text) {
  const TSNode node = siblings[index];
  const std::string_view whole = node_text(node, text);
  std::string_view name;
  if (const std::optional<TSNode> name_node = field_child(node, field("name"))) {
    name = node_text(*name_node, text);
  } else {
    name = text::trim(whole.substr(0, whole.find('=')));
  }
  if (name.empty()) return std::nullopt;
  return make_symbol(node, SymbolKind::Variable, std::string(name), std::string(first_line(whole)),
                     siblings.leading_doc_comment(index, text));
}

// `local a=1 b=2`: one variable per assignment, each signed by the whole
// declaration's first line. Names declared without a value give nothing.
void bash_declaration(TSNode node, std::string_view text, std::vector<SourceSymbol>& symbols) {
  const std::string signature(first_line(node_text(node, text)));
  const ChildNodes parts(node);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (node_kind(parts[i]) != kind("variable_assignment")) continue;
    if (std::optional<SourceSymbol> symbol = bash_variable_symbol(parts, i, text)) {
      symbol->signature = signature;
      symbols.push_back(std::move(*symbol));
    }
  }
}

ParsedFile extract_bash(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  const ChildNodes statements(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const TSNode node = statements[i];
    const std::string_view k = node_kind(node);
    if (k == kind("command")) {
      bash_source_command(node, text, file.imports);
    } else if (k == kind("function_definition")) {
      if (auto symbol = bash_function(statements, i, text)) file.symbols.push_back(std::move(*symbol));
    } else if (k == kind("variable_assignment")) {
      if (auto symbol = bash_variable_symbol(statements, i, text)) {
        file.symbols.push_back(std::move(*symbol));
      }
    } else if (k == kind("declaration_command")) {
      bash_declaration(node, text, file.symbols);
    }
  }
  return file;
}

}  // namespace

const Extractor bash_extractor{SourceLanguage::Bash, extract_bash, kKinds, kFields};

}  // namespace qel::ast
