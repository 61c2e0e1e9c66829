/*
 * Implements a JSON value as a type tag over shared storage, together with its key-ordered object
 * and the text form of an error. The tag t_ decides which member is live, so the accessors test it
 * before touching storage. Reads of something absent give nullptr, nullopt or one shared null,
 * while set and push turn the value into the container they need.
 */
#include <cmath>

#include "qel/base/json.hpp"

namespace qel::json {

namespace {
const Value& shared_null() {
  static const Value null;
  return null;
}
}  // namespace

// ---------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<value_type> members) {
  m_.reserve(members.size());
  for (const value_type& m : members) insert(m);
}

Object Object::from_unsorted(Members members) {
  Object o;
  o.m_ = std::move(members);
  auto& m = o.m_;
  // With <= an equal neighbour counts as out of order too, so only strictly ascending keys return
  // early and duplicates go on to be dropped.
  if (std::is_sorted(m.begin(), m.end(), [](const value_type& a, const value_type& b) {
        return std::string_view(a.first) <= std::string_view(b.first);
      })) {
    return o;
  }
  // Equal keys stay in the order given, so the last given is the last of its
  // run and is kept.
  std::vector<size_t> order(m.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices rather than members; the tie on index does the work of a stable sort. Keys b, a,
  // b give the order 1, 0, 2.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int c = m[a].first.compare(m[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  Members sorted;
  sorted.reserve(m.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // In that example index 0 is skipped because index 2 has the same key. Both keys compared are
    // still unmoved at this point.
    if (i + 1 < order.size() && m[order[i + 1]].first == m[order[i]].first) continue;
    sorted.push_back(std::move(m[order[i]]));
  }
  m = std::move(sorted);
  return o;
}

bool operator==(const Object& a, const Object& b) noexcept {
  if (a.m_.size() != b.m_.size()) return false;
  // Comparing by position relies on both sides being in key order.
  for (size_t i = 0; i < a.m_.size(); ++i) {
    if (a.m_[i].first != b.m_[i].first || !(a.m_[i].second == b.m_[i].second)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Value

Value::Value(double d) noexcept : u_(0) {
  // NaN and infinities never get the Float tag.
  if (std::isfinite(d)) {
    f_ = d;
    t_ = Type::Float;
  }
}

void Value::destroy_heap() noexcept {
  switch (t_) {
    case Type::String: s_.~basic_string(); break;
    case Type::Array: a_.~Array(); break;
    case Type::Object: o_.~Object(); break;
    default: break;
  }
  // The Null tag makes a repeated call harmless.
  t_ = Type::Null;
}

// Constructs into raw storage, so no string, array or object may be live here. The tag is set
// last: if a copy throws, t_ still has its earlier value.
void Value::copy_from(const Value& o) {
  switch (o.t_) {
    case Type::String: new (&s_) std::string(o.s_); break;
    case Type::Array: new (&a_) Array(o.a_); break;
    case Type::Object: new (&o_) Object(o.o_); break;
    default: u_ = o.u_;
  }
  t_ = o.t_;
}

bool operator==(const Value& a, const Value& b) noexcept {
  // Numbers of different tags are unequal, so Int 1 differs from Float 1.0.
  if (a.t_ != b.t_) return false;
  switch (a.t_) {
    case Type::Null: return true;
    case Type::Bool: return a.b_ == b.b_;
    case Type::Int: return a.i_ == b.i_;
    case Type::UInt: return a.u_ == b.u_;
    case Type::Float: return a.f_ == b.f_;
    case Type::String: return a.s_ == b.s_;
    case Type::Array: return a.a_ == b.a_;
    case Type::Object: return a.o_ == b.o_;
  }
  return false;
}

std::optional<int64_t> Value::get_i64() const noexcept {
  if (t_ == Type::Int) return i_;
  // 9223372036854775807 converts; one more gives nullopt.
  if (t_ == Type::UInt && u_ <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u_);
  return std::nullopt;
}

std::optional<double> Value::get_f64() const noexcept {
  switch (t_) {
    case Type::Float: return f_;
    // Rounds beyond 2^53: 9007199254740993 becomes 9007199254740992.
    case Type::Int: return static_cast<double>(i_);
    case Type::UInt: return static_cast<double>(u_);
    default: return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const noexcept {
  if (t_ != Type::Object) return nullptr;
  auto it = o_.find(key);
  return it == o_.end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) noexcept {
  if (t_ != Type::Object) return nullptr;
  auto it = o_.find(key);
  return it == o_.end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const noexcept {
  const Value* v = find(key);
  // A missing key yields null, so lookups can be chained without checks.
  return v ? *v : shared_null();
}

const Value& Value::operator[](size_t index) const noexcept {
  return t_ == Type::Array && index < a_.size() ? a_[index] : shared_null();
}

Value& Value::set(std::string key, Value v) {
  // Whatever a non-object held is discarded.
  if (t_ != Type::Object) *this = Object{};
  return o_.insert_or_assign(std::move(key), std::move(v)).first->second;
}

Value& Value::push(Value v) {
  if (t_ != Type::Array) *this = Array{};
  a_.push_back(std::move(v));
  return a_.back();
}

std::string_view Value::type_name() const noexcept {
  switch (t_) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Int:
    case Type::UInt:
    case Type::Float: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "null";
}

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace qel::json
