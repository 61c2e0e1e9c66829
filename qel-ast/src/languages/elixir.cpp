// Elixir: declarations are ordinary calls (`def`, `defmodule`, `alias`, ...),
// recognised by their keyword. Module bodies are followed to any depth: the
// functions, macros and structs of a module are the children of its symbol, a
// nested module a child of the outer one. Outside modules, calls with another
// keyword and any other node are searched for declarations.
//
// The walk keeps its own stack instead of recursing, so the depth of the text
// costs heap, not call stack. Modules nest at most kMaxScopeDepth deep; a module
// deeper than that is not reported, and neither is anything inside it.
//
// The grammar has no field for a call's arguments; they are its "arguments" child.
#include <memory>
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"
#include "qel/base/text.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {
    "call", "arguments", "do_block", "body", "stab_clause", "do",
    "atom", "identifier", "alias",   "dot",
    // Relied on by the doc-comment walk.
    "comment",
};
constexpr std::string_view kFields[] = {"target"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

std::string_view trimmed_text(TSNode node, std::string_view text) {
  return text::trim(node_text(node, text));
}

std::string_view first_word(std::string_view s) {
  const std::vector<std::string_view> words = text::split_whitespace(s);
  return words.empty() ? std::string_view() : words.front();
}

std::optional<TSNode> arguments_of(TSNode call) {
  return first_child_of_kind(call, kind("arguments"));
}

bool is_def_keyword(std::string_view word) {
  return word == "def" || word == "defp" || word == "defmacro" || word == "defmacrop";
}

// The keyword of a call: its target, else a leading atom or identifier, else
// the first word of its text.
std::string_view elixir_keyword(TSNode call, std::string_view text) {
  if (const std::optional<TSNode> target = field_child(call, field("target"))) {
    const std::string_view keyword = trimmed_text(*target, text);
    if (!keyword.empty()) return keyword;
  }
  if (ts_node_child_count(call) > 0) {
    const TSNode first = ts_node_child(call, 0);
    const std::string_view k = node_kind(first);
    if (k == kind("atom") || k == kind("identifier")) {
      const std::string_view keyword = trimmed_text(first, text);
      if (!keyword.empty()) return keyword;
    }
  }
  return first_word(text::trim(node_text(call, text)));
}

std::optional<std::string> def_name_from_arguments(TSNode node, std::string_view text) {
  const std::optional<TSNode> arguments = arguments_of(node);
  if (!arguments) return std::nullopt;
  for (const TSNode child : ChildNodes(*arguments)) {
    const std::string_view k = node_kind(child);
    if (k == kind("identifier")) {
      const std::string_view name = trimmed_text(child, text);
      if (!name.empty()) return std::string(name);
    } else if (k == kind("call")) {
      if (const std::optional<TSNode> target = field_child(child, field("target"))) {
        const std::string_view name = trimmed_text(*target, text);
        if (!name.empty()) return std::string(name);
      }
      if (ts_node_child_count(child) > 0) {
        const std::string_view name = trimmed_text(ts_node_child(child, 0), text);
        if (!name.empty() && name != "(") return std::string(name);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> def_name_from_children(TSNode node, std::string_view text) {
  bool after_keyword = false;
  for (const TSNode child : ChildNodes(node)) {
    if (!after_keyword) {
      after_keyword = is_def_keyword(trimmed_text(child, text));
      continue;
    }
    const std::string_view k = node_kind(child);
    if (k != kind("call") && k != kind("identifier")) continue;
    if (const std::optional<TSNode> target = field_child(child, field("target"))) {
      return std::string(trimmed_text(*target, text));
    }
    const std::string_view whole = trimmed_text(child, text);
    const std::string_view name = text::trim(whole.substr(0, whole.find('(')));
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> def_name_from_text(std::string_view declaration) {
  std::string_view rest = text::trim(declaration);
  bool has_prefix = false;
  for (const std::string_view prefix : {"defmacrop ", "defmacro ", "defp ", "def "}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      has_prefix = true;
      break;
    }
  }
  if (!has_prefix) return std::nullopt;
  const std::size_t end = rest.find_first_of(" (,\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view name = text::trim(rest.substr(0, end));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> elixir_def_name(TSNode node, std::string_view text) {
  if (auto name = def_name_from_arguments(node, text)) return name;
  if (auto name = def_name_from_children(node, text)) return name;
  return def_name_from_text(node_text(node, text));
}

std::string elixir_module_name(TSNode node, std::string_view text) {
  if (const std::optional<TSNode> arguments = arguments_of(node)) {
    for (const TSNode child : ChildNodes(*arguments)) {
      const std::string_view k = node_kind(child);
      if (k != kind("dot") && k != kind("identifier") && k != kind("alias")) continue;
      const std::string_view name = trimmed_text(child, text);
      if (!name.empty() && name != "do") return std::string(name);
    }
  }
  bool after_keyword = false;
  for (const TSNode child : ChildNodes(node)) {
    const std::string_view child_text = trimmed_text(child, text);
    if (!after_keyword) {
      after_keyword = child_text == "defmodule";
      continue;
    }
    if (node_kind(child) == kind("do_block") || child_text.empty() || child_text == "do") continue;
    return std::string(first_word(child_text));
  }
  const std::string_view whole = node_text(node, text);
  if (whole.starts_with("defmodule ")) {
    const std::string_view rest = whole.substr(10);
    const std::size_t end = rest.find_first_of(" \n");
    if (end != std::string_view::npos) return std::string(text::trim(rest.substr(0, end)));
  }
  return "?";
}

// The module an alias, import, require or use call names.
std::string elixir_import_path(TSNode call, std::string_view text) {
  if (const std::optional<TSNode> arguments = arguments_of(call)) {
    for (const TSNode child : ChildNodes(*arguments)) {
      const std::string_view k = node_kind(child);
      if (k != kind("dot") && k != kind("atom") && k != kind("alias") && k != kind("identifier")) {
        continue;
      }
      const std::string_view path = trimmed_text(child, text);
      if (!path.empty()) return std::string(path);
    }
  }
  const std::string_view whole = text::trim(node_text(call, text));
  if (whole.size() < 4) return std::string(whole);
  for (const std::string_view prefix : {"use ", "import ", "alias ", "require "}) {
    if (!whole.starts_with(prefix)) continue;
    const std::string_view rest = whole.substr(prefix.size());
    return std::string(text::trim(rest.substr(0, rest.find_first_of(",\n"))));
  }
  return std::string(whole);
}

class ElixirWalk {
 public:
  explicit ElixirWalk(std::string_view text) : text_(text) {}

  ParsedFile run(TSNode root) {
    push_children(root, Step::Visit);
    while (!work_.empty()) {
      Work item = std::move(work_.back());
      work_.pop_back();
      switch (item.step) {
        case Step::Visit: visit(item); break;
        case Step::Call: call(item); break;
        case Step::Body: body(item.node()); break;
        case Step::CloseModule: close_module(); break;
      }
    }
    return std::move(file_);
  }

 private:
  enum class Step { Visit, Call, Body, CloseModule };

  // A node to handle, with the sibling list it came from (for its doc comment).
  struct Work {
    Step step;
    std::shared_ptr<const ChildNodes> siblings;
    std::size_t index = 0;
    TSNode node() const { return (*siblings)[index]; }
  };

  // Pushes a step for each child of `node` accepted by `wanted`, so that they
  // are taken in source order.
  template <class Wanted>
  void push_children(TSNode node, Step step, Wanted wanted) {
    auto children = std::make_shared<const ChildNodes>(node);
    for (std::size_t i = children->size(); i-- > 0;) {
      if (wanted((*children)[i])) work_.push_back({step, children, i});
    }
  }
  void push_children(TSNode node, Step step) {
    push_children(node, step, [](TSNode) { return true; });
  }

  std::vector<SourceSymbol>& symbols() { return modules_.empty() ? file_.symbols : modules_.back().children; }
  std::optional<std::string> parent() const {
    if (modules_.empty()) return std::nullopt;
    return modules_.back().name;
  }

  void visit(const Work& item) {
    if (node_kind(item.node()) == kind("call")) {
      call(item);
    } else {
      push_children(item.node(), Step::Visit);
    }
  }

  void call(const Work& item) {
    const TSNode node = item.node();
    const std::string_view keyword = elixir_keyword(node, text_);
    if (is_def_keyword(keyword)) {
      if (std::optional<std::string> name = elixir_def_name(node, text_)) {
        symbols().push_back(make_symbol(node, SymbolKind::Function, std::move(*name),
                                        std::string(first_line(node_text(node, text_))),
                                        item.siblings->leading_doc_comment(item.index, text_), parent()));
      }
    } else if (keyword == "defmodule") {
      open_module(item);
    } else if (keyword == "defstruct") {
      if (std::optional<std::string> module = parent()) {
        symbols().push_back(make_symbol(node, SymbolKind::Struct, *module,
                                        std::string(first_line(node_text(node, text_))),
                                        item.siblings->leading_doc_comment(item.index, text_), module));
      }
    } else if (keyword == "alias" || keyword == "import" || keyword == "require" || keyword == "use") {
      file_.imports.push_back(make_import(node, elixir_import_path(node, text_)));
    } else {
      push_children(node, Step::Visit, [](TSNode child) {
        const std::string_view k = node_kind(child);
        return k == kind("call") || k == kind("do_block") || k == kind("arguments");
      });
    }
  }

  // The module's symbol waits on the stack while its body is walked; imports in
  // the body go straight to the file, which keeps them in source order.
  void open_module(const Work& item) {
    if (modules_.size() >= static_cast<std::size_t>(kMaxScopeDepth)) return;
    const TSNode node = item.node();
    std::string name = elixir_module_name(node, text_);
    modules_.push_back(make_symbol(node, SymbolKind::Module, name,
                                   std::string(first_line(node_text(node, text_))),
                                   item.siblings->leading_doc_comment(item.index, text_)));
    work_.push_back({Step::CloseModule, nullptr, 0});
    body(node);  // its steps go above the close, so they are taken first
  }

  void close_module() {
    SourceSymbol module = std::move(modules_.back());
    modules_.pop_back();
    symbols().push_back(std::move(module));
  }

  void body(TSNode node) {
    auto children = std::make_shared<const ChildNodes>(node);
    for (std::size_t i = children->size(); i-- > 0;) {
      const TSNode child = (*children)[i];
      const std::string_view k = node_kind(child);
      if (k == kind("do") || k == kind("body") || k == kind("do_block") || k == kind("arguments") ||
          k == kind("stab_clause")) {
        work_.push_back({Step::Body, children, i});
      } else if (k == kind("call")) {
        work_.push_back({Step::Call, children, i});
      } else {
        push_children(child, Step::Body, [](TSNode grandchild) {
          const std::string_view g = node_kind(grandchild);
          return g == kind("call") || g == kind("do_block") || g == kind("body");
        });
      }
    }
  }

  std::string_view text_;
  ParsedFile file_;
  std::vector<Work> work_;
  std::vector<SourceSymbol> modules_;  // the open modules, innermost last
};

ParsedFile extract_elixir(const TSTree* tree, std::string_view text) {
  return ElixirWalk(text).run(ts_tree_root_node(tree));
}

}  // namespace

const Extractor elixir_extractor{SourceLanguage::Elixir, extract_elixir, kKinds, kFields};

}  // namespace qel::ast
