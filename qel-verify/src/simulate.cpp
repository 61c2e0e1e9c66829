#include "qel/verify/simulate.hpp"

#include <string_view>
#include <unordered_set>

#include "walk.hpp"

namespace qel::verify {

State simulate_proposal(const ir::ActionProposal& proposal, const State* initial_state) {
  State state = initial_state ? *initial_state : State{};
  detail::walk(proposal, ir::ProposalDag::build(proposal.actions), state, [](const ir::Action&) {});
  return state;
}

ir::ActionProposal optimize_proposal(const ir::ActionProposal& proposal) {
  std::unordered_set<std::string_view> written;
  for (const ir::Action& a : proposal.actions) {
    if (const std::string* k = ir::explicit_write_key(a)) written.insert(*k);
    for (const auto& [key, value] : a.expected_effects) written.insert(key);
  }
  ir::ActionProposal out = proposal;
  for (ir::Action& a : out.actions) {
    std::erase_if(a.state_dependencies, [&](const std::string& k) { return !written.contains(k); });
  }
  return out;
}

std::vector<State> default_probe_states() { return {State{}, State{{"x", 1}, {"y", 2}}}; }

bool proposals_equivalent(const ir::ActionProposal& a, const ir::ActionProposal& b,
                          const std::vector<State>* probes) {
  const std::vector<State> defaults = probes ? std::vector<State>{} : default_probe_states();
  for (const State& probe : probes ? *probes : defaults) {
    // State equality is JSON equality per key.
    if (simulate_proposal(a, &probe) != simulate_proposal(b, &probe)) return false;
  }
  return true;
}

}  // namespace qel::verify
