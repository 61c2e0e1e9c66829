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
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qel::json {

class Value;
using Array = std::vector<Value>;
class ValueParser;

// An object: members in a vector kept sorted by key in ascending byte order,
// one member per key, with the lookup and update operations of a sorted map.
// A flat vector reads, writes, compares and frees much faster than a tree; in
// exchange, inserting or erasing a member moves the members after it and
// invalidates iterators and references into the object (as a vector does).
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using Members = std::vector<value_type>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;
  using size_type = size_t;
  using difference_type = ptrdiff_t;

  Object() noexcept = default;
  // Like a map built from a list: a key given twice keeps its first value.
  Object(std::initializer_list<value_type> members);
  template <class It>
  Object(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  // Takes members in any order; a key given twice keeps its last value.
  static Object from_unsorted(Members members);

  // Everything that touches the members is defined below Value: a member's type
  // must be complete where the vector's operations are instantiated.
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept;
  const_iterator cend() const noexcept;

  size_t size() const noexcept;
  bool empty() const noexcept;
  void clear() noexcept;
  void reserve(size_t n);
  const Members& members() const noexcept { return m_; }

  // The first member whose key is not less than `key`.
  iterator lower_bound(std::string_view key) noexcept;
  const_iterator lower_bound(std::string_view key) const noexcept;
  iterator find(std::string_view key) noexcept;
  const_iterator find(std::string_view key) const noexcept;
  size_t count(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept;
  // Throws std::out_of_range when the key is absent.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // The member's value, inserted as null when absent.
  Value& operator[](std::string_view key);

  // Inserts when the key is absent; never replaces.
  std::pair<iterator, bool> insert(value_type member);
  std::pair<iterator, bool> insert(const_iterator, value_type member);
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args);
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args);
  // Inserts or replaces.
  template <class M>
  std::pair<iterator, bool> insert_or_assign(std::string key, M&& value);

  size_t erase(std::string_view key);
  iterator erase(const_iterator it);
  iterator erase(iterator it);
  iterator erase(const_iterator first, const_iterator last);
  void swap(Object& o) noexcept;

  friend bool operator==(const Object& a, const Object& b) noexcept;

 private:
  friend class ValueParser;  // hands over members it has already sorted
  explicit Object(Members sorted_unique) noexcept;
  size_t lower_index(std::string_view key) const noexcept;
  Members m_;
};

enum class Type : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value {
 public:
  Value() noexcept : u_(0) {}
  Value(std::nullptr_t) noexcept : u_(0) {}
  Value(bool b) noexcept : b_(b), t_(Type::Bool) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        i_ = static_cast<int64_t>(i);
        t_ = Type::Int;
      } else {
        u_ = static_cast<uint64_t>(i);
        t_ = Type::UInt;
      }
    } else {
      u_ = static_cast<uint64_t>(i);
      t_ = Type::UInt;
    }
  }
  Value(double d) noexcept;
  Value(float f) noexcept : Value(static_cast<double>(f)) {}
  Value(const char* s) : s_(s), t_(Type::String) {}
  Value(std::string s) noexcept : s_(std::move(s)), t_(Type::String) {}
  Value(std::string_view s) : s_(s), t_(Type::String) {}
  Value(Array a) noexcept : a_(std::move(a)), t_(Type::Array) {}
  Value(Object o) noexcept : o_(std::move(o)), t_(Type::Object) {}

  Value(const Value& o) : t_(Type::Null) { copy_from(o); }
  Value(Value&& o) noexcept : t_(o.t_) {
    switch (t_) {
      case Type::String: new (&s_) std::string(std::move(o.s_)); break;
      case Type::Array: new (&a_) Array(std::move(o.a_)); break;
      case Type::Object: new (&o_) Object(std::move(o.o_)); break;
      default: u_ = o.u_;
    }
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      // `o` may live inside this value (an element or member): take it out first.
      Value taken(std::move(o));
      destroy();
      new (this) Value(std::move(taken));
    }
    return *this;
  }
  ~Value() { destroy(); }

  Type type() const noexcept { return t_; }
  bool is_null() const noexcept { return t_ == Type::Null; }
  bool is_bool() const noexcept { return t_ == Type::Bool; }
  // Any number: signed, unsigned or float.
  bool is_number() const noexcept { return t_ == Type::Int || t_ == Type::UInt || t_ == Type::Float; }
  bool is_integer() const noexcept { return t_ == Type::Int || t_ == Type::UInt; }
  bool is_float() const noexcept { return t_ == Type::Float; }
  bool is_string() const noexcept { return t_ == Type::String; }
  bool is_array() const noexcept { return t_ == Type::Array; }
  bool is_object() const noexcept { return t_ == Type::Object; }

  std::optional<bool> get_bool() const noexcept {
    if (t_ == Type::Bool) return b_;
    return std::nullopt;
  }
  // An integer that fits; floats are not converted.
  std::optional<int64_t> get_i64() const noexcept;
  std::optional<uint64_t> get_u64() const noexcept {
    if (t_ == Type::UInt) return u_;
    return std::nullopt;
  }
  // Any number as a double (integers converted), like a JSON consumer would.
  std::optional<double> get_f64() const noexcept;

  const std::string* get_string() const noexcept { return t_ == Type::String ? &s_ : nullptr; }
  std::string* get_string() noexcept { return t_ == Type::String ? &s_ : nullptr; }
  const Array* get_array() const noexcept { return t_ == Type::Array ? &a_ : nullptr; }
  Array* get_array() noexcept { return t_ == Type::Array ? &a_ : nullptr; }
  const Object* get_object() const noexcept { return t_ == Type::Object ? &o_ : nullptr; }
  Object* get_object() noexcept { return t_ == Type::Object ? &o_ : nullptr; }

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

  friend bool operator==(const Value& a, const Value& b) noexcept;

  // The payload of a scalar (valid for its type only).
  int64_t raw_i64() const noexcept { return i_; }
  uint64_t raw_u64() const noexcept { return u_; }
  double raw_f64() const noexcept { return f_; }

 private:
  void destroy() noexcept {
    if (t_ >= Type::String) destroy_heap();
  }
  void destroy_heap() noexcept;
  void copy_from(const Value& o);

  // One payload, chosen by t_ (none for null).
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double f_;
    std::string s_;
    Array a_;
    Object o_;
  };
  Type t_ = Type::Null;
};

// ---------------------------------------------------------------------------
// Object members (here, where Value is complete).

inline Object::Object(Members sorted_unique) noexcept : m_(std::move(sorted_unique)) {}

inline Object::iterator Object::begin() noexcept { return m_.begin(); }
inline Object::iterator Object::end() noexcept { return m_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return m_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return m_.end(); }
inline Object::const_iterator Object::cbegin() const noexcept { return m_.cbegin(); }
inline Object::const_iterator Object::cend() const noexcept { return m_.cend(); }

inline size_t Object::size() const noexcept { return m_.size(); }
inline bool Object::empty() const noexcept { return m_.empty(); }
inline void Object::clear() noexcept { m_.clear(); }
inline void Object::reserve(size_t n) { m_.reserve(n); }
inline void Object::swap(Object& o) noexcept { m_.swap(o.m_); }

inline size_t Object::lower_index(std::string_view key) const noexcept {
  size_t lo = 0, n = m_.size();
  while (n > 0) {
    const size_t half = n / 2;
    if (std::string_view(m_[lo + half].first) < key) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

inline Object::iterator Object::lower_bound(std::string_view key) noexcept { return m_.begin() + lower_index(key); }

inline Object::const_iterator Object::lower_bound(std::string_view key) const noexcept {
  return m_.begin() + lower_index(key);
}

inline Object::iterator Object::find(std::string_view key) noexcept {
  const size_t i = lower_index(key);
  return i < m_.size() && m_[i].first == key ? m_.begin() + i : m_.end();
}

inline Object::const_iterator Object::find(std::string_view key) const noexcept {
  const size_t i = lower_index(key);
  return i < m_.size() && m_[i].first == key ? m_.begin() + i : m_.end();
}

inline Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("json object has no member with that key");
  return it->second;
}

inline const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("json object has no member with that key");
  return it->second;
}

inline Value& Object::operator[](std::string_view key) { return try_emplace(key).first->second; }

inline std::pair<Object::iterator, bool> Object::insert(value_type member) {
  if (m_.empty() || std::string_view(m_.back().first) < std::string_view(member.first)) {
    m_.push_back(std::move(member));
    return {m_.end() - 1, true};
  }
  const size_t i = lower_index(member.first);
  if (i < m_.size() && m_[i].first == member.first) return {m_.begin() + i, false};
  return {m_.insert(m_.begin() + i, std::move(member)), true};
}

template <class K, class... Args>
std::pair<Object::iterator, bool> Object::emplace(K&& key, Args&&... args) {
  std::string k(std::forward<K>(key));
  const size_t i = lower_index(k);
  if (i < m_.size() && m_[i].first == k) return {m_.begin() + i, false};
  return {m_.emplace(m_.begin() + i, std::move(k), Value(std::forward<Args>(args)...)), true};
}

template <class... Args>
std::pair<Object::iterator, bool> Object::try_emplace(std::string_view key, Args&&... args) {
  const size_t i = lower_index(key);
  if (i < m_.size() && m_[i].first == key) return {m_.begin() + i, false};
  return {m_.emplace(m_.begin() + i, std::string(key), Value(std::forward<Args>(args)...)), true};
}

template <class M>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, M&& value) {
  if (m_.empty() || std::string_view(m_.back().first) < std::string_view(key)) {
    m_.emplace_back(std::move(key), Value(std::forward<M>(value)));
    return {m_.end() - 1, true};
  }
  const size_t i = lower_index(key);
  if (i < m_.size() && m_[i].first == key) {
    m_[i].second = Value(std::forward<M>(value));
    return {m_.begin() + i, false};
  }
  return {m_.emplace(m_.begin() + i, std::move(key), Value(std::forward<M>(value))), true};
}

inline size_t Object::count(std::string_view key) const noexcept { return find(key) == end() ? 0 : 1; }
inline bool Object::contains(std::string_view key) const noexcept { return find(key) != end(); }
inline std::pair<Object::iterator, bool> Object::insert(const_iterator, value_type member) {
  return insert(std::move(member));
}
inline Object::iterator Object::erase(const_iterator it) { return m_.erase(it); }
inline Object::iterator Object::erase(iterator it) { return m_.erase(it); }
inline Object::iterator Object::erase(const_iterator first, const_iterator last) { return m_.erase(first, last); }

inline size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  m_.erase(it);
  return 1;
}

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
