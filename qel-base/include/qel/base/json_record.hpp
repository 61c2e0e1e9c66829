#pragma once
// qel::json typed records: each record declares its fields once and gets its
// reader and writer from that declaration.
//
//   struct Precondition {
//     std::string key;
//     Operator op;
//     json::Value value;
//     std::optional<std::string> description;
//     static auto json_fields() {
//       return json::record<Precondition>("Precondition",
//           json::field("key", &Precondition::key),
//           json::field("operator", &Precondition::op),
//           json::field("value", &Precondition::value).or_default(),
//           json::field("description", &Precondition::description));
//     }
//   };
//   QEL_JSON_ENUM(Operator, "eq", "ne", ...)   // values 0..N-1 in order
//
//   auto p = json::from_str<Precondition>(text);  // std::expected<Precondition, json::Error>
//   std::string s = json::to_string(*p);          // declaration order
//
// Reading rules: keys match exactly and in any order; unknown keys are skipped
// with their values; a key given twice fails with "duplicate field `k`"; after
// the keys, the first absent required field (declaration order) fails with
// "missing field `k`"; absent fields with a default take it, absent optionals
// are empty. A record may also be an array of its fields in declaration order,
// trailing defaulted fields left off ("invalid length N, expected struct R with
// M elements" when a required one is missing). A unit enum value is a string,
// or an object whose only key is the name and whose value is null. A tagged
// variant finds its tag anywhere among the keys ("internally tagged enum R").
// Wrong JSON kinds fail with "invalid type: <found>, expected <what>"; integers
// out of range with "invalid value: ...". Texts and positions follow the
// conventions the rest of the system's readers use.
//
// Reading an in-memory Value (from_value) follows the rules of a document
// value rather than of text: surplus array elements of a record fail with
// "invalid length N, expected fewer elements in array" (text: "trailing
// characters"), and a unit enum in object form must have exactly one key
// ("invalid value: map, expected map with a single key"), other kinds failing
// with "invalid type: ..., expected string or map".
#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qel/base/json.hpp"

namespace qel::json {

// ---------------------------------------------------------------------------
// Reader: a cursor over JSON text. Methods return false after recording the
// error (the first error wins); callers return false up the chain.

// A number as read: exactly one of the three is meaningful.
struct Number {
  enum Kind : uint8_t { UInt, Int, Float } kind = UInt;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

class Reader {
 public:
  // positions=false reports errors without line and column (reading a value
  // that came from memory rather than from text).
  explicit Reader(std::string_view text, bool positions = true) : s_(text), positions_(positions) {}

  // True when reading a value from memory (no positions): the few rules that
  // differ between text and document values follow the document.
  bool value_mode() const { return !positions_; }

  const Error& error() const { return err_; }
  bool failed() const { return failed_; }
  size_t index() const { return i_; }
  void set_index(size_t i) { i_ = i; }

  // Skips white space and returns the next byte without consuming it, or -1 at the end.
  int peek_ws();
  void eat() { ++i_; }

  // Errors at the current index, or at the byte after it (the peeked byte).
  bool fail(std::string msg);
  bool fail_peek(std::string msg);
  // Error whose position is decided later by fix_position (record-level errors).
  bool fail_unpositioned(std::string msg);
  // Gives an error recorded without position the current position.
  void fix_position();

  // Reads "invalid type: <what was found>, expected <exp>": consumes a scalar to
  // describe it; arrays and objects are described without being consumed.
  bool invalid_type(std::string_view expected);

  // Primitive reads. Each skips leading white space.
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out, std::string_view expected);
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_value(Value& out);
  // The value reader that places every error exactly; read_value and parse run
  // a faster parser first and this one only when that fails.
  bool read_value_slow(Value& out);
  bool skip_value();
  // While set, skipped arrays and objects count against the nesting limit like
  // read ones (the body of a tagged variant is read whole before its fields).
  bool count_skipped() const { return count_skipped_; }
  void set_count_skipped(bool on) { count_skipped_ = on; }
  // While set, "invalid type" and "invalid value" name the kind of a string or
  // number they found but not its content (text that may hold secrets).
  void set_hide_values(bool on) { hide_values_ = on; }
  // After the single top-level value: only white space may follow.
  bool end();

  // Object and array walking. begin_* consumes the bracket (after peek_ws saw it)
  // and counts depth; next_* returns 1 for an element/key, 0 at the end (the
  // closing bracket is left for end_*), false (0 with failed()) on error.
  bool enter();  // depth check; call after peeking '[' or '{'
  void leave() { ++depth_left_; }
  int next_element(bool& first);
  int next_key(bool& first, std::string& key);
  bool object_colon();
  bool end_array();
  bool end_object();

  // Lower-level pieces used by the value parser.
  bool parse_string_body(std::string& out);  // after the opening quote
  bool parse_number(Number& out);
  std::string describe_unexpected_number(const Number& n) const;
  std::pair<size_t, size_t> position_of(size_t index) const;

 private:
  bool parse_ident(std::string_view rest);
  bool parse_unicode_escape(std::string& out);
  void close_counted(int& taken);

  std::string_view s_;
  size_t i_ = 0;
  int depth_left_ = kMaxDepth;
  bool positions_ = true;
  bool count_skipped_ = false;
  bool hide_values_ = false;
  bool failed_ = false;
  bool unpositioned_ = false;
  Error err_;
};

// ---------------------------------------------------------------------------
// Writer: compact or pretty output into a string.

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null() { before_value(); out_ += "null"; }
  void boolean(bool b) { before_value(); out_ += b ? "true" : "false"; }
  void i64(int64_t v);
  void u64(uint64_t v);
  void f64(double v) { before_value(); write_f64(out_, v); }
  void f32(float v) { before_value(); write_f32(out_, v); }
  void string(std::string_view s) { before_value(); write_string(out_, s); }
  void value(const Value& v);
  // Inserts already-written JSON text as one value.
  void raw(std::string_view json_text) { before_value(); out_ += json_text; }

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  std::string& out() { return out_; }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool first = true;
  };
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> stack_;
};

// ---------------------------------------------------------------------------
// Codec<T>: how one C++ type reads and writes. Specialise it for a custom type:
//   static bool read(Reader&, T&);             // false after recording the error
//   static void write(Writer&, const T&);
//   static constexpr bool optional = false;    // true: absent field / null -> empty
template <class T, class = void>
struct Codec;

template <class T>
concept HasCodec = requires { Codec<T>::read; };

// Text of what a reader expected, for messages.
std::string expected_int_name(bool is_signed, int bits);

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& v) { return r.read_value(v); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string name() {
    return expected_int_name(std::is_signed_v<I>, static_cast<int>(sizeof(I) * 8));
  }
  static bool read(Reader& r, I& v) {
    const std::string exp = name();
    Number n;
    if (!r.read_number(n, exp)) return false;
    if (n.kind == Number::Float) {
      return r.fail(std::string("invalid type: ") + r.describe_unexpected_number(n) + ", expected " + exp);
    }
    bool ok;
    if (n.kind == Number::UInt) {
      ok = n.u <= static_cast<uint64_t>(std::numeric_limits<I>::max());
      if (ok) v = static_cast<I>(n.u);
    } else {
      ok = std::is_signed_v<I> && n.i >= static_cast<int64_t>(std::numeric_limits<I>::min());
      if (ok) v = static_cast<I>(n.i);
    }
    if (!ok) {
      return r.fail(std::string("invalid value: ") + r.describe_unexpected_number(n) + ", expected " + exp);
    }
    return true;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& v) {
    Number n;
    if (!r.read_number(n, "f64")) return false;
    v = n.kind == Number::Float ? n.f : n.kind == Number::UInt ? static_cast<double>(n.u) : static_cast<double>(n.i);
    return true;
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<float> {
  static bool read(Reader& r, float& v) {
    Number n;
    if (!r.read_number(n, "f32")) return false;
    v = static_cast<float>(n.kind == Number::Float ? n.f
                           : n.kind == Number::UInt ? static_cast<double>(n.u)
                                                    : static_cast<double>(n.i));
    return true;
  }
  static void write(Writer& w, float v) { w.f32(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool optional = true;
  static bool read(Reader& r, std::optional<T>& v) {
    if (r.peek_ws() == 'n') {
      v.reset();
      return r.read_null();
    }
    T inner{};
    if (!Codec<T>::read(r, inner)) return false;
    v = std::move(inner);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& v) {
    v.clear();
    int c = r.peek_ws();
    if (c != '[') {
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.invalid_type("a sequence");
    }
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool ok = true;
    for (;;) {
      int more = r.next_element(first);
      if (more <= 0) {
        ok = !r.failed();
        break;
      }
      T item{};
      if (!Codec<T>::read(r, item)) {
        ok = false;
        break;
      }
      v.push_back(std::move(item));
    }
    r.leave();
    if (!ok) return false;
    return r.end_array();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<T>::write(w, x);
    w.end_array();
  }
};

namespace detail {
template <class M>
bool read_map(Reader& r, M& m) {
  m.clear();
  int c = r.peek_ws();
  if (c != '{') {
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    return r.invalid_type("a map");
  }
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  bool ok = true;
  std::string key;
  for (;;) {
    int more = r.next_key(first, key);
    if (more <= 0) {
      ok = !r.failed();
      break;
    }
    if (!r.object_colon()) {
      ok = false;
      break;
    }
    typename M::mapped_type item{};
    if (!Codec<typename M::mapped_type>::read(r, item)) {
      ok = false;
      break;
    }
    m.insert_or_assign(std::move(key), std::move(item));
  }
  r.leave();
  if (!ok) return false;
  return r.end_object();
}
template <class M>
void write_map(Writer& w, const M& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    Codec<typename M::mapped_type>::write(w, v);
  }
  w.end_object();
}
}  // namespace detail

template <class T, class C>
struct Codec<std::map<std::string, T, C>> {
  static bool read(Reader& r, std::map<std::string, T, C>& m) { return detail::read_map(r, m); }
  static void write(Writer& w, const std::map<std::string, T, C>& m) { detail::write_map(w, m); }
};

// A document object as a record field: read like a map (a key given twice
// keeps its last value), written in its key order.
template <>
struct Codec<Object> {
  static bool read(Reader& r, Object& m) {
    m.clear();
    int c = r.peek_ws();
    if (c != '{') {
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.invalid_type("a map");
    }
    if (!r.enter()) return false;
    r.eat();
    Object::Members members;
    bool first = true;
    bool ok = true;
    std::string key;
    for (;;) {
      int more = r.next_key(first, key);
      if (more <= 0) {
        ok = !r.failed();
        break;
      }
      if (!r.object_colon()) {
        ok = false;
        break;
      }
      Value item;
      if (!r.read_value(item)) {
        ok = false;
        break;
      }
      members.emplace_back(std::move(key), std::move(item));
    }
    r.leave();
    if (!ok) return false;
    m = Object::from_unsorted(std::move(members));
    return r.end_object();
  }
  static void write(Writer& w, const Object& m) { detail::write_map(w, m); }
};

// Hash maps write in key order so output never depends on hashing.
template <class T>
struct Codec<std::unordered_map<std::string, T>> {
  static bool read(Reader& r, std::unordered_map<std::string, T>& m) { return detail::read_map(r, m); }
  static void write(Writer& w, const std::unordered_map<std::string, T>& m) {
    std::vector<const std::pair<const std::string, T>*> items;
    items.reserve(m.size());
    for (const auto& kv : m) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.begin_object();
    for (auto* kv : items) {
      w.key(kv->first);
      Codec<T>::write(w, kv->second);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------------------
// Unit enumerations: QEL_JSON_ENUM(Enum, "name0", "name1", ...) after the enum,
// in its namespace; the enum's values must be 0..N-1 in that order.

#define QEL_JSON_ENUM(E, ...)                                                      \
  inline std::span<const std::string_view> json_enum_names(E) {                     \
    static constexpr std::string_view names[] = {__VA_ARGS__};                      \
    return names;                                                                   \
  }

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires(E e) {
  { json_enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <JsonEnum E>
std::span<const std::string_view> enum_names() {
  return json_enum_names(E{});
}
template <JsonEnum E>
std::string_view enum_name(E e) {
  auto n = enum_names<E>();
  auto i = static_cast<size_t>(e);
  return i < n.size() ? n[i] : std::string_view("?");
}
template <JsonEnum E>
std::optional<E> enum_from_name(std::string_view s) {
  auto n = enum_names<E>();
  for (size_t i = 0; i < n.size(); ++i) {
    if (n[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "unknown variant `x`, expected one of `a`, `b`" (also "expected `a`",
// "expected `a` or `b`", "there are no variants").
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names);

// Reads a variant name (a JSON string) and matches it against names; the index or false.
bool read_variant_name(Reader& r, std::span<const std::string_view> names, size_t& index);

// A unit enum value: "name", or {"name": null}.
bool read_unit_enum(Reader& r, std::span<const std::string_view> names, size_t& index);

template <JsonEnum E>
struct Codec<E> {
  static bool read(Reader& r, E& e) {
    size_t i = 0;
    if (!read_unit_enum(r, enum_names<E>(), i)) return false;
    e = static_cast<E>(i);
    return true;
  }
  static void write(Writer& w, E e) { w.string(enum_name(e)); }
};

// ---------------------------------------------------------------------------
// Records.

enum class Presence : uint8_t {
  Required,  // absent -> "missing field"
  Default,   // absent -> the declared default
  Optional,  // absent or null -> empty (std::optional members)
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
  T default_value{};
  bool skip_when_empty = false;  // optional members: left out when empty
  std::string_view alias_key{};  // a second key read like `key` (never written)
  bool element_required = false;  // array form: the element must be there

  // Absent -> T{} (an empty list, map, text, false, 0 or null).
  constexpr Field or_default() const {
    Field f = *this;
    f.presence = Presence::Default;
    return f;
  }
  // Absent -> v.
  constexpr Field default_to(T v) const {
    Field f = *this;
    f.presence = Presence::Default;
    f.default_value = std::move(v);
    return f;
  }
  // Writes nothing for an empty optional (instead of null).
  constexpr Field skip_if_none() const {
    Field f = *this;
    f.skip_when_empty = true;
    return f;
  }
  // Also read from key k; giving both keys fails with "duplicate field `key`".
  constexpr Field alias(std::string_view k) const {
    Field f = *this;
    f.alias_key = k;
    return f;
  }
  // An optional member that the array form may not leave out (its element may
  // be null): "invalid length" when the array stops before it.
  constexpr Field needs_element() const {
    Field f = *this;
    f.element_required = true;
    return f;
  }
};

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return Field<R, T>{key, member, is_std_optional<T>::value ? Presence::Optional : Presence::Required};
}

template <class R, class... Fs>
struct Record {
  std::string_view name;
  std::tuple<Fs...> fields;
  bool deny_unknown = false;  // an unknown key fails instead of being skipped
  static constexpr size_t size = sizeof...(Fs);

  // An unknown key fails at once with "unknown field `k`, expected ...".
  constexpr Record deny_unknown_fields() const {
    Record r = *this;
    r.deny_unknown = true;
    return r;
  }
};

template <class R, class... Fs>
constexpr Record<R, Fs...> record(std::string_view name, Fs... fs) {
  return Record<R, Fs...>{name, std::tuple<Fs...>(fs...)};
}

template <class R>
concept JsonRecord = requires { R::json_fields(); };

// "unknown field `x`, expected `a` or `b`" (also "expected `a`", "expected one
// of `a`, `b`, `c`", "there are no fields").
std::string unknown_field_message(std::string_view found, std::span<const std::string_view> names);

namespace detail {

template <class Rec, class R>
struct RecordIo {
  static constexpr size_t N = Rec::size;

  template <size_t I = 0>
  static bool read_field_by_key(Reader& r, const Rec& rec, std::string_view key, R& out, std::array<bool, N + 1>& seen,
                                bool& matched) {
    if constexpr (I == N) {
      return true;
    } else {
      const auto& f = std::get<I>(rec.fields);
      if (f.key == key || (!f.alias_key.empty() && f.alias_key == key)) {
        matched = true;
        if (seen[I]) return r.fail_unpositioned("duplicate field `" + std::string(f.key) + "`");
        seen[I] = true;
        if (!r.object_colon()) return false;
        using T = std::remove_cvref_t<decltype(out.*(f.member))>;
        return Codec<T>::read(r, out.*(f.member));
      }
      return read_field_by_key<I + 1>(r, rec, key, out, seen, matched);
    }
  }

  static std::array<std::string_view, N> field_keys(const Rec& rec) {
    return std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, rec.fields);
  }

  // After the keys: defaults for absent fields; the first absent required one fails.
  template <size_t I = 0>
  static bool finish(Reader& r, const Rec& rec, R& out, const std::array<bool, N + 1>& seen) {
    if constexpr (I == N) {
      return true;
    } else {
      const auto& f = std::get<I>(rec.fields);
      if (!seen[I]) {
        if (f.presence == Presence::Required) {
          return r.fail_unpositioned("missing field `" + std::string(f.key) + "`");
        }
        out.*(f.member) = f.default_value;
      }
      return finish<I + 1>(r, rec, out, seen);
    }
  }

  static bool read_object_body(Reader& r, const Rec& rec, R& out, std::string_view tag_key = {}) {
    std::array<bool, N + 1> seen{};
    bool first = true;
    std::string key;
    for (;;) {
      int more = r.next_key(first, key);
      if (more < 0 || (more == 0 && r.failed())) return false;
      if (more == 0) break;
      bool matched = false;
      if (!tag_key.empty() && key == tag_key) {
        // The tag was settled before the fields; here its value is only passed over.
        if (!r.object_colon() || !r.skip_value()) return false;
        continue;
      }
      if (!read_field_by_key(r, rec, key, out, seen, matched)) return false;
      if (!matched && rec.deny_unknown) return r.fail(unknown_field_message(key, field_keys(rec)));
      if (!matched) {
        if (!r.object_colon() || !r.skip_value()) return false;
      }
    }
    return finish(r, rec, out, seen);
  }

  // variant_of: the enum's name when the record is the body of a tagged
  // variant, so a short array names "struct variant Enum::Variant".
  template <size_t I = 0>
  static bool read_seq_fields(Reader& r, const Rec& rec, R& out, bool& first, std::string_view variant_of = {}) {
    if constexpr (I == N) {
      return true;
    } else {
      const auto& f = std::get<I>(rec.fields);
      int more = r.next_element(first);
      if (more <= 0) {
        if (r.failed()) return false;
        return fill_rest<I>(r, rec, out, variant_of);
      }
      using T = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (!Codec<T>::read(r, out.*(f.member))) return false;
      return read_seq_fields<I + 1>(r, rec, out, first, variant_of);
    }
  }

  template <size_t I>
  static bool fill_rest(Reader& r, const Rec& rec, R& out, std::string_view variant_of) {
    if constexpr (I == N) {
      return true;
    } else {
      const auto& f = std::get<I>(rec.fields);
      if (f.presence == Presence::Required || f.element_required) {
        const std::string what = variant_of.empty()
                                     ? "struct " + std::string(rec.name)
                                     : "struct variant " + std::string(variant_of) + "::" + std::string(rec.name);
        return r.fail_unpositioned("invalid length " + std::to_string(I) + ", expected " + what + " with " +
                                   std::to_string(N) + (N == 1 ? " element" : " elements"));
      }
      out.*(f.member) = f.default_value;
      return fill_rest<I + 1>(r, rec, out, variant_of);
    }
  }

  template <size_t I = 0>
  static void write_fields(Writer& w, const Rec& rec, const R& v) {
    if constexpr (I < N) {
      const auto& f = std::get<I>(rec.fields);
      using T = std::remove_cvref_t<decltype(v.*(f.member))>;
      bool skip = false;
      if constexpr (is_std_optional<T>::value) skip = f.skip_when_empty && !(v.*(f.member)).has_value();
      if (!skip) {
        w.key(f.key);
        Codec<T>::write(w, v.*(f.member));
      }
      write_fields<I + 1>(w, rec, v);
    }
  }
};

// After `taken` elements of an array were read: fails when elements remain,
// "invalid length <all>, expected <surplus_expected(taken)>".
bool reject_surplus(Reader& r, bool& first, size_t taken, std::string (*surplus_expected)(size_t));
std::string fewer_elements_in_array(size_t taken);
std::string elements_in_sequence(size_t taken);

// Reads a record at the reader: object or array form.
template <class R>
bool read_record(Reader& r, R& out) {
  static const auto rec = R::json_fields();
  using Io = RecordIo<std::remove_cvref_t<decltype(rec)>, R>;
  const std::string expected = "struct " + std::string(rec.name);
  int c = r.peek_ws();
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    bool ok = Io::read_object_body(r, rec, out);
    r.leave();
    // The closing brace is consumed even when a field failed, so a record-level
    // error is placed after the object, as its readers expect.
    bool closed = ok ? r.end_object() : (r.end_object(), false);
    if (!ok) r.fix_position();
    return ok && closed;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool ok = Io::read_seq_fields(r, rec, out, first);
    // Text keeps its "trailing characters" for surplus elements (end_array).
    if (ok && r.value_mode()) ok = reject_surplus(r, first, Io::N, fewer_elements_in_array);
    r.leave();
    bool closed = ok ? r.end_array() : (r.end_array(), false);
    if (!ok) r.fix_position();
    return ok && closed;
  }
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  return r.invalid_type(expected);
}

template <class R>
void write_record(Writer& w, const R& v) {
  static const auto rec = R::json_fields();
  using Io = RecordIo<std::remove_cvref_t<decltype(rec)>, R>;
  w.begin_object();
  Io::write_fields(w, rec, v);
  w.end_object();
}

}  // namespace detail

template <JsonRecord R>
struct Codec<R> {
  static bool read(Reader& r, R& v) { return detail::read_record(r, v); }
  static void write(Writer& w, const R& v) { detail::write_record(w, v); }
};

// ---------------------------------------------------------------------------
// Internally tagged variants: a struct holding `value`, a std::variant of
// records, and naming its tag key and the tag value of each alternative:
//
//   struct ContentBlock {
//     std::variant<TextBlock, ImageBlock> value;
//     static constexpr std::string_view json_name = "ContentBlock";
//     static constexpr std::string_view json_tag = "type";
//     static constexpr std::array<std::string_view, 2> json_tags{"text", "image"};
//   };
//
// Written as {"type":"text", <the alternative's fields>}. Also read as an array
// ["text", <fields by position>]; an empty array lacks the tag ("missing field
// `type`"). Each alternative's record name is its variant name in messages:
// "invalid length 0, expected struct variant ContentBlock::Text with 1 element".

template <class T>
concept JsonTagged = requires {
  T::json_tag;
  T::json_tags;
  T::json_name;
  std::variant_size<decltype(T::value)>::value;
};

namespace detail {

// Finds the tag's value in the object that starts at the reader (just after '{'),
// without moving the reader. Returns the variant index, or false on error
// (unknown variant, tag given twice, tag absent after the whole object).
bool find_tag(Reader& r, std::string_view tag_key, std::span<const std::string_view> names, size_t& index);

template <class T, size_t I = 0>
bool read_alternative(Reader& r, size_t index, T& out, bool object_form) {
  using V = decltype(T::value);
  if constexpr (I == std::variant_size_v<V>) {
    return false;
  } else {
    if (index != I) return read_alternative<T, I + 1>(r, index, out, object_form);
    using A = std::variant_alternative_t<I, V>;
    static const auto rec = A::json_fields();
    using Io = RecordIo<std::remove_cvref_t<decltype(rec)>, A>;
    A alt{};
    bool ok;
    if (object_form) {
      ok = Io::read_object_body(r, rec, alt, T::json_tag);
    } else {
      // The tag was the first element; the rest are the variant's fields, and
      // surplus ones fail alike in text and in values.
      bool first = false;
      ok = Io::read_seq_fields(r, rec, alt, first, T::json_name) &&
           reject_surplus(r, first, Io::N, elements_in_sequence);
    }
    if (ok) out.value = std::move(alt);
    return ok;
  }
}

}  // namespace detail

template <JsonTagged T>
struct Codec<T> {
  static bool read(Reader& r, T& out) {
    // Everything inside a tagged variant counts against the nesting limit,
    // also the values of keys that are skipped.
    const bool counted = r.count_skipped();
    r.set_count_skipped(true);
    const bool ok = read_counted(r, out);
    r.set_count_skipped(counted);
    return ok;
  }

  static bool read_counted(Reader& r, T& out) {
    const std::span<const std::string_view> names(T::json_tags);
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      size_t index = 0;
      bool ok = detail::find_tag(r, T::json_tag, names, index) && detail::read_alternative(r, index, out, true);
      r.leave();
      bool closed = ok ? r.end_object() : (r.end_object(), false);
      if (!ok) r.fix_position();
      return ok && closed;
    }
    if (c == '[') {
      if (!r.enter()) return false;
      r.eat();
      bool first = true;
      size_t index = 0;
      bool ok = true;
      int more = r.next_element(first);
      if (more <= 0) {
        if (!r.failed()) r.fail_unpositioned("missing field `" + std::string(T::json_tag) + "`");
        ok = false;
      } else {
        ok = read_variant_name(r, names, index) && detail::read_alternative(r, index, out, false);
      }
      r.leave();
      bool closed = ok ? r.end_array() : (r.end_array(), false);
      if (!ok) r.fix_position();
      return ok && closed;
    }
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    return r.invalid_type("internally tagged enum " + std::string(T::json_name));
  }
  static void write(Writer& w, const T& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          static const auto rec = A::json_fields();
          using Io = detail::RecordIo<std::remove_cvref_t<decltype(rec)>, A>;
          w.begin_object();
          w.key(T::json_tag);
          w.string(T::json_tags[v.value.index()]);
          Io::write_fields(w, rec, alt);
          w.end_object();
        },
        v.value);
  }
};

// ---------------------------------------------------------------------------
// Entry points.

// Reads exactly one T from text (white space may surround it).
template <HasCodec T>
std::expected<T, Error> from_str(std::string_view text) {
  Reader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.end()) return std::unexpected(r.error());
  return out;
}

// Reads a T from an in-memory value; errors carry no position.
template <HasCodec T>
std::expected<T, Error> from_value(const Value& v) {
  const std::string text = to_string(v);
  Reader r(text, false);
  T out{};
  if (!Codec<T>::read(r, out) || !r.end()) return std::unexpected(r.error());
  return out;
}

template <HasCodec T>
void write_to(std::string& out, const T& v, bool pretty = false) {
  Writer w(out, pretty);
  Codec<T>::write(w, v);
}

template <HasCodec T>
  requires(!std::is_same_v<T, Value>)
std::string to_string(const T& v) {
  std::string out;
  write_to(out, v);
  return out;
}

template <HasCodec T>
  requires(!std::is_same_v<T, Value>)
std::string to_string_pretty(const T& v) {
  std::string out;
  write_to(out, v, true);
  return out;
}

// The record as a document value (its objects' keys then sort).
template <HasCodec T>
Value to_value(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else {
    return *parse(to_string(v));
  }
}

}  // namespace qel::json
