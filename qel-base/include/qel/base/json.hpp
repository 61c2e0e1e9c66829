#pragma once
// qel::json — the document model of the system's JSON.
//
// A Value is null, a boolean, an integer (signed or unsigned 64-bit), a 64-bit
// float, a string, an array or an object. Objects keep their keys in ascending
// byte order and are written in that order. Equality is exact and typed: an
// integer never equals a float (5 is not 5.0), object key order never matters.
//
// Non-negative integers are always held as unsigned and negative ones as signed,
// so one number has one representation. A non-finite float cannot be held: it
// becomes null, as it would be written.
//
// Records with declared fields (written in declaration order) live in
// json_record.hpp; this header is the value type, the strict reader and the
// writers of values.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qel::json {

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

}  // namespace qel::json
