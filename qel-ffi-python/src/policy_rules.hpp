#pragma once
// The declarative policies Python can register: a rule type and its
// arguments become a native check that the engine runs on every action.
#include <expected>
#include <optional>
#include <string>

#include "qel/engine/policy.hpp"

namespace qel::ffi {

struct PolicyArgs {
  std::string rule;
  std::optional<std::string> target;
  std::optional<std::string> key;
  std::optional<std::string> pattern;
  std::optional<std::string> value_json;
};

// Why a rule cannot become a check: the text of the ValueError.
using PolicyRuleError = std::string;

// "deny_tool" (target), "deny_tool_param" (target, key, pattern) or
// "require_state" (key, value_json). Refused: another rule type, a rule
// without the target or key it tests (it could never fire), and a value_json
// that is given but is not JSON (it would silently require null).
std::expected<engine::PolicyCheck, PolicyRuleError> build_policy_rule(const PolicyArgs& args);

}  // namespace qel::ffi
