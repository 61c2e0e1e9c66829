#pragma once
// Static verification: inspect a proposal without running anything. The
// actions are walked in the order the executor would run them (the execution
// levels, and ascending position within a level) while their writes are
// applied to a copy of the state, and every finding is reported:
//   - "excessive actions: N (limit L)" (warning, on the first action's id);
//   - tool calls repeated with identical parameters, on "proposal":
//     "duplicate tool call: T (2x)" (warning), "repeated identical tool call:
//     T (Nx) — likely loop" (error, N >= 3);
//   - "precondition will fail: <evaluator text>" (error);
//   - "state dependency 'K' not available at this point" (error);
//   - "tool_call action has no tool specified", "tool 'T' is not registered" (errors);
//   - "write conflict on 'K' with action B (no dependency declared)" (warning,
//     on the first writer A), for each pair of writers of one key of which
//     neither lists the key in its state_dependencies. n such writers of one
//     key make n(n-1)/2 conflicts: all are counted (conflict_count), the
//     first kMaxListedConflicts are listed with their warnings, and one more
//     warning on "proposal", "N further write conflicts not listed (M in
//     all)", says how many were left out.
// Pure; cannot fail; safe to call from any thread.
//
// Cost: O(n log n) in the size of the proposal, whatever the conflicts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/ir/actions.hpp"
#include "qel/ir/precondition.hpp"

namespace qel::verify {

using ir::State;
// Names of registered tools.
using ToolSet = std::set<std::string, std::less<>>;

enum class Severity : std::uint8_t { error, warning };
QEL_JSON_ENUM(Severity, "error", "warning")

// The action id that findings about the proposal as a whole carry.
inline constexpr std::string_view kProposalSubject = "proposal";

struct VerificationIssue {
  std::string action_id;  // or "proposal"
  Severity severity = Severity::error;
  std::string message;
  friend bool operator==(const VerificationIssue&, const VerificationIssue&) = default;
};

// Two actions writing one key, neither declaring a dependency on it.
struct WriteConflict {
  std::string first;   // id of the earlier writer
  std::string second;  // id of the later writer
  std::string key;
  friend bool operator==(const WriteConflict&, const WriteConflict&) = default;
};

// How many write conflicts a result lists (each with its warning).
inline constexpr std::size_t kMaxListedConflicts = 1000;

struct VerificationResult {
  bool valid = true;  // no issue of severity error
  std::vector<VerificationIssue> issues;
  State simulated_state;  // the initial state with every simulated write applied
  std::vector<std::vector<std::string>> execution_levels;  // action ids, level by level
  std::vector<WriteConflict> conflicts;  // the first kMaxListedConflicts
  std::uint64_t conflict_count = 0;      // all of them, listed or not

  // Conflicts counted but not listed; their warnings are left out too, and
  // one issue more says how many.
  std::uint64_t conflicts_left_out() const noexcept { return conflict_count - conflicts.size(); }
};

// No limit: the largest count draws no warning.
inline constexpr std::size_t kNoActionLimit = std::numeric_limits<std::size_t>::max();

// initial_state: nullptr for an empty state (copied, never changed).
// registered_tools: nullptr when tool names are not checked; an empty set
// registers nothing. max_actions: the largest count without a warning.
VerificationResult check_proposal(const ir::ActionProposal& proposal, const State* initial_state,
                                  const ToolSet* registered_tools, std::size_t max_actions);

enum class ResultForm : std::uint8_t {
  full,     // "conflicts", "execution_levels", "issues", "simulated_state", "valid"
  summary,  // "issues", "simulated_state", "valid" (the runtime's own verify)
};

// The JSON object of a result, keys in ascending order; issues as
// {"action_id","message","severity"}, conflicts as [first, second, key].
json::Value to_value(const VerificationResult& result, ResultForm form = ResultForm::full);
// Its compact text.
std::string to_json(const VerificationResult& result, ResultForm form = ResultForm::full);

}  // namespace qel::verify
