#pragma once
// The execution levels of a proposal: every action of a level may run
// concurrently, and a level starts only after all earlier ones have finished.
//
// Dependencies come only from state keys. An action writes the string "key"
// parameter of a state_write and every key of its expected_effects; it must
// follow
//   - the last writer in the whole proposal of each key in its
//     state_dependencies, when that writer comes before it (a dependency whose
//     last writer is the action itself or a later one orders nothing), and
//   - for a state_write with a string "key", every earlier state_write of the
//     same key (writes through expected_effects take no part in this rule).
// Actions are identified by position, so duplicate ids do not matter. Every
// predecessor has a lower position, so there are no cycles.
#include <cstddef>
#include <span>
#include <vector>

#include "qel/ir/actions.hpp"

namespace qel::ir {

// Levels in order; each a non-empty list of action positions, ascending.
// Every position is in exactly one level; no actions give no levels.
using ExecutionLevels = std::vector<std::vector<std::size_t>>;

struct ProposalDag {
  // Pure; O(n log n) in the number of actions and keys.
  static ExecutionLevels build(std::span<const Action> actions);
};

// The string "key" parameter of a state_write, or nullptr (absent, not a
// string, or another action type). The explicit write of the action.
const std::string* explicit_write_key(const Action& action);

}  // namespace qel::ir
