// CSS: the statements at the top level of a style sheet. Class and id selectors
// of rule sets, media statements and keyframes are symbols; @import statements
// are imports. Rules nested in a media statement are not visited.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "rule_set",  "selectors",         "media_statement",
    "import_statement", "keyframes_statement", "keyframes_name",
};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }

// One symbol per selector of the list that starts with "." or "#", spanning
// the whole rule set.
void css_selectors(TSNode rule_set, std::string_view text, std::vector<SourceSymbol>& symbols) {
  for (const TSNode child : ChildNodes(rule_set)) {
    if (node_kind(child) != kind("selectors")) continue;
    std::string_view rest = node_text(child, text);
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = text::trim(rest.substr(0, comma));
      if (piece.starts_with('.') || piece.starts_with('#')) {
        symbols.push_back(make_symbol(rule_set, SymbolKind::Variable, std::string(piece),
                                      std::string(piece), std::nullopt));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// The text between the first two occurrences of `quote`, if there are two.
std::optional<std::string_view> between_quotes(std::string_view s, char quote) {
  const std::size_t open = s.find(quote);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = s.find(quote, open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return s.substr(open + 1, close - open - 1);
}

// `@import url("a.css")`, `@import url(a.css)`, `@import "a.css"`, `@import 'a.css'`.
std::string css_import_path(std::string_view statement) {
  if (const std::size_t url = statement.find("url("); url != std::string_view::npos) {
    const std::string_view rest = statement.substr(url + 4);
    const std::size_t from = std::min(rest.find_first_not_of("\"'"), rest.size());
    const std::size_t to = rest.find_first_of("\"')", from);
    if (to != std::string_view::npos) return std::string(rest.substr(from, to - from));
  }
  if (auto path = between_quotes(statement, '"')) return std::string(*path);
  if (auto path = between_quotes(statement, '\'')) return std::string(*path);
  return std::string(statement);
}

ParsedFile extract_css(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  for (const TSNode node : ChildNodes(ts_tree_root_node(tree))) {
    const std::string_view k = node_kind(node);
    if (k == kind("rule_set")) {
      css_selectors(node, text, file.symbols);
    } else if (k == kind("media_statement")) {
      const std::string_view whole = node_text(node, text);
      const std::size_t brace = whole.find('{');
      const std::string header(brace == std::string_view::npos ? whole
                                                               : text::trim(whole.substr(0, brace)));
      file.symbols.push_back(make_symbol(node, SymbolKind::Module, header, header, std::nullopt));
    } else if (k == kind("import_statement")) {
      file.imports.push_back(make_import(node, css_import_path(node_text(node, text))));
    } else if (k == kind("keyframes_statement")) {
      if (const auto name = first_child_of_kind(node, kind("keyframes_name"))) {
        const std::string_view name_text = node_text(*name, text);
        file.symbols.push_back(make_symbol(node, SymbolKind::Function, std::string(name_text),
                                           "@keyframes " + std::string(name_text), std::nullopt));
      }
    }
  }
  return file;
}

}  // namespace

const Extractor css_extractor{SourceLanguage::Css, extract_css, kKinds, {}};

}  // namespace qel::ast
