// Python: the top-level statements of a module. Classes carry their methods as
// children; nothing inside function bodies or compound statements is visited.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "class_definition", "function_definition", "decorated_definition", "expression_statement",
    "assignment",       "import_statement",    "import_from_statement", "decorator",
    "string",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"name", "body", "left"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

// The docstring of a class or function: the string literal that opens its body,
// quotes and prefix included; otherwise its leading doc comment.
std::optional<std::string> python_docstring(Placed def, std::string_view text) {
  const std::optional<TSNode> body = field_child(def.node(), field("body"));
  if (!body) return std::nullopt;
  if (ts_node_child_count(*body) == 0) return std::nullopt;
  const TSNode first = ts_node_child(*body, 0);
  if (node_kind(first) == kind("expression_statement")) {
    if (ts_node_child_count(first) == 0) return std::nullopt;
    const TSNode literal = ts_node_child(first, 0);
    if (node_kind(literal) == kind("string")) return std::string(node_text(literal, text));
  }
  return def.doc(text);
}

std::optional<SourceSymbol> python_function_symbol(Placed def, std::string_view text,
                                                   const std::optional<std::string>& class_name) {
  const TSNode node = def.node();
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  std::string signature = field_text(node, field("body"), text);
  // Only the decorator written directly above the def line joins the signature.
  if (def.index > 0 && node_kind(def.siblings[def.index - 1]) == kind("decorator")) {
    std::string decorated(node_text(def.siblings[def.index - 1], text));
    decorated += '\n';
    decorated += signature;
    signature = std::move(decorated);
  }
  return make_symbol(node, class_name ? SymbolKind::Method : SymbolKind::Function,
                     std::string(node_text(*name, text)), std::move(signature),
                     python_docstring(def, text), class_name);
}

// Appends the methods found among the statements of a class body placed at
// `body`. The grammar leaves the comments above the first statement in front of
// the body, so the first method's doc comments are looked for there too.
void python_methods(Placed body, std::string_view text,
                    const std::optional<std::string>& class_name,
                    std::vector<SourceSymbol>& methods) {
  const ChildNodes statements(body.node());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const std::string_view k = node_kind(statements[i]);
    const Placed statement{statements, i, &body};
    if (k == kind("function_definition")) {
      if (auto m = python_function_symbol(statement, text, class_name)) {
        methods.push_back(std::move(*m));
      }
    } else if (k == kind("decorated_definition")) {
      const ChildNodes parts(statements[i]);
      for (std::size_t j = 0; j < parts.size(); ++j) {
        if (node_kind(parts[j]) != kind("function_definition")) continue;
        // A doc comment may stand above the decorators.
        if (auto m = python_function_symbol({parts, j, &statement}, text, class_name)) {
          methods.push_back(std::move(*m));
        }
      }
    }
  }
}

std::optional<SourceSymbol> python_class_symbol(Placed def, std::string_view text) {
  const TSNode node = def.node();
  const std::optional<TSNode> name_node = field_child(node, field("name"));
  if (!name_node) return std::nullopt;
  std::string name(node_text(*name_node, text));
  SourceSymbol symbol = make_symbol(node, SymbolKind::Class, name,
                                    field_text(node, field("body"), text),
                                    python_docstring(def, text));
  if (const std::optional<TSNode> body = field_child(node, field("body"))) {
    const ChildNodes parts(node);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!ts_node_eq(parts[i], *body)) continue;
      python_methods({parts, i}, text, std::optional<std::string>(std::move(name)),
                     symbol.children);
      break;
    }
  }
  return symbol;
}

// Module constants: top-level assignments to an all upper-case name.
void python_constants(TSNode statement, std::string_view text, std::vector<SourceSymbol>& symbols) {
  for (const TSNode child : ChildNodes(statement)) {
    if (node_kind(child) != kind("assignment")) continue;
    const std::optional<TSNode> left = field_child(child, field("left"));
    if (!left) continue;
    const std::string_view name = node_text(*left, text);
    if (name.empty() || !is_upper_case_name(name)) continue;
    symbols.push_back(make_symbol(child, SymbolKind::Variable, std::string(name),
                                  std::string(node_text(child, text)), std::nullopt));
  }
}

ParsedFile extract_python(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  const ChildNodes statements(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const TSNode statement = statements[i];
    const std::string_view k = node_kind(statement);
    if (k == kind("class_definition")) {
      if (auto c = python_class_symbol({statements, i}, text)) file.symbols.push_back(std::move(*c));
    } else if (k == kind("function_definition")) {
      if (auto f = python_function_symbol({statements, i}, text, std::nullopt)) {
        file.symbols.push_back(std::move(*f));
      }
    } else if (k == kind("decorated_definition")) {
      const ChildNodes parts(statement);
      // A doc comment may stand above the decorators.
      const Placed decorated{statements, i};
      for (std::size_t j = 0; j < parts.size(); ++j) {
        const std::string_view part = node_kind(parts[j]);
        std::optional<SourceSymbol> symbol;
        if (part == kind("function_definition")) {
          symbol = python_function_symbol({parts, j, &decorated}, text, std::nullopt);
        } else if (part == kind("class_definition")) {
          symbol = python_class_symbol({parts, j, &decorated}, text);
        }
        if (symbol) file.symbols.push_back(std::move(*symbol));
      }
    } else if (k == kind("expression_statement")) {
      python_constants(statement, text, file.symbols);
    } else if (k == kind("import_statement") || k == kind("import_from_statement")) {
      file.imports.push_back(make_import(statement, std::string(node_text(statement, text))));
    }
  }
  return file;
}

// Whether extract_python finds a symbol: a named class or function, at the top
// level or decorated, or a module constant.
bool python_declares(const TSTree* tree, std::string_view text) {
  const auto named_definition = [](TSNode node) {
    const std::string_view k = node_kind(node);
    return (k == kind("class_definition") || k == kind("function_definition")) &&
           has_field(node, field("name"));
  };
  return any_child(ts_tree_root_node(tree), [&](TSNode statement) {
    const std::string_view k = node_kind(statement);
    if (k == kind("class_definition") || k == kind("function_definition")) {
      return named_definition(statement);
    }
    if (k == kind("decorated_definition")) return any_child(statement, named_definition);
    if (k == kind("expression_statement")) {
      return any_child(statement, [&](TSNode child) {
        if (node_kind(child) != kind("assignment")) return false;
        const std::optional<TSNode> left = field_child(child, field("left"));
        if (!left) return false;
        const std::string_view name = node_text(*left, text);
        return !name.empty() && is_upper_case_name(name);
      });
    }
    return false;
  });
}

}  // namespace

const Extractor python_extractor{SourceLanguage::Python, extract_python, kKinds, kFields,
                                 python_declares};

}  // namespace qel::ast
