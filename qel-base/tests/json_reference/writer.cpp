// Writers of JSON text. The number layout and escaping are part of the
// system's output formats: golden tests pin them.
#include <charconv>
#include <cmath>
#include <cstring>

#include "json_ref.hpp"


namespace qel::json_ref {

namespace {

// Lays out shortest round-trip digits: `sci` is std::to_chars scientific text
// ("1.2345e+02"). Thresholds: integral values keep ".0" while the point falls
// within `max_int` digits; small values use "0.000ddd" while the point is no
// more than `min_frac` places left; scientific otherwise.
void layout(std::string& out, const char* sci, size_t len, int max_int, int min_frac) {
  const char* p = sci;
  const char* end = sci + len;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int e = 0;
  if (p < end) {
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, end, e);
  }
  const int k = e - (n - 1);  // value = digits * 10^k
  const int kk = n + k;       // position of the decimal point
  if (0 <= k && kk <= max_int) {
    out.append(digits, n);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_int) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, n - kk);
  } else if (min_frac < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void write_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  layout(out, buf, static_cast<size_t>(r.ptr - buf), 16, -5);
}

void write_f32(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  layout(out, buf, static_cast<size_t>(r.ptr - buf), 13, -6);
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(out, s);
  return out;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.first) out_.push_back(',');
  l.first = false;
  if (pretty_) newline_indent();
}

void Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({});
}

void Writer::key(std::string_view k) {
  Level& l = stack_.back();
  if (!l.first) out_.push_back(',');
  l.first = false;
  if (pretty_) newline_indent();
  write_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({});
}

void Writer::end_array() {
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(']');
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::Null: null(); return;
    case Type::Bool: boolean(*v.get_bool()); return;
    case Type::Int: i64(std::get<int64_t>(v.storage())); return;
    case Type::UInt: u64(std::get<uint64_t>(v.storage())); return;
    case Type::Float: f64(std::get<double>(v.storage())); return;
    case Type::String: string(*v.get_string()); return;
    case Type::Array:
      begin_array();
      for (const Value& x : *v.get_array()) value(x);
      end_array();
      return;
    case Type::Object:
      begin_object();
      for (const auto& [k, x] : *v.get_object()) {
        key(k);
        value(x);
      }
      end_object();
      return;
  }
}

void write(std::string& out, const Value& v) {
  Writer w(out);
  w.value(v);
}

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

std::string to_string_pretty(const Value& v) {
  std::string out;
  Writer w(out, true);
  w.value(v);
  return out;
}

}  // namespace qel::json_ref
