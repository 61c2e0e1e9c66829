#pragma once
// Policies: caller-supplied rules that every action must pass before it runs.
// The engine knows no rule kinds; it runs each check and collects what they
// object to. The list lives in the Runtime behind an asynchronous read-write
// lock: registration takes the write lock, check_all the read lock.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel/ir/actions.hpp"
#include "qel/engine/state_store.hpp"

namespace qel::engine {

// A rule: nothing when the action passes, else the violation message. Checks
// are immutable once registered and may run concurrently on any thread; they
// read the state through the store's own short locks.
using PolicyCheck = std::function<std::optional<std::string>(const ir::Action&, const StateStore&)>;

struct PolicyEntry {
  std::string name;  // names need not be unique
  std::string description;
  PolicyCheck check;
};

struct PolicyViolation {
  std::string policy_name;
  std::string action_id;
  std::string message;
  friend bool operator==(const PolicyViolation&, const PolicyViolation&) = default;
};

class PolicyEngine {
 public:
  // Appends a policy; a name already used adds a second entry and both run.
  void register_policy(std::string name, PolicyCheck check, std::string description = {});

  // Runs every check in registration order, never stopping early. A check
  // that throws instead of answering counts as the violation "policy '{}'
  // panicked during check", and the later checks still run.
  std::vector<PolicyViolation> check_all(const ir::Action& action, const StateStore& state) const;

  const std::vector<PolicyEntry>& entries() const noexcept { return entries_; }

 private:
  std::vector<PolicyEntry> entries_;
};

}  // namespace qel::engine
