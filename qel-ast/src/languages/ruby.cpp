// Ruby: the children of the root, descending only into class and module bodies,
// whose members become the children of the class's or module's symbol. Method
// bodies, blocks, conditionals and singleton-class sections are not visited.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "call", "class", "module", "method", "singleton_method", "assignment",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"name", "body", "method", "arguments", "left"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

void ruby_walk(TSNode node, std::string_view text, Lists out,
               const std::optional<std::string>& parent, int depth, const Placed* outer);

// require "x", require_relative("x"), with or without a receiver: the argument
// text without parentheses and quotes. None for other calls or without arguments.
std::optional<SourceImport> ruby_require(TSNode call, std::string_view text) {
  const std::optional<TSNode> method = field_child(call, field("method"));
  if (!method) return std::nullopt;
  const std::string_view name = node_text(*method, text);
  if (name != "require" && name != "require_relative") return std::nullopt;
  const std::optional<TSNode> arguments = field_child(call, field("arguments"));
  if (!arguments) return std::nullopt;
  std::string_view path = strip_trailing(strip_leading(node_text(*arguments, text), "("), ")");
  path = text::trim(path);
  path = strip_trailing(strip_leading(path, "\""), "\"");
  path = strip_trailing(strip_leading(path, "'"), "'");
  return make_import(call, std::string(path));
}

// A class or module with its body's declarations as children; none without a
// name, and then the body is not visited.
std::optional<SourceSymbol> ruby_scope(Placed at, std::string_view text,
                                       const std::optional<std::string>& parent, int depth) {
  const TSNode node = at.node();
  const std::optional<TSNode> name_node = field_child(node, field("name"));
  if (!name_node) return std::nullopt;
  std::string name(node_text(*name_node, text));
  const bool is_module = node_kind(node) == kind("module");
  const std::optional<TSNode> body = field_child(node, field("body"));
  std::string signature = is_module ? "module " + name
                          : body    ? field_text(node, field("body"), text)
                                    : std::string(text::trim(first_line(node_text(node, text))));
  SourceSymbol symbol = make_symbol(node, is_module ? SymbolKind::Module : SymbolKind::Class, name,
                                    std::move(signature), at.doc(text), parent);
  if (body) {
    // A require inside a class or module body is not an import of the file.
    std::vector<SourceImport> dropped;
    // The grammar leaves the comments above the first member in front of the
    // body, so the first member's doc comments are looked for there too.
    const ChildNodes parts(node);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!ts_node_eq(parts[i], *body)) continue;
      const Placed placed_body{parts, i};
      ruby_walk(*body, text, {symbol.children, dropped}, std::move(name), depth + 1, &placed_body);
      break;
    }
  }
  return symbol;
}

std::optional<SourceSymbol> ruby_method(Placed at, std::string_view text,
                                        const std::optional<std::string>& parent) {
  const TSNode node = at.node();
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  // def self.x is a method wherever it stands.
  const bool method = parent || node_kind(node) == kind("singleton_method");
  return make_symbol(node, method ? SymbolKind::Method : SymbolKind::Function,
                     std::string(node_text(*name, text)), field_text(node, field("body"), text),
                     at.doc(text), parent);
}

// An assignment to a name that starts with an ASCII capital: a constant.
std::optional<SourceSymbol> ruby_constant(Placed at, std::string_view text,
                                          const std::optional<std::string>& parent) {
  const TSNode node = at.node();
  const std::optional<TSNode> left = field_child(node, field("left"));
  if (!left) return std::nullopt;
  const std::string_view name = node_text(*left, text);
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return std::nullopt;
  return make_symbol(node, SymbolKind::Variable, std::string(name),
                     std::string(node_text(node, text)), at.doc(text), parent);
}

void ruby_walk(TSNode node, std::string_view text, Lists out,
               const std::optional<std::string>& parent, int depth, const Placed* outer) {
  if (depth > kMaxScopeDepth) return;
  const ChildNodes children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::string_view k = node_kind(children[i]);
    const Placed at{children, i, outer};
    std::optional<SourceSymbol> symbol;
    if (k == kind("call")) {
      if (auto import = ruby_require(children[i], text)) out.imports.push_back(std::move(*import));
    } else if (k == kind("class") || k == kind("module")) {
      symbol = ruby_scope(at, text, parent, depth);
    } else if (k == kind("method") || k == kind("singleton_method")) {
      symbol = ruby_method(at, text, parent);
    } else if (k == kind("assignment")) {
      symbol = ruby_constant(at, text, parent);
    }
    if (symbol) out.symbols.push_back(std::move(*symbol));
  }
}

ParsedFile extract_ruby(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  ruby_walk(ts_tree_root_node(tree), text, {file.symbols, file.imports}, std::nullopt, 0, nullptr);
  return file;
}

}  // namespace

const Extractor ruby_extractor{SourceLanguage::Ruby, extract_ruby, kKinds, kFields};

}  // namespace qel::ast
