/*
 * Builds each text by appending to a local string. The list and optional forms pass their strings
 * through the same quoting, so a comma, bracket or quote inside a value stays apart from the
 * structure around it.
 */
#pragma once
// Texts in the quoted, escaped form that log fields use for values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::memgine {

inline std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

inline std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(v[i]);
  }
  return out + "]";
}

// An absent value gives bare None, while the text None gives Some("None").
inline std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quote(*v) + ")" : std::string("None");
}

}  // namespace qel::memgine
