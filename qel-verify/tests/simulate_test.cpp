#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/verify/simulate.hpp"

namespace ir = qel::ir;
namespace json = qel::json;
namespace verify = qel::verify;

namespace {

ir::ActionProposal P(const std::string& text) {
  auto p = ir::parse_proposal(text);
  EXPECT_TRUE(p) << p.error().to_string();
  return *p;
}

TEST(Simulate, EmptyProposalGivesTheInitialState) {
  const auto empty = P(R"({"actions":[]})");
  EXPECT_TRUE(verify::simulate_proposal(empty).empty());
  verify::State initial{{"a", json::Value(json::Array{1, 2})}};
  EXPECT_EQ(verify::simulate_proposal(empty, &initial), initial);
}

TEST(Simulate, AppliesWritesInLevelOrderWhateverTheFindings) {
  // The reader of y (position 1) runs a level after the write of x
  // (position 2), so its effect on x is the last; the failing precondition
  // does not matter.
  const auto p = P(R"({"actions":[
      {"type":"state_write","parameters":{"key":"y","value":{"b":1,"a":[true]}}},
      {"type":"state_read","state_dependencies":["y"],"expected_effects":{"x":"from-reader"}},
      {"type":"state_write","parameters":{"key":"x","value":1},"preconditions":[{"key":"nope","operator":"exists"}]},
      {"type":"state_write","parameters":{"key":"n"}}]})");
  const verify::State s = verify::simulate_proposal(p);
  EXPECT_EQ(json::to_string(json::Value(s)), R"({"n":null,"x":"from-reader","y":{"a":[true],"b":1}})");
  EXPECT_EQ(s, verify::check_proposal(p, nullptr, nullptr, verify::kNoActionLimit).simulated_state);
}

TEST(Optimize, KeepsOnlyDependenciesSomeActionWrites) {
  const auto p = P(R"({"id":"p","source":"s","timestamp":"2026-01-02T03:04:05Z","context":{"c":1},"actions":[
      {"id":"a","type":"state_read","state_dependencies":["from_initial","later","later","self","effect"]},
      {"id":"b","type":"state_write","parameters":{"key":"later","value":1}},
      {"id":"c","type":"state_write","parameters":{"key":"self"},"state_dependencies":["self","gone"],
       "expected_effects":{"effect":2}}]})");
  const ir::ActionProposal o = verify::optimize_proposal(p);
  EXPECT_EQ(o.actions[0].state_dependencies, (std::vector<std::string>{"later", "later", "self", "effect"}));
  EXPECT_TRUE(o.actions[1].state_dependencies.empty());
  EXPECT_EQ(o.actions[2].state_dependencies, std::vector<std::string>{"self"});
  ir::ActionProposal expected = p;
  for (std::size_t i = 0; i < p.actions.size(); ++i) expected.actions[i].state_dependencies = o.actions[i].state_dependencies;
  EXPECT_EQ(o, expected);  // everything else unchanged, ids and order included

  const auto only_initial = P(R"({"actions":[{"type":"state_read","state_dependencies":["x"]}]})");
  EXPECT_TRUE(verify::optimize_proposal(only_initial).actions[0].state_dependencies.empty());
}

struct EquivCase {
  const char* name;
  const char* a;
  const char* b;
  bool equivalent;
};

class Equivalence : public testing::TestWithParam<EquivCase> {};

TEST_P(Equivalence, ComparesFinalStatesOnTheDefaultProbes) {
  EXPECT_EQ(verify::proposals_equivalent(P(GetParam().a), P(GetParam().b)), GetParam().equivalent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Equivalence,
    testing::Values(
        EquivCase{"SameWritesDifferentOrderAndLevels",
                  R"({"actions":[{"type":"state_write","parameters":{"key":"a","value":1}},
                                 {"type":"state_write","parameters":{"key":"b","value":{"k":[1,2]}}}]})",
                  R"({"actions":[{"type":"state_read","expected_effects":{"b":{"k":[1,2]}}},
                                 {"type":"state_read","state_dependencies":["b"],"expected_effects":{"a":1}}]})",
                  true},
        EquivCase{"IntegerVersusFloat", R"({"actions":[{"type":"state_write","parameters":{"key":"x","value":1}}]})",
                  R"({"actions":[{"type":"state_write","parameters":{"key":"x","value":1.0}}]})", false},
        // Agrees on the second probe (x already 1) but not on the empty one.
        EquivCase{"DiffersOnlyOnTheEmptyProbe", R"({"actions":[]})",
                  R"({"actions":[{"type":"state_write","parameters":{"key":"x","value":1}}]})", false},
        EquivCase{"LastWriteWins",
                  R"({"actions":[{"type":"state_write","parameters":{"key":"x","value":1}},
                                 {"type":"state_write","parameters":{"key":"x","value":2}}]})",
                  R"({"actions":[{"type":"state_write","parameters":{"key":"x","value":2}}]})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Equivalence, GivenProbesReplaceTheDefaults) {
  const auto nothing = P(R"({"actions":[]})");
  const auto x1 = P(R"({"actions":[{"type":"state_write","parameters":{"key":"x","value":1}}]})");
  const std::vector<verify::State> none;
  EXPECT_TRUE(verify::proposals_equivalent(nothing, x1, &none));
  const std::vector<verify::State> x_is_one{verify::State{{"x", 1}}};
  EXPECT_TRUE(verify::proposals_equivalent(nothing, x1, &x_is_one));
  EXPECT_EQ(verify::default_probe_states().size(), 2u);
}

}  // namespace
