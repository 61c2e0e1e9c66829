// HTML: the whole document is walked. Elements with an id, template elements,
// and inline style and script blocks are symbols; stylesheet links and external
// scripts are imports. The contents of style and script elements are not visited.
//
// The walk moves one tree cursor through the document instead of recursing, so
// any depth of tags is safe. An element written as a self-closing tag
// (`<link href="a.css" />`, `<img id="x"/>`) counts like one with a start tag.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "element",   "style_element",  "script_element", "start_tag",
    "self_closing_tag", "tag_name", "attribute",     "attribute_name",
    "quoted_attribute_value",
};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }

// The quoted value of the first attribute of that exact name that has one,
// without its quotes. Unquoted values do not count.
std::optional<std::string> html_attribute_value(TSNode tag, std::string_view name,
                                                std::string_view text) {
  for (const TSNode attribute : ChildNodes(tag)) {
    if (node_kind(attribute) != kind("attribute")) continue;
    const std::optional<TSNode> attribute_name = first_child_of_kind(attribute, kind("attribute_name"));
    if (!attribute_name || node_text(*attribute_name, text) != name) continue;
    const std::optional<TSNode> value = first_child_of_kind(attribute, kind("quoted_attribute_value"));
    if (!value) continue;
    std::string_view unquoted = strip_trailing(strip_leading(node_text(*value, text), "\""), "\"");
    unquoted = strip_trailing(strip_leading(unquoted, "'"), "'");
    return std::string(unquoted);
  }
  return std::nullopt;
}

std::optional<TSNode> opening_tag(TSNode element) {
  if (auto tag = first_child_of_kind(element, kind("start_tag"))) return tag;
  return first_child_of_kind(element, kind("self_closing_tag"));
}

void html_element(TSNode element, std::string_view text, ParsedFile& file) {
  const std::optional<TSNode> tag = opening_tag(element);
  if (!tag) return;
  const std::optional<TSNode> tag_name = first_child_of_kind(*tag, kind("tag_name"));
  const std::string name = tag_name ? text::to_lower(node_text(*tag_name, text)) : std::string();
  if (name == "template") {
    file.symbols.push_back(make_symbol(element, SymbolKind::Module, "template", "", std::nullopt));
  } else if (name == "link") {
    if (std::optional<std::string> href = html_attribute_value(*tag, "href", text)) {
      file.imports.push_back(make_import(element, std::move(*href)));
    }
  }
  if (std::optional<std::string> id = html_attribute_value(*tag, "id", text)) {
    file.symbols.push_back(
        make_symbol(element, SymbolKind::Variable, std::move(*id), "<" + name + ">", std::nullopt));
  }
}

void html_script(TSNode script, std::string_view text, ParsedFile& file) {
  if (const std::optional<TSNode> tag = first_child_of_kind(script, kind("start_tag"))) {
    if (std::optional<std::string> src = html_attribute_value(*tag, "src", text)) {
      file.imports.push_back(make_import(script, std::move(*src)));
      return;
    }
  }
  file.symbols.push_back(make_symbol(script, SymbolKind::Module, "script", "", std::nullopt));
}

// Handles one node met by the walk; says whether the walk goes into it.
bool html_visit(TSNode node, std::string_view text, ParsedFile& file) {
  const std::string_view k = node_kind(node);
  if (k == kind("element")) {
    html_element(node, text, file);
    return true;
  }
  if (k == kind("style_element")) {
    file.symbols.push_back(make_symbol(node, SymbolKind::Module, "style", "", std::nullopt));
    return false;
  }
  if (k == kind("script_element")) {
    html_script(node, text, file);
    return false;
  }
  return true;
}

// Every node below the root in document order (the root itself is not looked at).
ParsedFile extract_html(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  bool descend = true;  // into the node under the cursor
  for (;;) {
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
      descend = html_visit(ts_tree_cursor_current_node(&cursor), text, file);
      continue;
    }
    bool moved = false;
    do {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
        break;
      }
    } while (ts_tree_cursor_goto_parent(&cursor));
    if (!moved) break;
    descend = html_visit(ts_tree_cursor_current_node(&cursor), text, file);
  }
  ts_tree_cursor_delete(&cursor);
  return file;
}

}  // namespace

const Extractor html_extractor{SourceLanguage::Html, extract_html, kKinds, {}};

}  // namespace qel::ast
