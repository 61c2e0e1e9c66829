// The strict JSON reader. Error texts and positions are part of the system's
// messages: a position is the 1-based line and the count of bytes since the
// line's start, taken either at the reader's index or one byte further (the
// byte that was looked at but not consumed).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/pow10_table.hpp"
#include "json/pow10_u64.hpp"
#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"

namespace qel::json {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at s[i] (a byte >= 0x80), or 0 if invalid.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// A string as it is shown inside messages: quoted, with the escapes a reader
// of the message expects (\n, \t, \", \\, \u{1b}).
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// For a number std::from_chars found out of range: true with d = +-0 when its
// magnitude is tiny, false when it is huge. The first significant digit's
// place against the exponent decides.
bool underflows(const char* b, const char* e, bool negative, double& d) {
  long magnitude = 0;
  // Digits before the point (after leading zeros) count up; zeros after the point down.
  {
    const char* q = b + (negative ? 1 : 0);
    const char* dot = q;
    while (dot < e && *dot != '.' && *dot != 'e' && *dot != 'E') ++dot;
    const char* nz = q;
    while (nz < e && (*nz == '0' || *nz == '.')) ++nz;
    if (nz < dot) {
      magnitude = dot - nz;
    } else {
      magnitude = -(nz - dot - 1);
    }
  }
  long exp = 0;
  for (const char* q = b; q < e; ++q) {
    if (*q == 'e' || *q == 'E') {
      long sign = 1;
      ++q;
      if (*q == '-' || *q == '+') sign = (*q++ == '-') ? -1 : 1;
      for (; q < e && exp < 100000; ++q) exp = exp * 10 + (*q - '0');
      exp *= sign;
      break;
    }
  }
  if (magnitude + exp > 0) return false;
  d = negative ? -0.0 : 0.0;
  return true;
}

}  // namespace

std::pair<size_t, size_t> Reader::position_of(size_t index) const {
  size_t line = 1, column = 0;
  const size_t end = std::min(index, s_.size());
  for (size_t k = 0; k < end; ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

bool Reader::fail(std::string msg) {
  if (failed_) return false;
  failed_ = true;
  err_.message = std::move(msg);
  if (positions_) std::tie(err_.line, err_.column) = position_of(i_);
  return false;
}

bool Reader::fail_peek(std::string msg) {
  if (failed_) return false;
  failed_ = true;
  err_.message = std::move(msg);
  if (positions_) std::tie(err_.line, err_.column) = position_of(std::min(i_ + 1, s_.size()));
  return false;
}

bool Reader::fail_unpositioned(std::string msg) {
  if (failed_) return false;
  failed_ = true;
  unpositioned_ = true;
  err_.message = std::move(msg);
  return false;
}

void Reader::fix_position() {
  if (failed_ && unpositioned_) {
    unpositioned_ = false;
    if (positions_) std::tie(err_.line, err_.column) = position_of(i_);
  }
}

int Reader::peek_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[i_++] != expected) return fail("expected ident");
  }
  return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
  auto hex4 = [&](uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      const int h = hex_value(s_[i_++]);
      if (h < 0) return fail("invalid escape");
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return true;
  };
  uint32_t n1;
  if (!hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return true;
  }
  if (i_ >= s_.size()) return fail("EOF while parsing a string");
  if (s_[i_] != '\\') return fail("unexpected end of hex escape");
  ++i_;
  if (i_ >= s_.size()) return fail("EOF while parsing a string");
  if (s_[i_] != 'u') return fail("unexpected end of hex escape");
  ++i_;
  uint32_t n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
  append_utf8(out, 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00));
  return true;
}

bool Reader::parse_string_body(std::string& out) {
  out.clear();
  size_t start = i_;
  for (;;) {
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence(s_, i_);
      if (n == 0) {
        ++i_;
        return fail("invalid unicode code point");
      }
      i_ += n;
      continue;
    }
    out.append(s_.data() + start, i_ - start);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) {
      ++i_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Backslash escape.
    ++i_;
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    const char e = s_[i_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        if (!parse_unicode_escape(out)) return false;
        break;
      default: return fail("invalid escape");
    }
    start = i_;
  }
}

bool Reader::parse_number(Number& out) {
  const size_t begin = i_;
  const bool negative = s_[i_] == '-';
  if (negative) ++i_;
  if (i_ >= s_.size()) return fail("EOF while parsing a value");
  const char first = s_[i_++];
  auto is_digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    if (is_digit(i_)) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (is_digit(i_)) {
      const uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
      if (!overflow && (significand > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      ++i_;
    }
  } else {
    return fail("invalid number");
  }
  bool is_float = overflow;
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (!is_digit(i_)) return i_ < s_.size() ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
    while (is_digit(i_)) ++i_;
    is_float = true;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    if (!is_digit(i_)) {
      ++i_;
      return fail("invalid number");
    }
    while (is_digit(i_)) ++i_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::UInt;
      out.u = significand;
      return true;
    }
    if (significand != 0 && significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
      out.kind = Number::Int;
      out.i = static_cast<int64_t>(0 - significand);
      return true;
    }
    // "-0" and negatives below the signed range read as floats.
  }
  const char* b = s_.data() + begin;
  const char* e = s_.data() + i_;
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (!underflows(b, e, negative, d)) return fail("number out of range");
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return fail("number out of range");
  }
  out.kind = Number::Float;
  out.f = d;
  return true;
}

std::string Reader::describe_unexpected_number(const Number& n) const {
  if (hide_values_) return n.kind == Number::Float ? "floating point" : "integer";
  switch (n.kind) {
    case Number::UInt: return "integer `" + std::to_string(n.u) + "`";
    case Number::Int: return "integer `" + std::to_string(n.i) + "`";
    case Number::Float: {
      std::string s = "floating point `";
      write_f64(s, n.f);
      return s + "`";
    }
  }
  return {};
}

bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek_ws();
  switch (c) {
    case -1: return fail_peek("EOF while parsing a value");
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++i_;
      std::string s;
      if (!parse_string_body(s)) return false;
      found = hide_values_ ? "string" : "string " + debug_quote(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe_unexpected_number(n);
        break;
      }
      return fail_peek("expected value");
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::read_null() {
  const int c = peek_ws();
  if (c == 'n') {
    ++i_;
    return parse_ident("ull");
  }
  return invalid_type("unit");
}

bool Reader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c == 't') {
    ++i_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++i_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type("a boolean");
}

bool Reader::read_number(Number& out, std::string_view expected) {
  const int c = peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
  return invalid_type(expected);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (peek_ws() == '"') {
    ++i_;
    return parse_string_body(out);
  }
  return invalid_type(expected);
}

bool Reader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail_peek("recursion limit exceeded");
  }
  return true;
}

int Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek("expected `,` or `]`");
    first = false;
  } else {
    return fail_peek("EOF while parsing a list");
  }
  if (c == ']') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return 1;
}

int Reader::next_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek("expected `,` or `}`");
    first = false;
  } else {
    return fail_peek("EOF while parsing an object");
  }
  if (c == '"') {
    ++i_;
    return parse_string_body(key) ? 1 : 0;
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool Reader::object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool Reader::end_array() {
  const int c = peek_ws();
  if (c == ']') {
    ++i_;
    return !failed_;
  }
  if (c == ',') {
    ++i_;
    return peek_ws() == ']' ? fail_peek("trailing comma") : fail_peek("trailing characters");
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

bool Reader::end_object() {
  const int c = peek_ws();
  if (c == '}') {
    ++i_;
    return !failed_;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

bool Reader::end() {
  if (failed_) return false;
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

bool Reader::read_value_slow(Value& out) {
  const int c = peek_ws();
  switch (c) {
    case -1: return fail_peek("EOF while parsing a value");
    case 'n':
      ++i_;
      out = Value();
      return parse_ident("ull");
    case 't':
      ++i_;
      out = Value(true);
      return parse_ident("rue");
    case 'f':
      ++i_;
      out = Value(false);
      return parse_ident("alse");
    case '"': {
      ++i_;
      std::string s;
      if (!parse_string_body(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++i_;
      Array a;
      bool first = true;
      bool ok = true;
      for (;;) {
        const int more = next_element(first);
        if (more <= 0) {
          ok = !failed_;
          break;
        }
        a.emplace_back();
        if (!read_value_slow(a.back())) {
          ok = false;
          break;
        }
      }
      leave();
      if (!ok || !end_array()) return false;
      out = Value(std::move(a));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++i_;
      Object::Members members;
      bool first = true;
      bool ok = true;
      std::string key;
      for (;;) {
        const int more = next_key(first, key);
        if (more <= 0) {
          ok = !failed_;
          break;
        }
        if (!object_colon()) {
          ok = false;
          break;
        }
        Value v;
        if (!read_value_slow(v)) {
          ok = false;
          break;
        }
        members.emplace_back(std::move(key), std::move(v));
      }
      leave();
      if (!ok || !end_object()) return false;
      out = Value(Object::from_unsorted(std::move(members)));
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
          case Number::UInt: out = Value(n.u); break;
          case Number::Int: out = Value(n.i); break;
          case Number::Float: out = Value(n.f); break;
        }
        return true;
      }
      return fail_peek("expected value");
  }
}

// Skipped values (under keys that name no field) are checked for syntax; they
// count against the nesting limit only while count_skipped is set. The walk
// keeps its own stack of open containers, so deep input cannot overflow the
// call stack.
bool Reader::skip_value() {
  std::vector<char> open;  // '[' or '{' for each container entered
  std::string scratch;
  // Levels taken from the nesting budget by this walk, given back on every exit.
  struct Budget {
    int& left;
    int taken = 0;
    ~Budget() { left += taken; }
  } budget{depth_left_};
  for (;;) {
    const int c = peek_ws();
    if (count_skipped_ && (c == '[' || c == '{')) {
      if (depth_left_ == 1) return fail_peek("recursion limit exceeded");
      --depth_left_;
      ++budget.taken;
    }
    switch (c) {
      case -1: return fail_peek("EOF while parsing a value");
      case 'n': ++i_; if (!parse_ident("ull")) return false; break;
      case 't': ++i_; if (!parse_ident("rue")) return false; break;
      case 'f': ++i_; if (!parse_ident("alse")) return false; break;
      case '"':
        ++i_;
        scratch.clear();
        if (!parse_string_body(scratch)) return false;
        break;
      case '[': {
        ++i_;
        bool first = true;
        const int more = next_element(first);
        if (failed_) return false;
        if (more == 1) {
          open.push_back('[');
          continue;
        }
        ++i_;  // the closing bracket of an empty array
        close_counted(budget.taken);
        break;
      }
      case '{': {
        ++i_;
        bool first = true;
        const int more = next_key(first, scratch);
        if (failed_) return false;
        if (more == 1) {
          if (!object_colon()) return false;
          open.push_back('{');
          continue;
        }
        ++i_;
        close_counted(budget.taken);
        break;
      }
      default: {
        if (c != '-' && (c < '0' || c > '9')) return fail_peek("expected value");
        Number n;
        if (!parse_number(n)) return false;
      }
    }
    // A value is complete: close every container that ends here.
    for (;;) {
      if (open.empty()) return true;
      bool first = false;
      if (open.back() == '[') {
        const int more = next_element(first);
        if (failed_) return false;
        if (more == 1) break;
      } else {
        const int more = next_key(first, scratch);
        if (failed_) return false;
        if (more == 1) {
          if (!object_colon()) return false;
          break;
        }
      }
      ++i_;
      open.pop_back();
      close_counted(budget.taken);
    }
  }
}

void Reader::close_counted(int& taken) {
  if (count_skipped_ && taken > 0) {
    ++depth_left_;
    --taken;
  }
}

// ---------------------------------------------------------------------------
// ValueParser: the fast path of reading a document value. It accepts exactly
// what the Reader accepts and builds the same value, but reports a failure
// only as `false`: the caller then reads the text again with the Reader, which
// places the error. Elements and members of open containers wait on shared
// stacks and move once into an exactly sized container when it closes; an
// object's members are sorted there (stable, so of a key given twice the last
// is kept).

namespace {

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

using detail::kPow10u;

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The value of eight ASCII digits (the first in the lowest byte): pairs, then
// quads, then the whole, by multiplications that keep the lanes apart.
inline uint32_t digits8_value(uint64_t v) {
  v -= 0x3030303030303030ull;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  return static_cast<uint32_t>(v);
}

// Reads the run of digits at p into m (m times ten per digit plus the digit;
// exact while m stays within 19 digits), eight bytes at a time; returns the
// run's end.
inline const char* read_digits(const char* p, const char* e, uint64_t& m) {
  while (e - p >= 8) {
    const uint64_t v = load8(p);
    // A byte's high nibble here is zero exactly when it is a digit.
    const uint64_t x = v ^ 0x3030303030303030ull;
    const uint64_t other = (x | ((x & 0x0F0F0F0F0F0F0F0Full) + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
    if (other == 0) {
      m = m * 100000000 + digits8_value(v);
      p += 8;
      continue;
    }
    const int n = __builtin_ctzll(other) >> 3;  // digits before the first other byte
    if (n > 0) {
      // The n digits moved up to the block's end, '0's in front.
      const int s = 8 * (8 - n);
      m = m * kPow10u[n] + digits8_value((v << s) | (0x3030303030303030ull >> (64 - s)));
    }
    return p + n;
  }
  for (; p < e && is_digit(*p); ++p) m = m * 10 + static_cast<uint64_t>(*p - '0');
  return p;
}

// The value of n <= 19 ASCII digits at p.
inline uint64_t digits_value(const char* p, size_t n) {
  uint64_t m = 0;
  for (; n >= 8; n -= 8, p += 8) m = m * 100000000 + digits8_value(load8(p));
  for (; n > 0; --n) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
  return m;
}

// The double nearest to m * 10^q (m > 0) in normal range, with 128 bits of
// 10^q (Eisel and Lemire's method): false when those bits cannot decide the
// rounding, or the result is subnormal, zero or beyond the largest double.
bool nearest_double(uint64_t m, int q, double& out) {
  using u128 = unsigned __int128;
  if (q < detail::kPow10Min || q > 308) return false;
  // The table holds 10^q scaled and rounded up by one unit; the method wants
  // it truncated, except for 10^-27 .. 10^-1, where it wants the table's value.
  uint64_t hi = detail::kPow10[q - detail::kPow10Min][0];
  uint64_t lo = detail::kPow10[q - detail::kPow10Min][1];
  if (q < -27 || q >= 0) {
    if (lo-- == 0) --hi;
  }
  const int lz = __builtin_clzll(m);
  m <<= lz;
  const u128 first = static_cast<u128>(m) * hi;
  uint64_t ph = static_cast<uint64_t>(first >> 64);
  uint64_t pl = static_cast<uint64_t>(first);
  if ((ph & 0x1FF) == 0x1FF) {
    // The bits below the rounding point are all ones: the low half of the
    // power may carry into them.
    const uint64_t carry = static_cast<uint64_t>((static_cast<u128>(m) * lo) >> 64);
    pl += carry;
    if (pl < carry) ++ph;
    if (pl == UINT64_MAX) return false;
  }
  const int upper = static_cast<int>(ph >> 63);
  const int shift = upper + 9;
  uint64_t mant = ph >> shift;
  int power2 = ((217706 * q) >> 16) + 63 + upper - lz + 1023;
  if (power2 <= 0) return false;
  // Exactly halfway between two doubles: to even.
  if (pl <= 1 && q >= -4 && q <= 23 && (mant & 3) == 1 && (mant << shift) == ph) mant &= ~uint64_t{1};
  mant += mant & 1;
  mant >>= 1;
  if (mant >= (uint64_t{2} << 52)) {
    mant = uint64_t{1} << 52;
    ++power2;
  }
  if (power2 >= 0x7FF) return false;
  const uint64_t bits = (mant & ~(uint64_t{1} << 52)) | (static_cast<uint64_t>(power2) << 52);
  std::memcpy(&out, &bits, sizeof out);
  return true;
}

// A member's place among the waiting members, with its key's sort prefix.
struct KeyRef {
  uint64_t prefix;
  uint32_t index;
};

// Objects of one shape come again and again (records of one kind, in one
// document or one after another): the key order of a recent object is
// remembered by its key prefixes. Only objects whose prefixes all differ are
// remembered, since then the prefixes alone decide the order.
struct ShapeCache {
  static constexpr size_t kMaxMembers = 24;
  struct Entry {
    size_t n = 0;
    uint64_t prefixes[kMaxMembers];
    uint8_t order[kMaxMembers];  // the members' places in key order
  };
  Entry entries[16];

  static size_t slot(const uint64_t* prefixes, size_t n) {
    uint64_t h = n;
    for (size_t i = 0; i < n; ++i) h = (h ^ prefixes[i]) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 60);
  }
};

// The waiting elements and members (with their key prefixes), kept per
// thread between documents so a stream of small documents allocates nothing
// here.
struct Scratch {
  std::vector<Value> elements;
  Object::Members members;
  std::vector<uint64_t> prefixes;  // one per member
  std::vector<KeyRef> order;
  ShapeCache shapes;
  bool busy = false;

  // Keeps at most a modest amount of memory after a large document.
  void trim() {
    if (elements.capacity() > 4096) std::vector<Value>().swap(elements);
    if (members.capacity() > 4096) Object::Members().swap(members);
    if (prefixes.capacity() > 4096) std::vector<uint64_t>().swap(prefixes);
    if (order.capacity() > 4096) std::vector<KeyRef>().swap(order);
  }
};

thread_local Scratch t_scratch;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A key's first eight bytes (zeros after its end) as a big-endian integer:
// keys whose prefixes differ are in the order of their prefixes, so most
// comparisons are one integer comparison.
//
// From the key's n bytes at p, with eight bytes readable there.
inline uint64_t key_prefix(const char* p, size_t n) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if (n < 8) w &= ~(~uint64_t{0} << (8 * n));
  return __builtin_bswap64(w);
}

// From the key itself.
inline uint64_t key_prefix(const std::string& s) {
  uint64_t w = 0;
  if (s.capacity() >= 8) {
    // The buffer holds eight bytes (a std::string's inline buffer has 16).
    std::memcpy(&w, s.data(), 8);
    if (s.size() < 8) w &= ~(~uint64_t{0} << (8 * s.size()));
  } else {
    for (size_t i = 0; i < s.size(); ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  }
  return __builtin_bswap64(w);
}

// Ascending byte order of keys, given their prefixes.
inline bool key_less(uint64_t pa, const std::string& a, uint64_t pb, const std::string& b) {
  if (pa != pb) return pa < pb;
  return std::string_view(a) < std::string_view(b);
}

}  // namespace

class ValueParser {
 public:
  ValueParser(std::string_view text, size_t index, int depth_left)
      : text_(text), p_(text.data() + index), e_(text.data() + text.size()), depth_left_(depth_left) {}

  // One value into `out`; false on any fault (out is then unchanged).
  bool parse(Value& out) {
    std::optional<Scratch> own;  // not expected: a parse inside a parse
    Scratch* sc = t_scratch.busy ? &own.emplace() : &t_scratch;
    struct Hold {
      Scratch* sc;
      size_t e0, m0;
      explicit Hold(Scratch* s) : sc(s), e0(s->elements.size()), m0(s->members.size()) { sc->busy = true; }
      ~Hold() {
        sc->elements.erase(sc->elements.begin() + static_cast<ptrdiff_t>(e0), sc->elements.end());
        sc->members.erase(sc->members.begin() + static_cast<ptrdiff_t>(m0), sc->members.end());
        sc->prefixes.resize(m0);
        sc->busy = false;
        sc->trim();
      }
    } hold(sc);
    els_ = &sc->elements;
    mem_ = &sc->members;
    pre_ = &sc->prefixes;
    order_ = &sc->order;
    shapes_ = &sc->shapes;
    Value v;
    if (!parse_container_or_scalar(v)) return false;
    out = std::move(v);
    return true;
  }

  size_t index() const { return static_cast<size_t>(p_ - text_.data()); }

  // Only white space remains.
  bool at_end() {
    skip_ws();
    return p_ == e_;
  }

 private:
  void skip_ws() {
    // Compact text has none: one comparison decides.
    if (p_ < e_ && static_cast<unsigned char>(*p_) > ' ') [[likely]] return;
    while (p_ < e_ && is_ws(*p_)) ++p_;
  }

  bool parse_container_or_scalar(Value& out) {
    skip_ws();
    if (p_ == e_) return false;
    if (*p_ == '[') return parse_array(out);
    if (*p_ == '{') return parse_object(out);
    return parse_scalar(out);
  }

  // An element or member value into the slot at stacks[index]: scalars are
  // written in place; containers are built first, since building them may
  // move the stack.
  template <class Get>
  bool parse_slot(Get slot) {
    skip_ws();
    if (p_ == e_) return false;
    if (*p_ == '[' || *p_ == '{') {
      Value built;
      if (!(*p_ == '[' ? parse_array(built) : parse_object(built))) return false;
      slot() = std::move(built);
      return true;
    }
    return parse_scalar(slot());
  }

  bool parse_scalar(Value& out) {
    switch (*p_) {
      case '"': {
        ++p_;
        new (&out) Value(std::string());
        return parse_string(*out.get_string());
      }
      case 'n':
        if (e_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
          p_ += 4;
          return true;
        }
        return false;
      case 't':
        if (e_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
          p_ += 4;
          new (&out) Value(true);
          return true;
        }
        return false;
      case 'f':
        if (e_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
          p_ += 5;
          new (&out) Value(false);
          return true;
        }
        return false;
      default: return parse_number(out);
    }
  }

  bool parse_array(Value& out) {
    ++p_;
    if (--depth_left_ == 0) return false;
    skip_ws();
    if (p_ < e_ && *p_ == ']') {
      ++p_;
      ++depth_left_;
      new (&out) Value(Array{});
      return true;
    }
    std::vector<Value>& els = *els_;
    const size_t base = els.size();
    for (;;) {
      const size_t k = els.size();
      els.emplace_back();
      skip_ws();
      if (p_ < e_ && (*p_ == '-' || is_digit(*p_))) {
        // Arrays of numbers are common: straight to the number.
        if (!parse_number(els[k])) return false;
      } else if (!parse_slot([&]() -> Value& { return els[k]; })) {
        return false;
      }
      skip_ws();
      if (p_ == e_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      break;
    }
    const auto first = els.begin() + static_cast<ptrdiff_t>(base);
    new (&out) Value(Array(std::make_move_iterator(first), std::make_move_iterator(els.end())));
    els.erase(first, els.end());
    ++depth_left_;
    return true;
  }

  bool parse_object(Value& out) {
    ++p_;
    if (--depth_left_ == 0) return false;
    skip_ws();
    if (p_ < e_ && *p_ == '}') {
      ++p_;
      ++depth_left_;
      new (&out) Value(Object{});
      return true;
    }
    Object::Members& mem = *mem_;
    const size_t base = mem.size();
    std::vector<uint64_t>& pre = *pre_;
    bool sorted = true;
    for (;;) {
      skip_ws();
      if (p_ == e_ || *p_ != '"') return false;
      const char* key_text = ++p_;
      const size_t k = mem.size();
      mem.emplace_back();
      if (!parse_string(mem[k].first)) return false;
      const std::string& key = mem[k].first;
      // From the text when the key has no escapes (the text is then as long
      // as the key): the key's own bytes were only just written.
      const uint64_t prefix = key.size() == static_cast<size_t>(p_ - key_text - 1) && e_ - key_text >= 8
                                  ? key_prefix(key_text, key.size())
                                  : key_prefix(key);
      pre.push_back(prefix);
      if (k > base && sorted && !key_less(pre[k - 1], mem[k - 1].first, prefix, key)) sorted = false;
      skip_ws();
      if (p_ == e_ || *p_ != ':') return false;
      ++p_;
      if (!parse_slot([&]() -> Value& { return mem[k].second; })) return false;
      skip_ws();
      if (p_ == e_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    const auto first = mem.begin() + static_cast<ptrdiff_t>(base);
    if (sorted) {
      new (&out) Value(Object(Object::Members(std::make_move_iterator(first), std::make_move_iterator(mem.end()))));
    } else {
      new (&out) Value(Object(sorted_members(base)));
    }
    mem.erase(first, mem.end());
    pre.resize(base);
    ++depth_left_;
    return true;
  }

  // The members from `base` up in key order, each key once (its last value).
  Object::Members sorted_members(size_t base) {
    Object::Members& mem = *mem_;
    const size_t n = mem.size() - base;
    const uint64_t* pre = pre_->data() + base;
    if (n <= ShapeCache::kMaxMembers) {
      ShapeCache::Entry& e = shapes_->entries[ShapeCache::slot(pre, n)];
      if (e.n != n || std::memcmp(e.prefixes, pre, n * sizeof *pre) != 0) {
        // Insertion sort; stable, so of a key given twice the last stays last.
        uint8_t idx[ShapeCache::kMaxMembers];
        bool distinct = true;
        for (size_t i = 0; i < n; ++i) {
          const uint8_t x = static_cast<uint8_t>(i);
          size_t j = i;
          for (; j > 0 && key_less(pre[x], mem[base + x].first, pre[idx[j - 1]], mem[base + idx[j - 1]].first); --j) {
            idx[j] = idx[j - 1];
          }
          idx[j] = x;
        }
        for (size_t i = 0; i + 1 < n; ++i) distinct &= pre[idx[i]] != pre[idx[i + 1]];
        if (!distinct) {
          // Keys may repeat: only the last of each stays.
          size_t unique = n;
          auto same = [&](size_t i) { return mem[base + idx[i]].first == mem[base + idx[i + 1]].first; };
          for (size_t i = 0; i + 1 < n; ++i) unique -= same(i);
          Object::Members out;
          out.reserve(unique);
          for (size_t i = 0; i < n; ++i) {
            if (i + 1 < n && same(i)) continue;
            out.push_back(std::move(mem[base + idx[i]]));
          }
          return out;
        }
        e.n = n;
        std::memcpy(e.prefixes, pre, n * sizeof *pre);
        std::memcpy(e.order, idx, n);
      }
      Object::Members out;
      out.reserve(n);
      for (size_t i = 0; i < n; ++i) out.push_back(std::move(mem[base + e.order[i]]));
      return out;
    }
    std::vector<KeyRef>& order = *order_;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = {pre[i], static_cast<uint32_t>(base + i)};
    // Among equal keys by place, as a stable sort would leave them.
    std::sort(order.begin(), order.end(), [&](const KeyRef& a, const KeyRef& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = mem[a.index].first.compare(mem[b.index].first);
      return c != 0 ? c < 0 : a.index < b.index;
    });
    // Of a key given twice, only the last stays.
    auto same = [&](size_t i) {
      return order[i].prefix == order[i + 1].prefix && mem[order[i].index].first == mem[order[i + 1].index].first;
    };
    size_t unique = n;
    for (size_t i = 0; i + 1 < n; ++i) unique -= same(i);
    Object::Members out;
    out.reserve(unique);
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && same(i)) continue;
      out.push_back(std::move(mem[order[i].index]));
    }
    return out;
  }

  // After the opening quote, up to and past the closing one.
  bool parse_string(std::string& out) {
    const char* run = p_;
    bool escaped = false;  // out already holds the text before `run`
    for (;;) {
#if defined(__SSE2__)
      while (e_ - p_ >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
        const __m128i quo = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
        const __m128i bsl = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
        // The sign bits flag bytes of 0x80 and above.
        const int mask = _mm_movemask_epi8(_mm_or_si128(ctl, _mm_or_si128(quo, bsl))) | _mm_movemask_epi8(x);
        if (mask) {
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
#endif
      while (p_ < e_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ == e_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c >= 0x80) {
        const size_t n = utf8_sequence(text_, index());
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c == '"') {
        if (escaped) {
          out.append(run, p_);
        } else {
          out.assign(run, p_);
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      // A backslash escape.
      if (escaped) {
        out.append(run, p_);
      } else {
        out.assign(run, p_);
        escaped = true;
      }
      ++p_;
      if (p_ == e_) return false;
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t n1;
          if (!hex4(n1)) return false;
          if (n1 >= 0xDC00 && n1 <= 0xDFFF) return false;
          if (n1 >= 0xD800 && n1 <= 0xDBFF) {
            if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            uint32_t n2;
            if (!hex4(n2) || n2 < 0xDC00 || n2 > 0xDFFF) return false;
            n1 = 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00);
          }
          append_utf8(out, n1);
          break;
        }
        default: return false;
      }
      run = p_;
    }
  }

  bool hex4(uint32_t& v) {
    if (e_ - p_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(*p_++);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return true;
  }

  bool parse_number(Value& out) {
    // A local cursor: the compiler keeps it in a register.
    const char* p = p_;
    const char* const e = e_;
    const char* begin = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == e) return false;
    const char* int_begin = p;
    uint64_t m = 0;  // every digit read, integer and fraction: exact up to 19 of them
    if (*p == '0') {
      ++p;
      if (p < e && is_digit(*p)) return false;
    } else if (is_digit(*p)) {
      p = read_digits(p, e, m);
    } else {
      return false;
    }
    const size_t n_int = static_cast<size_t>(p - int_begin);
    const char* frac_begin = p;
    size_t n_frac = 0;
    bool is_float = false;
    if (p < e && *p == '.') {
      ++p;
      if (p == e || !is_digit(*p)) return false;
      frac_begin = p;
      p = read_digits(p, e, m);
      n_frac = static_cast<size_t>(p - frac_begin);
      is_float = true;
    }
    int exp = 0;  // as written, capped far beyond any double's range
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg_exp = false;
      if (p < e && (*p == '+' || *p == '-')) neg_exp = *p++ == '-';
      if (p == e || !is_digit(*p)) return false;
      int x = 0;
      while (p < e && is_digit(*p)) {
        if (x < 100000) x = x * 10 + (*p - '0');
        ++p;
      }
      exp = neg_exp ? -x : x;
      is_float = true;
    }
    p_ = p;
    if (!is_float) {
      if (n_int > 19) [[unlikely]] {
        // Twenty digits may still fit; more never do. Those read as floats.
        const uint64_t head = digits_value(int_begin, 19);
        const uint64_t last = static_cast<uint64_t>(int_begin[19] - '0');
        if (n_int != 20 || head > (UINT64_MAX - last) / 10) return parse_float_slow(out, begin, negative);
        m = head * 10 + last;
      }
      if (!negative) {
        new (&out) Value(m);
        return true;
      }
      if (m != 0 && m <= static_cast<uint64_t>(INT64_MAX) + 1) {
        new (&out) Value(static_cast<int64_t>(0 - m));
        return true;
      }
      // "-0" and negatives below the signed range read as floats.
      return parse_float_slow(out, begin, negative);
    }
    if (n_int + n_frac > 19) [[unlikely]] {
      // Maybe still at most 19 significant digits, after the zeros of "0.000ddd".
      const char* frac_digits = frac_begin;
      const bool zero_int = n_int == 1 && *int_begin == '0';
      if (zero_int) {
        const char* frac_end = frac_begin + n_frac;
        while (frac_digits < frac_end && *frac_digits == '0') ++frac_digits;
      }
      const size_t n_tail = n_frac - static_cast<size_t>(frac_digits - frac_begin);
      const size_t n_lead = zero_int ? 0 : n_int;
      if (n_lead + n_tail > 19) return parse_float_slow(out, begin, negative);
      m = digits_value(int_begin, n_lead) * kPow10u[n_tail] + digits_value(frac_digits, n_tail);
    }
    const int exp10 = exp - static_cast<int>(n_frac);
    double d;
    if (m == 0) {
      d = 0;
    } else if (m <= (uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
      // Both factors are exact, so one correctly rounded step gives the nearest double.
      d = static_cast<double>(m);
      d = exp10 < 0 ? d / kExactPow10[-exp10] : d * kExactPow10[exp10];
    } else if (!nearest_double(m, exp10, d)) [[unlikely]] {
      return parse_float_slow(out, begin, negative);
    }
    new (&out) Value(negative ? -d : d);
    return true;
  }

  // The number from `begin` to the cursor by the standard library's reader:
  // more than 19 significant digits, results near the ends of the double
  // range, and the rare cases nearest_double cannot decide.
  bool parse_float_slow(Value& out, const char* begin, bool negative) {
    double d;
    auto r = std::from_chars(begin, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (!underflows(begin, p_, negative, d)) return false;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      return false;
    }
    new (&out) Value(d);
    return true;
  }

  std::string_view text_;
  const char* p_;
  const char* e_;
  int depth_left_;
  std::vector<Value>* els_ = nullptr;
  Object::Members* mem_ = nullptr;
  std::vector<uint64_t>* pre_ = nullptr;
  std::vector<KeyRef>* order_ = nullptr;
  ShapeCache* shapes_ = nullptr;
};

bool Reader::read_value(Value& out) {
  if (!failed_) {
    ValueParser fast(s_, i_, depth_left_);
    if (fast.parse(out)) {
      i_ = fast.index();
      return true;
    }
  }
  return read_value_slow(out);
}

std::expected<Value, Error> parse(std::string_view text) {
  {
    ValueParser fast(text, 0, kMaxDepth);
    Value v;
    if (fast.parse(v) && fast.at_end()) return v;
  }
  Reader r(text);
  Value v;
  if (!r.read_value_slow(v) || !r.end()) return std::unexpected(r.error());
  return v;
}

}  // namespace qel::json
