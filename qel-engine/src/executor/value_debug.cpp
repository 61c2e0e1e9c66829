#include "qel/engine/value_debug.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "qel/base/text.hpp"

namespace qel::engine {

namespace {

bool needs_hex_escape(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND)) return true;
  if (c == U' ') return false;
  switch (u_charType(u)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void write_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (char32_t c : text::chars(s)) {
    switch (c) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x80 && c >= 0x20 && c != 0x7f) {
          out += static_cast<char>(c);
        } else if (needs_hex_escape(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          text::append_utf8(out, c);
        }
    }
  }
  out += '"';
}

void write_debug(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      out += "Null";
      break;
    case json::Type::Bool:
      out += *v.get_bool() ? "Bool(true)" : "Bool(false)";
      break;
    case json::Type::Int:
    case json::Type::UInt:
    case json::Type::Float:
      out += "Number(";
      json::write(out, v);
      out += ')';
      break;
    case json::Type::String:
      out += "String(";
      write_debug_string(out, *v.get_string());
      out += ')';
      break;
    case json::Type::Array: {
      out += "Array [";
      bool first = true;
      for (const json::Value& e : *v.get_array()) {
        if (!first) out += ", ";
        first = false;
        write_debug(out, e);
      }
      out += ']';
      break;
    }
    case json::Type::Object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, member] : *v.get_object()) {
        if (!first) out += ", ";
        first = false;
        write_debug_string(out, key);
        out += ": ";
        write_debug(out, member);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string debug_notation(const json::Value& value) {
  std::string out;
  write_debug(out, value);
  return out;
}

}  // namespace qel::engine
