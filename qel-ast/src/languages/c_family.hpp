#pragma once
// What the C and C++ extractors share: the name a declarator declares and the
// path of an include directive. Both grammars name these nodes and fields alike.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "languages/mod.hpp"

namespace qel::ast::c_family {

inline constexpr std::string_view kFields[] = {"name", "declarator", "path"};

// The name `node` declares. A node of an `own_name` kind is named by its own
// text. Otherwise, with a child in field "declarator", the answer comes from that
// child: a `pass_on` kind gives the child's answer even when it is none, any
// other kind falls back to its own "name" field when the child gives none.
// Without such a child, the text of the "name" field, or none. Nodes of an
// `unfielded` kind (the grammars' parenthesized and reference declarators) hold
// the declarator inside them as their first named child, under no field; that
// child stands in for the "declarator" one. The chain of declarators is followed
// in a loop, so any depth of nesting is safe.
struct DeclaratorKinds {
  std::span<const std::string_view> own_name;
  std::span<const std::string_view> pass_on;
  std::span<const std::string_view> unfielded;
};
std::optional<std::string> declarator_name(TSNode node, std::string_view text,
                                           const DeclaratorKinds& kinds);

// The text of the directive's "path" child as written, quotes or angle brackets
// included; the directive's whole text without one.
std::string include_path(TSNode directive, std::string_view text);

}  // namespace qel::ast::c_family
