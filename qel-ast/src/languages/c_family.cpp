#include "languages/c_family.hpp"

#include <algorithm>
#include <vector>

namespace qel::ast::c_family {

namespace {

consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

bool is_one_of(std::string_view kind, std::span<const std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::optional<TSNode> inner_declarator(TSNode node, std::span<const std::string_view> unfielded) {
  if (std::optional<TSNode> inner = field_child(node, field("declarator"))) return inner;
  if (is_one_of(node_kind(node), unfielded) && ts_node_named_child_count(node) > 0) {
    return ts_node_named_child(node, 0);
  }
  return std::nullopt;
}

std::optional<std::string> name_field_text(TSNode node, std::string_view text) {
  const std::optional<TSNode> name = field_child(node, field("name"));
  if (!name) return std::nullopt;
  return std::string(node_text(*name, text));
}

}  // namespace

std::optional<std::string> declarator_name(TSNode node, std::string_view text,
                                           const DeclaratorKinds& kinds) {
  // Down the "declarator" chain to the node that answers by itself...
  std::vector<TSNode> outer;
  std::optional<std::string> name;
  for (;;) {
    if (is_one_of(node_kind(node), kinds.own_name)) {
      name = std::string(node_text(node, text));
      break;
    }
    const std::optional<TSNode> inner = inner_declarator(node, kinds.unfielded);
    if (!inner) {
      name = name_field_text(node, text);
      break;
    }
    outer.push_back(node);
    node = *inner;
  }
  // ...then back up: an outer node only answers for itself when the inner answer
  // is none and its kind does not pass answers on.
  for (auto it = outer.rbegin(); it != outer.rend() && !name; ++it) {
    if (!is_one_of(node_kind(*it), kinds.pass_on)) name = name_field_text(*it, text);
  }
  return name;
}

std::string include_path(TSNode directive, std::string_view text) {
  const std::optional<TSNode> path = field_child(directive, field("path"));
  return std::string(node_text(path ? *path : directive, text));
}

}  // namespace qel::ast::c_family
