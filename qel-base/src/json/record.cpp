/*
 * Reads enum names and object tags from JSON through a shared Reader, and builds the error texts
 * for names, integer types and lengths that do not fit. A name is looked up in a caller-supplied
 * list and handed back as its position there. Failures are recorded on the Reader and reach the
 * caller as a false return, so steps are chained with && and stop at the first one. Two routines
 * scan an object ahead and then move the Reader's index back, so the same text is read twice.
 */
#include "qel/base/json_record.hpp"

namespace qel::json {

std::string expected_int_name(bool is_signed, int bits) {
  return (is_signed ? "i" : "u") + std::to_string(bits);
}

// The wording depends on the number of names: one gives "expected `a`", two give "expected `a` or
// `b`", and three give "expected one of `a`, `b`, `c`".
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

std::string unknown_field_message(std::string_view found, std::span<const std::string_view> names) {
  std::string msg = "unknown field `" + std::string(found) + "`, ";
  if (names.empty()) return msg + "there are no fields";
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

// Names match exactly, and the first match wins if the list has duplicates. When nothing matches,
// index is left as it was.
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

namespace {

// A document value's enum object: the key count is checked first, then the
// name, then the unit payload.
bool read_unit_enum_map_value(Reader& r, std::span<const std::string_view> names, size_t& index) {
  if (!r.enter()) return false;
  r.eat();
  const size_t start = r.index();
  bool first = true;
  size_t keys = 0;
  std::string key;
  for (;;) {
    const int more = r.next_key(first, key);
    if (r.failed()) return false;
    if (more == 0) break;
    ++keys;
    if (!r.object_colon() || !r.skip_value()) return false;
  }
  // Both {} and an object with two keys stop here, before any name is looked up, so a wrong count
  // is reported even if a name is unknown too.
  if (keys != 1) {
    r.leave();
    r.end_object();
    return r.fail("invalid value: map, expected map with a single key");
  }
  // Back to just after the opening brace, so the single key can be read again, this time as a
  // variant name.
  r.set_index(start);
  const bool ok = read_variant_name(r, names, index) && r.object_colon() && r.read_null();
  r.leave();
  return ok && r.end_object();
}

}  // namespace

// Accepts "A" or {"A":null} for a variant A. Only value mode counts the keys first; otherwise the
// object is read in one pass.
bool read_unit_enum(Reader& r, std::span<const std::string_view> names, size_t& index) {
  const int c = r.peek_ws();
  if (c == '"') return read_variant_name(r, names, index);
  if (c == '{' && r.value_mode()) return read_unit_enum_map_value(r, names, index);
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    const bool ok = read_variant_name(r, names, index) && r.object_colon() && r.read_null();
    // Runs whether or not the payload was read, to pair with the enter above.
    r.leave();
    if (!ok) return false;
    const int e = r.peek_ws();
    if (e == '}') {
      r.eat();
      return true;
    }
    // A comma lands here too, so a second key is refused as "expected value".
    return e < 0 ? r.fail("EOF while parsing an object") : r.fail("expected value");
  }
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (r.value_mode()) return r.invalid_type("string or map");
  return r.fail_peek("expected value");
}

namespace detail {

// The unused count keeps the signature that reject_surplus takes as its callback.
std::string fewer_elements_in_array(size_t) { return "fewer elements in array"; }

std::string elements_in_sequence(size_t taken) {
  return taken == 1 ? "1 element in sequence" : std::to_string(taken) + " elements in sequence";
}

// Continues the caller's iteration through first, after taken elements were read. With taken 2 and
// three more present, the error says "invalid length 5", while the callback still receives 2.
bool reject_surplus(Reader& r, bool& first, size_t taken, std::string (*surplus_expected)(size_t)) {
  size_t surplus = 0;
  for (;;) {
    const int more = r.next_element(first);
    if (r.failed()) return false;
    if (more == 0) break;
    if (!r.skip_value()) return false;
    ++surplus;
  }
  if (surplus == 0) return true;
  return r.fail_unpositioned("invalid length " + std::to_string(taken + surplus) + ", expected " +
                             surplus_expected(taken));
}

// The tag may stand anywhere among the keys. The scan goes on after finding it, so a second one is
// caught as a duplicate.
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
  // Only success rewinds, letting the caller read the fields from the start; it will meet the tag
  // key again.
  r.set_index(start);
  return true;
}

}  // namespace detail
}  // namespace qel::json
