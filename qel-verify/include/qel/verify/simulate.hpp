#pragma once
// Simulation, optimisation and equivalence of proposals: pure functions on
// read-only inputs, built on the walk of static verification.
#include <vector>

#include "qel/ir/actions.hpp"
#include "qel/verify/check.hpp"

namespace qel::verify {

// The state the proposal would leave behind: the initial state (nullptr:
// empty) with every explicit state_write and expected effect applied in
// execution-level order. Findings play no part: a proposal whose
// preconditions fail still yields its simulated state. The same state as
// check_proposal(proposal, initial_state, nullptr, kNoActionLimit).simulated_state.
State simulate_proposal(const ir::ActionProposal& proposal, const State* initial_state = nullptr);

// A copy whose actions keep only the state_dependencies that some action of
// the proposal writes (earlier, later or itself), in their order, repeats
// included. Nothing else changes: ids, order and every other field stay.
ir::ActionProposal optimize_proposal(const ir::ActionProposal& proposal);

// The default probe states: the empty state, then {"x": 1, "y": 2}.
std::vector<State> default_probe_states();

// Whether the two proposals leave equal states (same keys, JSON-equal values:
// 1 is not 1.0) from every probe state; probes nullptr means the default
// probes, and an empty list answers true.
bool proposals_equivalent(const ir::ActionProposal& a, const ir::ActionProposal& b,
                          const std::vector<State>* probes = nullptr);

}  // namespace qel::verify
