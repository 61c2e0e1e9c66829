#include "qel/engine/validation.hpp"

#include <fmt/format.h>

#include "qel/ir/precondition.hpp"

namespace qel::engine {

namespace {

void check_tool(const ir::Action& action, const ToolMap& tools, std::vector<ValidationError>& out) {
  if (!action.tool) return;
  const std::string& tool = *action.tool;
  auto it = tools.find(tool);
  if (it == tools.end()) {
    out.push_back({action.id, fmt::format("tool '{}' is not registered", tool)});
    return;
  }
  const json::Value* required = it->second.parameters.find("required");
  if (!required || !required->is_array()) return;
  for (const json::Value& name : *required->get_array()) {
    const std::string* text = name.get_string();
    if (text && !action.parameters.contains(*text)) {
      out.push_back({action.id, fmt::format("missing required parameter '{}' for tool '{}'", *text, tool)});
    }
  }
}

}  // namespace

ActionValidation validate_action(const ir::Action& action, const StateStore& state, const ToolMap& tools) {
  ActionValidation v{action.id, {}};
  check_tool(action, tools, v.errors);
  for (const ir::Precondition& pre : action.preconditions) {
    if (auto failure = ir::evaluate_precondition(pre, state)) v.errors.push_back({action.id, std::move(*failure)});
  }
  for (const std::string& key : action.state_dependencies) {
    if (!state.contains(key)) v.errors.push_back({action.id, fmt::format("state dependency '{}' not found", key)});
  }
  return v;
}

bool allows_tool(const Capabilities& caps, std::string_view tool) {
  const std::string name(tool);
  if (caps.denied_tools.contains(name)) return false;
  return caps.allowed_tools.empty() || caps.allowed_tools.contains(name);
}

bool allows_state_key(const Capabilities& caps, std::string_view key) {
  return caps.allowed_state_keys.empty() || caps.allowed_state_keys.contains(std::string(key));
}

}  // namespace qel::engine
