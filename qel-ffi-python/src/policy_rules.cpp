#include "policy_rules.hpp"

#include <fmt/format.h>

#include "qel/base/json.hpp"

namespace qel::ffi {

namespace {

engine::PolicyCheck deny_tool_rule(std::string target) {
  return [target = std::move(target)](const ir::Action& action,
                                      const engine::StateStore&) -> std::optional<std::string> {
    if (action.tool && *action.tool == target) return fmt::format("tool '{}' denied by policy", target);
    return std::nullopt;
  };
}

engine::PolicyCheck deny_tool_param_rule(std::string target, std::string key, std::string pattern) {
  return [target = std::move(target), key = std::move(key), pattern = std::move(pattern)](
             const ir::Action& action, const engine::StateStore&) -> std::optional<std::string> {
    if (!action.tool || *action.tool != target) return std::nullopt;
    auto found = action.parameters.find(key);
    if (found == action.parameters.end()) return std::nullopt;
    const json::Value& v = found->second;
    const std::string text = v.is_string() ? *v.get_string() : json::to_string(v);
    if (text.find(pattern) == std::string::npos) return std::nullopt;
    return fmt::format("param '{}' matches denied pattern '{}'", key, pattern);
  };
}

engine::PolicyCheck require_state_rule(std::string key, json::Value expected) {
  return [key = std::move(key), expected = std::move(expected)](
             const ir::Action&, const engine::StateStore& state) -> std::optional<std::string> {
    std::optional<json::Value> value = state.get(key);
    if (value && *value == expected) return std::nullopt;
    return fmt::format("state['{}'] must be {}", key, json::to_string(expected));
  };
}

std::string missing(const std::string& rule, const char* arg) {
  return fmt::format("rule type '{}' needs the argument '{}'", rule, arg);
}

}  // namespace

std::expected<engine::PolicyCheck, PolicyRuleError> build_policy_rule(const PolicyArgs& a) {
  if (a.rule == "deny_tool") {
    if (!a.target) return std::unexpected(missing(a.rule, "target"));
    return deny_tool_rule(*a.target);
  }
  if (a.rule == "deny_tool_param") {
    if (!a.target) return std::unexpected(missing(a.rule, "target"));
    if (!a.key) return std::unexpected(missing(a.rule, "key"));
    return deny_tool_param_rule(*a.target, *a.key, a.pattern.value_or(""));
  }
  if (a.rule == "require_state") {
    if (!a.key) return std::unexpected(missing(a.rule, "key"));
    json::Value expected;
    if (a.value_json) {
      auto parsed = json::parse(*a.value_json);
      if (!parsed) {
        return std::unexpected(fmt::format("invalid value_json: {}", parsed.error().to_string()));
      }
      expected = std::move(*parsed);
    }
    return require_state_rule(*a.key, std::move(expected));
  }
  return std::unexpected(fmt::format("unknown rule type: {}", a.rule));
}

}  // namespace qel::ffi
