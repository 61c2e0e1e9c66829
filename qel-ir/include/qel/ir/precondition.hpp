#pragma once
// Evaluation of one Precondition against a read-only view of state: either it
// holds, or a one-line text says why not. Pure; never throws or logs.
//
// Operators (matched byte for byte): "exists", "not_exists", "contains", "eq",
// "neq", "gt", "gte", "lt", "lte"; any other text is an unknown operator, but
// only after the key is found to have a value. Values in failure texts are
// compact JSON ("'n' is 5, need 5.0"); keys and operators are raw.
//
// JSON equality (eq, neq) is json::Value's ==: same type and content, object
// key order irrelevant, an integer never equal to a float (5 is not 5.0).
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/ir/actions.hpp"

namespace qel::ir {

// A state of keys and values built in memory (simulation, probe states,
// snapshots); written with its keys in ascending order.
using State = json::Object;

// The read-only view of state that preconditions are evaluated against. The
// state store and the simulated state of verification provide one.
class StateView {
 public:
  virtual ~StateView() = default;
  // A copy of the value stored under the key, or nothing when it has none.
  virtual std::optional<json::Value> get(std::string_view key) const = 0;
  // Whether the key has a value; a stored JSON null is a value.
  virtual bool contains(std::string_view key) const = 0;
};

// A view of a State held elsewhere (which must outlive the view).
class MapStateView final : public StateView {
 public:
  explicit MapStateView(const State& state) : state_(&state) {}
  std::optional<json::Value> get(std::string_view key) const override;
  bool contains(std::string_view key) const override;

 private:
  const State* state_;
};

// Nothing when the precondition holds, else the failure text. Asks the view
// exactly one query.
std::optional<std::string> evaluate_precondition(const Precondition& pre, const StateView& view);

}  // namespace qel::ir
