#include "qel/base/json_record.hpp"

namespace qel::json {

std::string expected_int_name(bool is_signed, int bits) {
  return (is_signed ? "i" : "u") + std::to_string(bits);
}

std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names) {
  std::string msg = "unknown variant `" + std::string(found) + "`, ";
  if (names.empty()) return msg + "there are no variants";
  msg += "expected ";
  if (names.size() == 1) return msg + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return msg + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  msg += "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) msg += ", ";
    msg += "`" + std::string(names[i]) + "`";
  }
  return msg;
}

bool read_variant_name(Reader& r, std::span<const std::string_view> names, size_t& index) {
  std::string s;
  if (!r.read_string(s, "variant identifier")) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return true;
    }
  }
  return r.fail(unknown_variant_message(s, names));
}

bool read_unit_enum(Reader& r, std::span<const std::string_view> names, size_t& index) {
  const int c = r.peek_ws();
  if (c == '"') return read_variant_name(r, names, index);
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    const bool ok = read_variant_name(r, names, index) && r.object_colon() && r.read_null();
    r.leave();
    if (!ok) return false;
    const int e = r.peek_ws();
    if (e == '}') {
      r.eat();
      return true;
    }
    return e < 0 ? r.fail("EOF while parsing an object") : r.fail("expected value");
  }
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  return r.fail_peek("expected value");
}

namespace detail {

bool find_tag(Reader& r, std::string_view tag_key, std::span<const std::string_view> names, size_t& index) {
  const size_t start = r.index();
  bool first = true;
  bool found = false;
  std::string key;
  for (;;) {
    const int more = r.next_key(first, key);
    if (r.failed()) return false;
    if (more == 0) break;
    if (key == tag_key) {
      if (found) return r.fail_unpositioned("duplicate field `" + std::string(tag_key) + "`");
      if (!r.object_colon() || !read_variant_name(r, names, index)) return false;
      found = true;
    } else if (!r.object_colon() || !r.skip_value()) {
      return false;
    }
  }
  // Left before the closing brace: the caller consumes it and places the error after it.
  if (!found) return r.fail_unpositioned("missing field `" + std::string(tag_key) + "`");
  r.set_index(start);
  return true;
}

}  // namespace detail
}  // namespace qel::json
