#include "qel/engine/policy.hpp"

#include <utility>

#include <fmt/format.h>

namespace qel::engine {

void PolicyEngine::register_policy(std::string name, PolicyCheck check, std::string description) {
  entries_.push_back(PolicyEntry{std::move(name), std::move(description), std::move(check)});
}

std::vector<PolicyViolation> PolicyEngine::check_all(const ir::Action& action, const StateStore& state) const {
  std::vector<PolicyViolation> out;
  for (const PolicyEntry& entry : entries_) {
    std::optional<std::string> message;
    try {
      message = entry.check(action, state);
    } catch (...) {
      // Whatever the check threw is dropped; the failure is a violation of its own.
      message = fmt::format("policy '{}' panicked during check", entry.name);
    }
    if (message) out.push_back(PolicyViolation{entry.name, action.id, std::move(*message)});
  }
  return out;
}

}  // namespace qel::engine
