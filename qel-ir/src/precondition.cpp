/*
 * Checks one precondition against a view of the state, giving nothing when it holds and otherwise
 * a text with the reason. The existence operators ask only whether the key is there. The others
 * fetch the value first and fail without one, so `neq` on an absent key fails too. An unknown
 * operator is also a failure, named only when a value was found.
 */
#include "qel/ir/precondition.hpp"

#include <fmt/format.h>

namespace qel::ir {
namespace {

// The text that "contains" searches in, or for: a string's own characters,
// any other value's compact JSON.
std::string contains_text(const json::Value& v) {
  if (const std::string* s = v.get_string()) return *s;
  return json::to_string(v);
}

// Both sides must read as numbers, otherwise the result is a failure text, not a false comparison.
// With 3 found, `gt` 3 fails and `gte` 3 holds.
std::optional<std::string> ordering(const Precondition& pre, const json::Value& found) {
  const auto a = found.get_f64();
  const auto b = pre.value.get_f64();
  if (!a || !b) {
    return fmt::format("cannot compare '{}': {} {} {}", pre.key, json::to_string(found), pre.op,
                       json::to_string(pre.value));
  }
  bool holds;
  if (pre.op == "gt") {
    holds = *a > *b;
  } else if (pre.op == "gte") {
    holds = *a >= *b;
  } else if (pre.op == "lt") {
    holds = *a < *b;
  } else {
    // The caller passes only the four ordering operators, so what remains here is `lte`.
    holds = *a <= *b;
  }
  if (holds) return std::nullopt;
  return fmt::format("'{}' is {}, need {} {}", pre.key, json::to_string(found), pre.op, json::to_string(pre.value));
}

}  // namespace

std::optional<json::Value> MapStateView::get(std::string_view key) const {
  auto it = state_->find(key);
  if (it == state_->end()) return std::nullopt;
  return it->second;
}

bool MapStateView::contains(std::string_view key) const { return state_->find(key) != state_->end(); }

std::optional<std::string> evaluate_precondition(const Precondition& pre, const StateView& view) {
  const std::string& op = pre.op;
  if (op == "exists") {
    if (view.contains(pre.key)) return std::nullopt;
    return fmt::format("key '{}' does not exist", pre.key);
  }
  if (op == "not_exists") {
    if (view.contains(pre.key)) return fmt::format("key '{}' exists", pre.key);
    return std::nullopt;
  }
  // Fetched after the existence operators have returned, since they need no value.
  const std::optional<json::Value> found = view.get(pre.key);
  if (op == "contains") {
    if (!found) return fmt::format("key '{}' has no value, cannot check contains", pre.key);
    const std::string needle = contains_text(pre.value);
    // The match is on text, so the number 12 is contained in 3120. An empty needle holds for any
    // value found.
    if (needle.empty() || contains_text(*found).find(needle) != std::string::npos) return std::nullopt;
    return fmt::format("key '{}' does not contain {}", pre.key, json::to_string(pre.value));
  }
  // Past this line `found` is set, which the dereferences below rely on.
  if (!found) return fmt::format("key '{}' has no value", pre.key);
  if (op == "eq") {
    if (*found == pre.value) return std::nullopt;
    return fmt::format("'{}' is {}, need {}", pre.key, json::to_string(*found), json::to_string(pre.value));
  }
  if (op == "neq") {
    if (*found == pre.value) return fmt::format("'{}' is {}, must not be", pre.key, json::to_string(*found));
    return std::nullopt;
  }
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") return ordering(pre, *found);
  return fmt::format("unknown operator '{}'", op);
}

}  // namespace qel::ir
