#include "qel/engine/policy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace json = qel::json;
using qel::engine::PolicyEngine;
using qel::engine::PolicyViolation;
using qel::engine::StateStore;
using qel::ir::Action;

namespace {

Action action(const char* id, const char* tool) {
  Action a;
  a.id = id;
  a.tool = tool;
  return a;
}

// The checks the Python binding builds from its rule descriptions, as plain lambdas.
auto deny_tool(std::string tool) {
  return [tool](const Action& a, const StateStore&) -> std::optional<std::string> {
    if (a.tool == tool) return "tool '" + tool + "' is denied";
    return std::nullopt;
  };
}

}  // namespace

TEST(PolicyEngine, NoPoliciesNoViolations) {
  PolicyEngine engine;
  StateStore state;
  EXPECT_TRUE(engine.check_all(action("a1", "t"), state).empty());
}

TEST(PolicyEngine, EveryPolicyRunsInRegistrationOrder) {
  PolicyEngine engine;
  StateStore state;
  engine.register_policy("no-rm", deny_tool("rm"));
  engine.register_policy("needs-login", [](const Action&, const StateStore& s) -> std::optional<std::string> {
    if (!s.contains("user")) return "state key 'user' is required";
    return std::nullopt;
  });
  engine.register_policy("boom", [](const Action&, const StateStore&) -> std::optional<std::string> {
    throw std::runtime_error("bad rule");
  });
  engine.register_policy("no-rm", deny_tool("rm"));  // same name again: a second entry
  engine.register_policy("empty", nullptr);          // a check that cannot be called fails like a throw

  EXPECT_EQ(engine.check_all(action("a1", "rm"), state),
            (std::vector<PolicyViolation>{{"no-rm", "a1", "tool 'rm' is denied"},
                                          {"needs-login", "a1", "state key 'user' is required"},
                                          {"boom", "a1", "policy 'boom' panicked during check"},
                                          {"no-rm", "a1", "tool 'rm' is denied"},
                                          {"empty", "a1", "policy 'empty' panicked during check"}}));
  state.set("user", "ann", "python");
  EXPECT_EQ(engine.check_all(action("a2", "ls"), state),
            (std::vector<PolicyViolation>{{"boom", "a2", "policy 'boom' panicked during check"},
                                          {"empty", "a2", "policy 'empty' panicked during check"}}));
  EXPECT_EQ(engine.entries().size(), 5u);
}
