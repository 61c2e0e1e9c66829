#pragma once
// Checks made on one action just before it runs, against what the live
// runtime allows (Capabilities) and what it holds (tool registry, state).
// Plain synchronous code; nothing here fails: problems are listed.
#include <string>
#include <string_view>
#include <vector>

#include "qel/engine/run_settings.hpp"
#include "qel/engine/state_store.hpp"
#include "qel/engine/tool_registry.hpp"
#include "qel/ir/actions.hpp"

namespace qel::engine {

struct ValidationError {
  std::string action_id;
  std::string message;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

struct ActionValidation {
  std::string action_id;
  std::vector<ValidationError> errors;  // in check order; empty: valid
  bool valid() const noexcept { return errors.empty(); }
};

// Every problem of the action, in this order: its tool is not registered
// ("tool '{}' is not registered") or misses a parameter its schema's
// "required" array names ("missing required parameter '{}' for tool '{}'");
// each failing precondition (the evaluator's text); each state dependency
// without a value ("state dependency '{}' not found"). An action without a
// tool gets no tool check. The caller holds the tool map's read lock; the
// state is read one lookup at a time.
ActionValidation validate_action(const ir::Action& action, const StateStore& state, const ToolMap& tools);

// A denied name is refused; otherwise an empty allow list allows every name.
bool allows_tool(const Capabilities& caps, std::string_view tool);
// An empty allow list allows every key.
bool allows_state_key(const Capabilities& caps, std::string_view key);

}  // namespace qel::engine
