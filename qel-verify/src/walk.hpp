#pragma once
// The simulated walk shared by verification and simulation.
#include "qel/ir/actions.hpp"
#include "qel/ir/dag.hpp"
#include "qel/ir/precondition.hpp"

namespace qel::verify::detail {

// Applies the writes of one action to the state: the explicit write of a
// state_write (its "value" parameter, or null without one), then every
// expected effect.
inline void apply_writes(const ir::Action& a, ir::State& state) {
  if (const std::string* key = ir::explicit_write_key(a)) {
    auto v = a.parameters.find("value");
    state.insert_or_assign(*key, v == a.parameters.end() ? json::Value() : v->second);
  }
  for (const auto& [key, value] : a.expected_effects) state.insert_or_assign(key, value);
}

// Visits the actions level by level, ascending within a level; before_writes(a)
// sees the state as it is before the action's own writes.
template <class F>
void walk(const ir::ActionProposal& p, const ir::ExecutionLevels& levels, ir::State& state, F&& before_writes) {
  for (const auto& level : levels) {
    for (std::size_t i : level) {
      const ir::Action& a = p.actions[i];
      before_writes(a);
      apply_writes(a, state);
    }
  }
}

}  // namespace qel::verify::detail
