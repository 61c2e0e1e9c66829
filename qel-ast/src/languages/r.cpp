// R: the top level of a script. Functions and variables are assignments (a
// function definition assigned to a name is a function, anything else a
// variable); a function definition standing alone is an anonymous function; calls
// of library, require and source are the imports. Nothing below the top level is
// visited, and no text is trimmed.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "call", "binary_operator", "function_definition", "arguments", "argument",
    "(",    ")",               "=",                   "comma",
    // Passed over in argument lists, and relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"function", "arguments", "parameters"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

std::optional<TSNode> child_at(TSNode node, uint32_t position) {
  if (position >= ts_node_child_count(node)) return std::nullopt;
  return ts_node_child(node, position);
}

// Quotes around a candidate path: every double quote at either end, then every
// single quote.
std::string_view unquoted(std::string_view s) {
  s = strip_trailing(strip_leading(s, "\""), "\"");
  return strip_trailing(strip_leading(s, "'"), "'");
}

// The text an argument contributes: a named argument's value, a positional
// argument's expression, with their quotes.
std::string_view argument_candidate(TSNode argument, std::string_view text) {
  const ChildNodes parts(argument);
  for (std::size_t i = parts.size(); i-- > 0;) {
    const std::string_view k = node_kind(parts[i]);
    if (k != kind("(") && k != kind(")") && k != kind("=")) return node_text(parts[i], text);
  }
  return {};
}

// Appends the import of a library, require or source call with a usable
// argument, and says whether there was one. A namespaced call (base::library)
// does not count. The grammar writes the commas between arguments as "comma"
// nodes; they and comments between the arguments are passed over.
bool r_import_call(TSNode call, std::string_view text, std::vector<SourceImport>& imports) {
  std::optional<TSNode> function = field_child(call, field("function"));
  if (!function) function = child_at(call, 0);
  if (!function) return false;
  const std::string_view name = node_text(*function, text);
  if (name != "library" && name != "require" && name != "source") return false;
  std::optional<TSNode> arguments = field_child(call, field("arguments"));
  if (!arguments) arguments = first_child_of_kind(call, kind("arguments"));
  if (!arguments) return false;
  for (const TSNode child : ChildNodes(*arguments)) {
    const std::string_view k = node_kind(child);
    if (k == kind("(") || k == kind(")") || k == kind("comma") || k == kind("comment")) continue;
    const std::string_view candidate =
        unquoted(k == kind("argument") ? argument_candidate(child, text) : node_text(child, text));
    if (candidate.empty()) continue;
    imports.push_back(make_import(call, std::string(candidate)));
    return true;
  }
  return false;
}

// The parameter list of a definition, parentheses included. Without the field,
// the text from its first "(" through the first ")" after it, or "()".
std::string r_parameters_text(TSNode definition, std::string_view text) {
  if (const std::optional<TSNode> parameters = field_child(definition, field("parameters"))) {
    return std::string(node_text(*parameters, text));
  }
  const std::string_view whole = node_text(definition, text);
  const std::size_t open = whole.find('(');
  const std::size_t close = open == std::string_view::npos ? open : whole.find(')', open);
  if (close == std::string_view::npos) return "()";
  return std::string(whole.substr(open, close - open + 1));
}

// An assignment in either direction: `name <- value`, `name = value`,
// `name <<- value`, `value -> name`, `value ->> name`.
std::optional<SourceSymbol> r_assignment(const ChildNodes& statements, std::size_t index,
                                         std::string_view text) {
  const TSNode node = statements[index];
  const std::optional<TSNode> op = child_at(node, 1);
  if (!op) return std::nullopt;
  const std::string_view op_text = node_text(*op, text);
  std::optional<TSNode> name_node;
  std::optional<TSNode> value;
  if (op_text == "<-" || op_text == "=" || op_text == "<<-") {
    name_node = child_at(node, 0);
    value = child_at(node, 2);
  } else if (op_text == "->" || op_text == "->>") {
    name_node = child_at(node, 2);
    value = child_at(node, 0);
  }
  if (!name_node || !value) return std::nullopt;
  std::string name(node_text(*name_node, text));
  if (name.empty()) return std::nullopt;
  const std::string_view value_kind = node_kind(*value);
  if (value_kind == kind("function_definition")) {
    std::string signature = name + " " + std::string(op_text) + " function" +
                            r_parameters_text(*value, text);
    return make_symbol(node, SymbolKind::Function, std::move(name), std::move(signature),
                       statements.leading_doc_comment(index, text));
  }
  if (value_kind == kind("call")) {
    // `pkgs <- library(x)` is neither an import nor a variable.
    std::vector<SourceImport> scratch;
    if (r_import_call(*value, text, scratch)) return std::nullopt;
  }
  return make_symbol(node, SymbolKind::Variable, std::move(name),
                     std::string(first_line(node_text(node, text))),
                     statements.leading_doc_comment(index, text));
}

ParsedFile extract_r(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  const ChildNodes statements(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const TSNode node = statements[i];
    const std::string_view k = node_kind(node);
    if (k == kind("call")) {
      r_import_call(node, text, file.imports);
    } else if (k == kind("binary_operator")) {
      if (auto symbol = r_assignment(statements, i, text)) file.symbols.push_back(std::move(*symbol));
    } else if (k == kind("function_definition")) {
      file.symbols.push_back(make_symbol(node, SymbolKind::Function, "<anonymous>",
                                         std::string(first_line(node_text(node, text))),
                                         statements.leading_doc_comment(i, text)));
    }
  }
  return file;
}

}  // namespace

const Extractor r_extractor{SourceLanguage::R, extract_r, kKinds, kFields};

}  // namespace qel::ast
