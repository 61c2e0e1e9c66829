#pragma once
// The static checks of proposals as text in, text out: the work behind the
// module functions verify, simulate, optimize and equivalent, free of any
// binding. Each answers its result, or an error text that the binding raises
// as ValueError. Every output is compact JSON.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/ir/precondition.hpp"
#include "qel/verify/check.hpp"

namespace qel::ffi_common {

// The action limit of a check when the caller names none.
inline constexpr std::size_t kDefaultMaxActions = 30;

// A state map as a JSON object (keys sorted), each value copied.
json::Value state_to_json(const ir::State& state);
// {"action_id", "message", "severity"}.
json::Value issue_to_json(const verify::VerificationIssue& issue);

// Errors: "invalid proposal JSON: {}", then "invalid state JSON: {}" (a state
// must be a JSON object). The answer: {"conflicts", "execution_levels",
// "issues", "simulated_state", "valid"}. Tool names, when given, are the
// registered tools (repeats collapse); without them no tool is checked.
std::expected<std::string, std::string> verify_json(std::string_view proposal,
                                                    std::optional<std::string_view> initial_state,
                                                    const std::optional<std::vector<std::string>>& tool_names,
                                                    std::size_t max_actions);

// The final state object of a simulated run; the same errors as verify_json.
std::expected<std::string, std::string> simulate_json(std::string_view proposal,
                                                      std::optional<std::string_view> initial_state);

// The optimised proposal in its own JSON form; "invalid proposal JSON: {}".
std::expected<std::string, std::string> optimize_json(std::string_view proposal);

// Whether both proposals leave the same state from the verifier's own probe
// states; "invalid proposal1 JSON: {}", then "invalid proposal2 JSON: {}".
std::expected<bool, std::string> equivalent_json(std::string_view proposal1, std::string_view proposal2);

}  // namespace qel::ffi_common
