#include "languages/mod.hpp"

#include <algorithm>

#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

std::string_view bytes_between(std::string_view text, uint32_t start, uint32_t end) {
  // Offsets come from a tree parsed from this very text; clamp all the same so a
  // mismatched pair can never read outside it.
  const std::size_t from = std::min<std::size_t>(start, text.size());
  const std::size_t to = std::clamp<std::size_t>(end, from, text.size());
  return text.substr(from, to - from);
}

bool is_skipped_before_doc(std::string_view kind) {
  return kind == "decorator" || kind == "attribute_item";
}

bool is_comment(std::string_view kind) {
  return kind == "comment" || kind == "line_comment" || kind == "block_comment" ||
         kind == "documentation_comment";
}

bool has_doc_marker(std::string_view comment) {
  return comment.size() >= 3 &&
         (comment.starts_with("///") || comment.starts_with("/**") || comment.starts_with("## "));
}

// A comment the grammar keeps as an extra node, whatever the grammar calls it.
bool is_extra_comment(TSNode node) {
  return ts_node_is_extra(node) && node_kind(node).find("comment") != std::string_view::npos;
}

enum class DocStep { Skip, Keep, Stop };

// What one sibling means for the doc-comment walk; `comment` receives a kept text.
DocStep doc_step(TSNode sibling, std::string_view text, std::string_view& comment) {
  const std::string_view kind = node_kind(sibling);
  if (is_skipped_before_doc(kind)) return DocStep::Skip;
  if (!is_comment(kind)) return DocStep::Stop;
  comment = node_text(sibling, text);
  if (!has_doc_marker(comment)) return DocStep::Stop;
  // The Rust grammar lets a doc line comment span its line feed; the doc holds
  // the comment alone, as the other grammars give it.
  if (comment.ends_with('\n')) comment.remove_suffix(1);
  return DocStep::Keep;
}

// Joins comments gathered nearest first back into source order.
std::optional<std::string> join_doc(const std::vector<std::string_view>& nearest_first) {
  if (nearest_first.empty()) return std::nullopt;
  std::string doc;
  for (auto it = nearest_first.rbegin(); it != nearest_first.rend(); ++it) {
    if (it != nearest_first.rbegin()) doc += '\n';
    doc += *it;
  }
  return doc;
}

}  // namespace

std::string_view node_kind(TSNode node) {
  if (ts_node_is_null(node)) return {};
  const char* kind = ts_node_type(node);
  return kind ? std::string_view(kind) : std::string_view();
}

std::optional<TSNode> field_child(TSNode node, std::string_view field) {
  const TSNode child =
      ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

bool has_field(TSNode node, std::string_view field) { return field_child(node, field).has_value(); }

std::string_view node_text(TSNode node, std::string_view text) {
  const std::string_view bytes = bytes_between(text, ts_node_start_byte(node), ts_node_end_byte(node));
  return text::is_valid_utf8(bytes) ? bytes : std::string_view();
}

std::string field_text(TSNode node, std::string_view field, std::string_view text) {
  const std::optional<TSNode> child = field_child(node, field);
  if (!child) return std::string(node_text(node, text));
  // The header ends where the run of comments directly in front of the field's
  // child begins, if there is one.
  uint32_t end = ts_node_start_byte(*child);
  std::optional<uint32_t> comments_start;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const TSNode current = ts_tree_cursor_current_node(&cursor);
      if (ts_node_eq(current, *child)) {
        if (comments_start) end = *comments_start;
        break;
      }
      if (!is_extra_comment(current)) {
        comments_start.reset();
      } else if (!comments_start) {
        comments_start = ts_node_start_byte(current);
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  const std::string_view header = bytes_between(text, ts_node_start_byte(node), end);
  if (!text::is_valid_utf8(header)) return {};
  return std::string(text::trim(header));
}

SourceSpan node_span(TSNode node) {
  const TSPoint start = ts_node_start_point(node);
  const TSPoint end = ts_node_end_point(node);
  return {ts_node_start_byte(node), ts_node_end_byte(node), start.row, start.column, end.row,
          end.column};
}

std::optional<std::string> leading_doc_comment(TSNode node, std::string_view text) {
  std::vector<std::string_view> kept;
  for (TSNode sibling = ts_node_prev_sibling(node); !ts_node_is_null(sibling);
       sibling = ts_node_prev_sibling(sibling)) {
    std::string_view comment;
    const DocStep step = doc_step(sibling, text, comment);
    if (step == DocStep::Stop) break;
    if (step == DocStep::Keep) kept.push_back(comment);
  }
  return join_doc(kept);
}

ChildNodes::ChildNodes(TSNode parent) {
  if (ts_node_is_null(parent)) return;
  nodes_.reserve(ts_node_child_count(parent));
  TSTreeCursor cursor = ts_tree_cursor_new(parent);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      nodes_.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

std::optional<std::string> ChildNodes::leading_doc_comment(std::size_t index,
                                                           std::string_view text) const {
  std::vector<std::string_view> kept;
  for (std::size_t i = std::min(index, nodes_.size()); i-- > 0;) {
    std::string_view comment;
    const DocStep step = doc_step(nodes_[i], text, comment);
    if (step == DocStep::Stop) break;
    if (step == DocStep::Keep) kept.push_back(comment);
  }
  return join_doc(kept);
}

std::optional<std::string> Placed::doc(std::string_view text) const {
  std::vector<std::string_view> kept;
  for (const Placed* level = this; level != nullptr; level = level->outer) {
    for (std::size_t i = std::min(level->index, level->siblings.size()); i-- > 0;) {
      std::string_view comment;
      const DocStep step = doc_step(level->siblings[i], text, comment);
      if (step == DocStep::Stop) return join_doc(kept);
      if (step == DocStep::Keep) kept.push_back(comment);
    }
  }
  return join_doc(kept);
}

std::string without_semicolons(TSNode node, std::string_view text) {
  return std::string(text::trim(strip_trailing(node_text(node, text), ";")));
}

std::optional<TSNode> first_child_of_kind(TSNode node, std::string_view kind) {
  if (ts_node_is_null(node)) return std::nullopt;
  std::optional<TSNode> found;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (node_kind(child) == kind) {
        found = child;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

std::string_view first_line(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view strip_leading(std::string_view text, std::string_view affix) {
  if (affix.empty()) return text;
  while (text.starts_with(affix)) text.remove_prefix(affix.size());
  return text;
}

std::string_view strip_trailing(std::string_view text, std::string_view affix) {
  if (affix.empty()) return text;
  while (text.ends_with(affix)) text.remove_suffix(affix.size());
  return text;
}

bool is_upper_case_name(std::string_view name) {
  for (auto it = text::chars(name).begin(), end = text::chars(name).end(); it != end; ++it) {
    const char32_t c = *it;
    if (c < 0x80) {
      if (c != U'_' && !(c >= U'A' && c <= U'Z')) return false;
    } else if (!it.valid() || !text::is_uppercase(c)) {
      return false;
    }
  }
  return true;
}

SourceSymbol make_symbol(TSNode node, SymbolKind kind, std::string name, std::string signature,
                         std::optional<std::string> doc, std::optional<std::string> parent) {
  SourceSymbol symbol;
  symbol.name = std::move(name);
  symbol.signature = std::move(signature);
  symbol.doc = std::move(doc);
  symbol.parent = std::move(parent);
  symbol.kind = kind;
  symbol.set_span(node_span(node));
  return symbol;
}

SourceImport make_import(TSNode node, std::string path, std::optional<std::string> alias) {
  SourceImport import;
  import.path = std::move(path);
  import.alias = std::move(alias);
  import.set_span(node_span(node));
  return import;
}

ParsedFile walk_root_children(const TSTree* tree, std::string_view text, NodeWalker walker) {
  ParsedFile file;
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      walker(ts_tree_cursor_current_node(&cursor), text, file.symbols, file.imports, std::nullopt);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return file;
}

ParsedFile walk_root(const TSTree* tree, std::string_view text, NodeWalker walker) {
  ParsedFile file;
  walker(ts_tree_root_node(tree), text, file.symbols, file.imports, std::nullopt);
  return file;
}

}  // namespace qel::ast
