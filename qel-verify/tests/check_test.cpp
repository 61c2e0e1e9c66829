#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qel/verify/check.hpp"

namespace ir = qel::ir;
namespace json = qel::json;
namespace verify = qel::verify;

namespace {

struct Case {
  const char* name;
  const char* proposal;  // JSON text
  const char* initial;   // JSON object text, or nullptr for none
  std::optional<std::vector<std::string>> tools;
  std::size_t max_actions;
  const char* expected;  // the full JSON form, byte for byte
};

class CheckProposal : public testing::TestWithParam<Case> {};

TEST_P(CheckProposal, FindingsAndJsonText) {
  const Case& c = GetParam();
  auto p = ir::parse_proposal(c.proposal);
  ASSERT_TRUE(p) << p.error().to_string();
  std::optional<verify::State> initial;
  if (c.initial) initial = *json::parse(c.initial)->get_object();
  std::optional<verify::ToolSet> tools;
  if (c.tools) tools.emplace(c.tools->begin(), c.tools->end());
  const auto r = verify::check_proposal(*p, initial ? &*initial : nullptr, tools ? &*tools : nullptr, c.max_actions);
  EXPECT_EQ(verify::to_json(r), c.expected);
}

const std::optional<std::vector<std::string>> kNoTools;
constexpr std::size_t kLimit = 30;

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckProposal,
    testing::Values(
        Case{"EmptyProposal", R"j({"id":"p","actions":[]})j", R"j({"b":{"z":1,"a":2},"a":1})j", kNoTools, kLimit,
             R"j({"conflicts":[],"execution_levels":[],"issues":[],"simulated_state":{"a":1,"b":{"a":2,"z":1}},"valid":true})j"},
        Case{"ExcessiveActions", R"j({"actions":[{"id":"a1","type":"state_read"}]})j", nullptr, kNoTools, 0,
             R"j({"conflicts":[],"execution_levels":[["a1"]],"issues":[{"action_id":"a1","message":"excessive actions: 1 (limit 0)","severity":"warning"}],"simulated_state":{},"valid":true})j"},
        Case{"AtTheLimit", R"j({"actions":[{"id":"a1","type":"state_read"},{"id":"a2","type":"state_read"}]})j", nullptr,
             kNoTools, 2,
             R"j({"conflicts":[],"execution_levels":[["a1","a2"]],"issues":[],"simulated_state":{},"valid":true})j"},
        Case{"DuplicateToolCall",
             R"j({"actions":[{"id":"a1","type":"tool_call","tool":"search","parameters":{"q":"x","n":2}},)j"
             R"j({"id":"a2","type":"tool_call","tool":"search","parameters":{"n":2,"q":"x"}}]})j",
             nullptr, kNoTools, kLimit,
             R"j({"conflicts":[],"execution_levels":[["a1","a2"]],"issues":[{"action_id":"proposal","message":"duplicate tool call: search (2x)","severity":"warning"}],"simulated_state":{},"valid":true})j"},
        Case{"RepeatedToolCallIsALoop",
             R"j({"actions":[{"id":"a1","type":"tool_call","tool":"s"},{"id":"a2","type":"tool_call","tool":"s"},)j"
             R"j({"id":"a3","type":"tool_call","tool":"s","parameters":{}},{"id":"a4","type":"tool_call","tool":"s","parameters":{"v":1}}]})j",
             nullptr, kNoTools, kLimit,
             "{\"conflicts\":[],\"execution_levels\":[[\"a1\",\"a2\",\"a3\",\"a4\"]],\"issues\":[{\"action_id\":\"proposal\","
             "\"message\":\"repeated identical tool call: s (3x) \xE2\x80\x94 likely loop\",\"severity\":\"error\"}],"
             "\"simulated_state\":{},\"valid\":false}"},
        Case{"ToolNameCutAtColon",
             R"j({"actions":[{"id":"a1","type":"tool_call","tool":"ns:find"},{"id":"a2","type":"tool_call","tool":"ns:find"}]})j",
             nullptr, kNoTools, kLimit,
             R"j({"conflicts":[],"execution_levels":[["a1","a2"]],"issues":[{"action_id":"proposal","message":"duplicate tool call: ns (2x)","severity":"warning"}],"simulated_state":{},"valid":true})j"},
        Case{"WriteWithoutValueLeavesNull",
             R"j({"actions":[{"id":"w","type":"state_write","parameters":{"key":"x"}},)j"
             R"j({"id":"r","type":"assertion","state_dependencies":["x"],"preconditions":[{"key":"x","operator":"exists"}]}]})j",
             nullptr, kNoTools, kLimit,
             R"j({"conflicts":[],"execution_levels":[["w"],["r"]],"issues":[],"simulated_state":{"x":null},"valid":true})j"},
        Case{"PreconditionOnALaterWrite",
             R"j({"actions":[{"id":"r","type":"assertion","preconditions":[{"key":"x","operator":"gt","value":1}]},)j"
             R"j({"id":"w","type":"state_write","parameters":{"key":"x","value":5}}]})j",
             nullptr, kNoTools, kLimit,
             R"j({"conflicts":[],"execution_levels":[["r","w"]],"issues":[{"action_id":"r","message":"precondition will fail: key 'x' has no value","severity":"error"}],"simulated_state":{"x":5},"valid":false})j"},
        Case{"DependencyNotAvailable",
             R"j({"actions":[{"id":"r","type":"state_read","state_dependencies":["a","x","b"]}]})j", R"j({"x":0})j",
             kNoTools, kLimit,
             R"j({"conflicts":[],"execution_levels":[["r"]],"issues":[{"action_id":"r","message":"state dependency 'a' not available at this point","severity":"error"},{"action_id":"r","message":"state dependency 'b' not available at this point","severity":"error"}],"simulated_state":{"x":0},"valid":false})j"},
        Case{"EmptyToolSetRegistersNothing",
             R"j({"actions":[{"id":"t","type":"tool_call","tool":"search","parameters":{"q":1}},{"id":"u","type":"tool_call"}]})j",
             nullptr, std::vector<std::string>{}, kLimit,
             R"j({"conflicts":[],"execution_levels":[["t","u"]],"issues":[{"action_id":"t","message":"tool 'search' is not registered","severity":"error"},{"action_id":"u","message":"tool_call action has no tool specified","severity":"error"}],"simulated_state":{},"valid":false})j"},
        Case{"RegisteredTool", R"j({"actions":[{"id":"t","type":"tool_call","tool":"search"}]})j", nullptr,
             std::vector<std::string>{"other", "search"}, kLimit,
             R"j({"conflicts":[],"execution_levels":[["t"]],"issues":[],"simulated_state":{},"valid":true})j"},
        Case{"TwoUndeclaredWrites",
             R"j({"actions":[{"id":"w1","type":"state_write","parameters":{"key":"k","value":1}},)j"
             R"j({"id":"w2","type":"state_write","parameters":{"key":"k","value":2}}]})j",
             nullptr, kNoTools, kLimit,
             R"j({"conflicts":[["w1","w2","k"]],"execution_levels":[["w1"],["w2"]],"issues":[{"action_id":"w1","message":"write conflict on 'k' with action w2 (no dependency declared)","severity":"warning"}],"simulated_state":{"k":2},"valid":true})j"},
        Case{"DeclaredWriteIsNoConflict",
             R"j({"actions":[{"id":"w1","type":"state_write","parameters":{"key":"k","value":1}},)j"
             R"j({"id":"w2","type":"state_write","parameters":{"key":"k","value":2},"state_dependencies":["k"]}]})j",
             nullptr, kNoTools, kLimit,
             R"j({"conflicts":[],"execution_levels":[["w1"],["w2"]],"issues":[],"simulated_state":{"k":2},"valid":true})j"},
        Case{"ThreeWritersThreeConflicts",
             R"j({"actions":[{"id":"a","type":"state_read","expected_effects":{"k":1}},)j"
             R"j({"id":"b","type":"state_write","parameters":{"key":"k","value":2},"expected_effects":{"k":3}},)j"
             R"j({"id":"c","type":"state_read","expected_effects":{"k":4}}]})j",
             nullptr, kNoTools, kLimit,
             R"j({"conflicts":[["a","b","k"],["a","c","k"],["b","c","k"]],"execution_levels":[["a","b","c"]],"issues":[{"action_id":"a","message":"write conflict on 'k' with action b (no dependency declared)","severity":"warning"},{"action_id":"a","message":"write conflict on 'k' with action c (no dependency declared)","severity":"warning"},{"action_id":"b","message":"write conflict on 'k' with action c (no dependency declared)","severity":"warning"}],"simulated_state":{"k":4},"valid":true})j"},
        // The dependencies of a shared id are those of its last action.
        Case{"SharedIdTakesTheLastDependencies",
             R"j({"actions":[{"id":"d","type":"state_read","expected_effects":{"k":1},"state_dependencies":["k"]},)j"
             R"j({"id":"e","type":"state_read","expected_effects":{"k":2}},)j"
             R"j({"id":"d","type":"state_read"}]})j",
             R"({"k":0})", kNoTools, kLimit,
             R"j({"conflicts":[["d","e","k"]],"execution_levels":[["d","e","d"]],"issues":[{"action_id":"d","message":"write conflict on 'k' with action e (no dependency declared)","severity":"warning"}],"simulated_state":{"k":2},"valid":true})j"},
        // Within one level the higher position writes last; the walk sees
        // the writes of lower positions of its own level.
        Case{"WalkOrderWithinALevel",
             R"j({"actions":[{"id":"a","type":"state_read","expected_effects":{"k":1},"state_dependencies":["k"]},)j"
             R"j({"id":"b","type":"assertion","preconditions":[{"key":"k","value":1}]},)j"
             R"j({"id":"c","type":"state_read","expected_effects":{"k":"last"},"state_dependencies":["k"]}]})j",
             nullptr, kNoTools, kLimit,
             R"j({"conflicts":[],"execution_levels":[["a","b","c"]],"issues":[{"action_id":"a","message":"state dependency 'k' not available at this point","severity":"error"}],"simulated_state":{"k":"last"},"valid":false})j"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckProposal, SummaryFormLeavesOutTheGraph) {
  auto p = ir::parse_proposal(R"j({"actions":[{"id":"w","type":"state_write","parameters":{"key":"x","value":[1]}}]})j");
  ASSERT_TRUE(p);
  const auto r = verify::check_proposal(*p, nullptr, nullptr, 30);
  EXPECT_EQ(verify::to_json(r, verify::ResultForm::summary), R"j({"issues":[],"simulated_state":{"x":[1]},"valid":true})j");
}

TEST(CheckProposal, InitialStateIsCopiedNotChanged) {
  auto p = ir::parse_proposal(R"j({"actions":[{"type":"state_write","parameters":{"key":"x","value":2}}]})j");
  verify::State initial{{"x", 1}};
  const auto r = verify::check_proposal(*p, &initial, nullptr, 30);
  EXPECT_EQ(initial.at("x"), json::Value(1));
  EXPECT_EQ(r.simulated_state.at("x"), json::Value(2));
}


// n undeclared writers of one key make n(n-1)/2 conflicts: all are counted,
// a bounded number is listed with its warnings, and one warning more says
// how many were left out, so the answer stays small however many writers.
TEST(CheckProposal, ConflictsOfManyWritersAreCountedButListedBounded) {
  constexpr std::size_t n = 2000;
  std::string text = R"({"actions":[)";
  for (std::size_t i = 0; i < n; ++i) {
    text += (i ? "," : "") + std::string(R"({"id":"w)") + std::to_string(i) +
            R"(","type":"state_write","parameters":{"key":"k","value":1}})";
  }
  auto p = ir::parse_proposal(text + "]}");
  ASSERT_TRUE(p);
  const auto r = verify::check_proposal(*p, nullptr, nullptr, verify::kNoActionLimit);
  EXPECT_EQ(r.conflict_count, n * (n - 1) / 2);
  ASSERT_EQ(r.conflicts.size(), verify::kMaxListedConflicts);
  EXPECT_EQ(r.conflicts.front(), (verify::WriteConflict{"w0", "w1", "k"}));
  EXPECT_EQ(r.conflicts.back(), (verify::WriteConflict{"w0", "w1000", "k"}));
  ASSERT_EQ(r.issues.size(), verify::kMaxListedConflicts + 1);
  EXPECT_EQ(r.issues.back(), (verify::VerificationIssue{"proposal", verify::Severity::warning,
                                                          "1998000 further write conflicts not listed (1999000 in all)"}));
  EXPECT_TRUE(r.valid);
  EXPECT_LT(verify::to_json(r).size(), 200'000u);

  // As many conflicts as are listed: no note.
  constexpr std::size_t m = 45;  // 990 conflicts
  std::string small = R"({"actions":[)";
  for (std::size_t i = 0; i < m; ++i) {
    small += (i ? "," : "") + std::string(R"({"type":"state_write","parameters":{"key":"k"}})");
  }
  const auto s = verify::check_proposal(*ir::parse_proposal(small + "]}"), nullptr, nullptr, verify::kNoActionLimit);
  EXPECT_EQ(s.conflict_count, 990u);
  EXPECT_EQ(s.conflicts.size(), 990u);
  EXPECT_EQ(s.issues.size(), 990u);
}

}  // namespace
