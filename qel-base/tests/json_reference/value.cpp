#include <cmath>

#include "json_ref.hpp"

namespace qel::json_ref {

namespace {
const Value& shared_null() {
  static const Value null;
  return null;
}
}  // namespace

Value::Value(double d) noexcept {
  if (std::isfinite(d)) v_ = d;
}

bool Value::is_number() const noexcept {
  Type t = type();
  return t == Type::Int || t == Type::UInt || t == Type::Float;
}

std::optional<bool> Value::get_bool() const noexcept {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> Value::get_i64() const noexcept {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v_)) {
    if (*u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<uint64_t> Value::get_u64() const noexcept {
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<double> Value::get_f64() const noexcept {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
  auto* o = get_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) noexcept {
  auto* o = get_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const noexcept {
  const Value* v = find(key);
  return v ? *v : shared_null();
}

const Value& Value::operator[](size_t index) const noexcept {
  auto* a = get_array();
  return a && index < a->size() ? (*a)[index] : shared_null();
}

Value& Value::set(std::string key, Value v) {
  if (!is_object()) v_ = Object{};
  auto& o = std::get<Object>(v_);
  return o.insert_or_assign(std::move(key), std::move(v)).first->second;
}

Value& Value::push(Value v) {
  if (!is_array()) v_ = Array{};
  auto& a = std::get<Array>(v_);
  a.push_back(std::move(v));
  return a.back();
}

std::string_view Value::type_name() const noexcept {
  switch (type()) {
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

}  // namespace qel::json_ref
