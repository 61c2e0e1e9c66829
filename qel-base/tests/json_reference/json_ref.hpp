#pragma once
// qel::json_ref — the JSON layer as it was before objects became flat sorted
// vectors: std::map objects and std::variant values. Kept only as the oracle
// of the differential tests and fuzz target (same reader, same writers, same
// texts), never linked into the product.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qel::json_ref {

class Value;
using Array = std::vector<Value>;
// std::string compares bytes as unsigned char: ascending byte order.
using Object = std::map<std::string, Value, std::less<>>;

enum class Type : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<int64_t>(i);
      } else {
        v_ = static_cast<uint64_t>(i);
      }
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Value(double d) noexcept;
  Value(float f) noexcept : Value(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  // Any number: signed, unsigned or float.
  bool is_number() const noexcept;
  bool is_integer() const noexcept { return type() == Type::Int || type() == Type::UInt; }
  bool is_float() const noexcept { return type() == Type::Float; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  std::optional<bool> get_bool() const noexcept;
  // An integer that fits; floats are not converted.
  std::optional<int64_t> get_i64() const noexcept;
  std::optional<uint64_t> get_u64() const noexcept;
  // Any number as a double (integers converted), like a JSON consumer would.
  std::optional<double> get_f64() const noexcept;

  const std::string* get_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* get_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* get_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* get_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* get_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* get_object() noexcept { return std::get_if<Object>(&v_); }

  // Member lookup on an object; nullptr when this is not an object or the key is absent.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // Member or element, or a shared null when absent (never inserts).
  const Value& operator[](std::string_view key) const noexcept;
  const Value& operator[](size_t index) const noexcept;

  // Turns a null into an empty object first; a non-object value is replaced.
  Value& set(std::string key, Value v);
  // Turns a null into an empty array first; a non-array value is replaced.
  Value& push(Value v);

  // The type's name in messages: "null", "boolean", "number", "string", "array", "object".
  std::string_view type_name() const noexcept;

  friend bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

  // Raw access for visitors.
  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object>;
  const Storage& storage() const noexcept { return v_; }

 private:
  Storage v_{nullptr};
};

// A failure to read JSON: the message, and the 1-based line and 0-based column
// (bytes since the line's start) where it was found. Line 0 means no position
// (a value read from an in-memory Value rather than text).
struct Error {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  // "message at line L column C", or the message alone without a position.
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// Nesting deeper than this many arrays/objects fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// Strict reading of exactly one value with optional surrounding white space
// (space, tab, line feed, carriage return). A key given twice keeps its last value.
std::expected<Value, Error> parse(std::string_view text);

// Compact text (no spaces or line breaks); objects in ascending key order, so
// this is also the canonical text used for cache and idempotency keys.
std::string to_string(const Value& v);
void write(std::string& out, const Value& v);
// Two-space indentation, "key": value, empty containers as [] and {}.
std::string to_string_pretty(const Value& v);

// The number layout of the writers: shortest round-trip digits, an integral
// value keeps ".0" up to 16 digits ("1.0", "1000000000000000.0"), scientific
// beyond ("1e16", "1e-7", "1.5e300"); non-finite writes null.
void write_f64(std::string& out, double d);
// Same layout with the shortest digits at f32 width (0.1f writes "0.1").
void write_f32(std::string& out, float f);
// A JSON string literal: quotes, backslash and control characters escaped
// (\b \f \n \r \t, others \u00XX); everything else, non-ASCII included, raw.
void write_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);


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
  bool skip_value();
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

  std::string_view s_;
  size_t i_ = 0;
  int depth_left_ = kMaxDepth;
  bool positions_ = true;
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

}  // namespace qel::json_ref
