#pragma once
// What every language extractor shares: the tree helpers, the extractor
// descriptor with its vocabulary, and the two generic drivers.
//
// An extractor reads a syntax tree and never fails: an unnamed declaration is
// skipped, text that is not valid UTF-8 reads as empty, and texts are copied as
// they stand in the source. No walk here recurses, so deeply nested input cannot
// exhaust the stack; extractors keep to the same rule (loops over tree cursors or
// child lists, or a bounded depth).
#include <tree_sitter/api.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/ast/parsed_file.hpp"
#include "qel/ast/source_language.hpp"

namespace qel::ast {

// ---- Tree helpers ----------------------------------------------------------

// The node's kind name ("function_item"), or the empty text for a null node.
std::string_view node_kind(TSNode node);

// The child under `field`, or none.
std::optional<TSNode> field_child(TSNode node, std::string_view field);

// The node's source text, borrowed from `text`; empty when those bytes are not
// valid UTF-8 (a node boundary inside a multi-byte character).
std::string_view node_text(TSNode node, std::string_view text);

// The node's header: its text from its start up to the start of the child under
// `field`, trimmed of Unicode white space. Comments that stand between the header
// and that child (after a Python colon, before a Ruby or Lua body, after a Scala
// "=") are the body's, not the header's: the header ends before them. Without
// such a child, the node's whole text, untrimmed. Empty when the bytes are not
// valid UTF-8.
std::string field_text(TSNode node, std::string_view field, std::string_view text);

SourceSpan node_span(TSNode node);

// The doc comments directly in front of `node`: walking back over its previous
// siblings (anonymous ones included), skip "decorator" and "attribute_item" nodes
// and keep "comment", "line_comment", "block_comment" and "documentation_comment"
// (the Dart grammar's "///" comments) nodes whose text begins with "///", "/**" or
// "## "; any other sibling, or a comment without one of those markers (or shorter
// than 3 bytes), ends the walk. The kept comments are joined in
// source order with line feeds; none when nothing was kept.
//
// This form finds each previous sibling through the parent, which costs time in
// the number of earlier siblings; over a long list of siblings use ChildNodes.
std::optional<std::string> leading_doc_comment(TSNode node, std::string_view text);

// All children of a node, named and anonymous, in source order, gathered once
// with a tree cursor. Walking them and looking back from one of them for its doc
// comment then costs time in the length of the list, not its square.
class ChildNodes {
 public:
  explicit ChildNodes(TSNode parent);

  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  TSNode operator[](std::size_t i) const { return nodes_[i]; }
  auto begin() const { return nodes_.begin(); }
  auto end() const { return nodes_.end(); }

  // leading_doc_comment of the child at `index`, from this list.
  std::optional<std::string> leading_doc_comment(std::size_t index, std::string_view text) const;

 private:
  std::vector<TSNode> nodes_;
};

// A node among its siblings, so that looking back from it (its doc comments, the
// decorator above it) costs no more than its sibling list.
//
// `outer`, when set, places the node that holds `siblings`; the doc-comment walk
// goes on there once it has passed the first sibling without meeting anything
// that ends it. Grammars put some comments one level up from the declaration
// they document: a comment above a Python decorator lies in front of the
// decorated definition, and a comment above a class's first member lies in
// front of the class body (the body node starts at that member).
struct Placed {
  const ChildNodes& siblings;
  std::size_t index;
  const Placed* outer = nullptr;

  TSNode node() const { return siblings[index]; }
  std::optional<std::string> doc(std::string_view text) const;
};

// The two lists a walker appends to.
struct Lists {
  std::vector<SourceSymbol>& symbols;
  std::vector<SourceImport>& imports;
};

// The node's whole text without its trailing semicolons, trimmed.
std::string without_semicolons(TSNode node, std::string_view text);

// The first direct child of `node`, named or anonymous, whose kind is `kind`.
std::optional<TSNode> first_child_of_kind(TSNode node, std::string_view kind);

// True when every character is "_" or an upper-case letter: A to Z, or a non-ASCII
// character with the Unicode Uppercase property. True for the empty text; an
// invalid UTF-8 sequence disqualifies.
bool is_upper_case_name(std::string_view name);

// ---- Text rules -------------------------------------------------------------

// The text up to its first line feed, without the line feed and without a
// carriage return just before it; the whole text when it has no line feed.
std::string_view first_line(std::string_view text);

// `text` without every leading (trailing) occurrence of `affix`: removed again and
// again while the text still begins (ends) with it. An empty affix removes nothing.
std::string_view strip_leading(std::string_view text, std::string_view affix);
std::string_view strip_trailing(std::string_view text, std::string_view affix);

// ---- Nesting bound -----------------------------------------------------------

// How many scopes deep (namespaces, types, modules, templates, pass-through
// wrapper nodes) the extractors that enter nested declarations recurse; what lies
// deeper is not reported. Real code stays far below it; the bound keeps both the
// walk's recursion and the nesting of the records (whose copies, comparisons and
// destruction recurse) far from the stack's limit on any input.
inline constexpr int kMaxScopeDepth = 128;

// ---- Record helpers --------------------------------------------------------

// A symbol with the span of `node` and no children.
SourceSymbol make_symbol(TSNode node, SymbolKind kind, std::string name, std::string signature,
                         std::optional<std::string> doc,
                         std::optional<std::string> parent = std::nullopt);

// An import with the span of `node`.
SourceImport make_import(TSNode node, std::string path,
                         std::optional<std::string> alias = std::nullopt);

// ---- Extractor descriptor --------------------------------------------------

// One language's extractor and the grammar vocabulary it relies on. Every node
// kind an extractor compares against and every field name it looks up is listed
// in `kinds` and `fields`; a test checks each one against the linked grammar, so a
// grammar update cannot silently turn an extractor into one that finds nothing.
struct Extractor {
  SourceLanguage language;
  ParsedFile (*extract)(const TSTree* tree, std::string_view text);
  std::span<const std::string_view> kinds;   // named node kinds (anonymous ones allowed)
  std::span<const std::string_view> fields;  // field names
  // Whether `extract` would find at least one symbol, answered without building
  // any record: it stops at the first declaration. Null where a language has no
  // such shortcut; `extract` then answers.
  bool (*declares)(const TSTree* tree, std::string_view text) = nullptr;
};

// Whether `visit` holds for some child of `parent` (named or anonymous), in
// source order; stops at the first that does.
template <class Visit>
bool any_child(TSNode parent, Visit&& visit) {
  if (ts_node_is_null(parent)) return false;
  bool found = false;
  TSTreeCursor cursor = ts_tree_cursor_new(parent);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      found = visit(ts_tree_cursor_current_node(&cursor));
    } while (!found && ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// Whether `node` has a child under `field`.
bool has_field(TSNode node, std::string_view field);

// Compile-time check that a kind or field literal is part of an extractor's
// declared vocabulary. Each language wraps it for its own tables:
//   constexpr std::string_view kKinds[] = {"function_item", ...};
//   consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
// so `kind("function_itme")` or an undeclared kind does not compile.
consteval std::string_view declared(std::span<const std::string_view> vocabulary,
                                    std::string_view name) {
  for (std::string_view entry : vocabulary) {
    if (entry == name) return name;
  }
  throw "name missing from the extractor's vocabulary table";
}

// Two vocabulary tables joined into one, for extractors that share a core.
template <std::size_t N, std::size_t M>
consteval std::array<std::string_view, N + M> join_vocabulary(const std::string_view (&a)[N],
                                                              const std::string_view (&b)[M]) {
  std::array<std::string_view, N + M> all{};
  for (std::size_t i = 0; i < N; ++i) all[i] = a[i];
  for (std::size_t i = 0; i < M; ++i) all[N + i] = b[i];
  return all;
}

// ---- Drivers ----------------------------------------------------------------

// The shape of a node walker: it looks at one node (and, at its own choice, below
// it) and appends what it finds. `parent` names the enclosing container, if any.
using NodeWalker = void (*)(TSNode node, std::string_view text, std::vector<SourceSymbol>& symbols,
                            std::vector<SourceImport>& imports,
                            std::optional<std::string_view> parent);

// Calls `walker` on every child of the tree's root, named and anonymous, in
// source order, with no parent name; returns the two lists (language unset).
ParsedFile walk_root_children(const TSTree* tree, std::string_view text, NodeWalker walker);

// Runs a root-node walker: one call on the tree's root node with two empty lists
// and no parent name.
ParsedFile walk_root(const TSTree* tree, std::string_view text, NodeWalker walker);

}  // namespace qel::ast
