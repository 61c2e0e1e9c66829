// Action processing and the driver's rules, case by case; validation and
// capabilities; the result records and their totals.
#include <gtest/gtest.h>

#include "executor_fakes.hpp"
#include "qel/engine/idempotency_cache.hpp"
#include "qel/engine/validation.hpp"

namespace json = qel::json;
namespace ir = qel::ir;
using namespace qel::engine;
using namespace qel::engine::testing;
using Kinds = std::vector<std::string>;

namespace {

struct Actions : ::testing::Test {
  std::shared_ptr<Runtime> runtime = Runtime::create();
  std::shared_ptr<ScriptedExecutor> tools = std::make_shared<ScriptedExecutor>();
  void SetUp() override {
    runtime->with_executor(tools);
    for (const char* name : {"t", "broken"}) block(runtime->register_tool(name));
    tools->answer("t", json::Value("ok"));
    tools->on("broken", [](const json::Value&, int) -> Answer { return std::unexpected(std::string("down")); });
  }
  ProposalResult go(std::string_view text) { return run(*runtime, proposal(text)); }
};

ir::Action action(std::string_view text) { return *json::from_str<ir::Action>(text); }

}  // namespace

TEST_F(Actions, ValidationProblemsAreJoinedIntoOneRejection) {
  auto r = go(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"nope",
      "preconditions":[{"key":"k","operator":"exists"}],"state_dependencies":["d1","d2"]}]})");
  EXPECT_EQ(event_kinds(*runtime), (Kinds{"proposal_received", "action_rejected"}));
  EXPECT_EQ(event_data(*runtime)[1], "{}");
  EXPECT_EQ(r.results[0].error,
            "tool 'nope' is not registered; key 'k' does not exist; state dependency 'd1' not found; "
            "state dependency 'd2' not found");
}

TEST_F(Actions, ExpectedEffectsComeAfterTheToolStepAndJoinItsChanges) {
  auto r = go(R"({"id":"p","actions":[
      {"id":"a","type":"state_write","parameters":{"key":"x","value":2},"expected_effects":{"y":3}},
      {"id":"b","type":"state_write","parameters":{"key":"z","value":2},"expected_effects":{"z":1}}]})");
  EXPECT_EQ(r.results[0].state_changes, (json::Object{{"x", 2}, {"y", 3}}));
  EXPECT_EQ(event_data(*runtime)[4], R"({"changes":{"x":2,"y":3}})");
  EXPECT_EQ(r.results[1].state_changes, (json::Object{{"z", 1}}));
  EXPECT_EQ(runtime->state->get("z"), json::Value(1));
}

TEST_F(Actions, ASuccessThatChangesNothingWritesNoStateChanged) {
  auto r = go(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"t"}]})");
  EXPECT_EQ(event_kinds(*runtime),
            (Kinds{"proposal_received", "action_validated", "action_executing", "action_succeeded"}));
  EXPECT_TRUE(r.results[0].state_changes.empty());
}

TEST_F(Actions, RetryWithoutRetriesMakesOneAttempt) {
  go(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"broken","failure_behavior":"retry","max_retries":0}]})");
  EXPECT_EQ(event_kinds(*runtime),
            (Kinds{"proposal_received", "action_validated", "action_executing", "action_failed"}));
}

TEST_F(Actions, FailedIdempotentActionIsNotRemembered) {
  go(R"({"id":"p","actions":[
      {"id":"a","type":"tool_call","tool":"broken","idempotent":true,"failure_behavior":"skip"},
      {"id":"b","type":"tool_call","tool":"broken","idempotent":true,"failure_behavior":"skip"}]})");
  EXPECT_EQ(tools->calls().size(), 2u);
}

TEST_F(Actions, NonIdempotentActionIgnoresTheIdempotencyCache) {
  go(R"({"id":"p","actions":[
      {"id":"a","type":"tool_call","tool":"t","idempotent":true},
      {"id":"b","type":"tool_call","tool":"t"}]})");
  EXPECT_EQ(tools->calls().size(), 2u);
  auto cache = block([](Runtime& r) -> qel::rt::awaitable<std::size_t> {
    co_return (co_await r.idempotency_cache.lock())->size();
  }(*runtime));
  EXPECT_EQ(cache, 1u);
}

TEST(IdempotencyKey, TypeToolAndCanonicalParameters) {
  EXPECT_EQ(idempotency_key(action(R"({"id":"x","type":"tool_call","tool":"t","parameters":{"b":{"d":1,"c":2},"a":"s"}})")),
            R"("tool_call":t:{"a":"s","b":{"c":2,"d":1}})");
  EXPECT_EQ(idempotency_key(action(R"({"id":"y","type":"state_read","parameters":{"key":"k"},"preconditions":[{"key":"z"}]})")),
            R"("state_read"::{"key":"k"})");
  EXPECT_NE(idempotency_key(action(R"({"type":"tool_call","tool":"t"})")),
            idempotency_key(action(R"({"type":"tool_call","tool":"u"})")));
}

TEST_F(Actions, RejectionNeverAborts) {
  auto r = go(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"nope"},
      {"id":"b","type":"tool_call","tool":"t"}]})");
  EXPECT_EQ(r.results[1].status, ActionStatus::succeeded);
}

TEST_F(Actions, AbortInALevelOfTwoRunsOneAtATime) {
  auto r = go(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"broken"},
      {"id":"b","type":"tool_call","tool":"t","failure_behavior":"skip"}]})");
  EXPECT_EQ(r.results[1].error, "skipped due to abort");
  EXPECT_EQ(tools->calls(), std::vector<std::string>{"broken {}"});
}

TEST_F(Actions, BudgetOfZeroActionsSkipsTheFirstAction) {
  runtime->with_cost_budget(CostBudget{.max_actions_executed = 0});
  auto r = go(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"t"}]})");
  EXPECT_EQ(r.results[0].error, "cost budget exceeded");
  EXPECT_EQ(event_kinds(*runtime), (Kinds{"proposal_received"}));
}

TEST_F(Actions, ConcurrentLevelsAreNotHeldBackByTheBudget) {
  runtime->with_cost_budget(CostBudget{.max_actions_executed = 1});
  // Level 1: two writers (concurrent); level 2: two readers of both (concurrent);
  // level 3: one reader of what level 2 wrote, one at a time: skipped.
  auto r = go(R"({"id":"p","actions":[
      {"id":"w1","type":"state_write","parameters":{"key":"a","value":1},"failure_behavior":"skip"},
      {"id":"w2","type":"state_write","parameters":{"key":"b","value":1},"failure_behavior":"skip"},
      {"id":"r1","type":"state_write","parameters":{"key":"c","value":1},"state_dependencies":["a","b"],"failure_behavior":"skip"},
      {"id":"r2","type":"state_write","parameters":{"key":"d","value":1},"state_dependencies":["a","b"],"failure_behavior":"skip"},
      {"id":"last","type":"state_read","parameters":{"key":"c"},"state_dependencies":["c"],"failure_behavior":"skip"}]})");
  std::vector<std::string> statuses;
  for (const auto& res : r.results) statuses.push_back(std::string(json::enum_name(res.status)));
  EXPECT_EQ(statuses, (std::vector<std::string>{"succeeded", "succeeded", "succeeded", "succeeded", "skipped"}));
  EXPECT_EQ(r.results[4].error, "cost budget exceeded");
  EXPECT_EQ(r.cost.actions_executed, 4u);
}

TEST_F(Actions, DurationBudgetCountsSucceededAttempts) {
  runtime->with_cost_budget(CostBudget{.max_total_duration_ms = 0.0});
  auto r = go(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"t"}]})");
  EXPECT_EQ(r.results[0].error, "cost budget exceeded");  // 0 >= 0
}

TEST_F(Actions, DuplicateIdsSortAtTheLaterPositionInCompletionOrder) {
  auto trajectories = std::make_shared<RecordingTrajectories>();
  runtime->with_trajectory_store(trajectories);
  runtime->state->set("k", 0, "python");
  auto r = go(R"({"id":"p","actions":[
      {"id":"d","type":"state_write","parameters":{"key":"k","value":1}},
      {"id":"x","type":"state_read","parameters":{"key":"k"}},
      {"id":"d","type":"state_write","parameters":{"key":"k","value":2}}]})");
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[0].action_id, "x");
  EXPECT_EQ(r.results[1].output, json::Value("written: k"));
  EXPECT_EQ(r.results[1].state_changes, (json::Object{{"k", 1}}));
  EXPECT_EQ(r.results[2].state_changes, (json::Object{{"k", 2}}));
  // The later action's snapshot replaced the earlier one's.
  EXPECT_EQ(trajectories->records.at(0).events[1].state_before, (json::Object{{"k", 1}}));
}

TEST_F(Actions, NoCapabilitiesNeverRefusesAKey) {
  auto r = go(R"({"id":"p","actions":[{"id":"a","type":"state_write","parameters":{"key":"any"}}]})");
  EXPECT_EQ(r.results[0].status, ActionStatus::succeeded);
}

TEST_F(Actions, MaxActionsEqualToTheCountRuns) {
  runtime->with_capabilities(Capabilities{.max_actions = 1});
  auto r = go(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"t"}]})");
  EXPECT_EQ(r.results[0].status, ActionStatus::succeeded);
}

// ---- validation and capabilities

TEST(Validation, Table) {
  StateStore state;
  state.set("nul", nullptr, "python");
  ToolMap tools;
  ToolSchema s = ToolSchema::bare("t");
  s.parameters = *json::parse(R"({"type":"object","required":["a",5,"b","a"]})");
  tools.emplace("t", s);
  ToolSchema odd = ToolSchema::bare("odd");
  odd.parameters = *json::parse(R"({"required":"a"})");
  tools.emplace("odd", odd);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"type":"tool_call","tool":"t","parameters":{"b":null}})",
       {"missing required parameter 'a' for tool 't'", "missing required parameter 'a' for tool 't'"}},
      {R"({"type":"tool_call","tool":"t","parameters":{"a":1,"b":2}})", {}},
      {R"({"type":"tool_call","tool":"odd"})", {}},
      {R"({"type":"tool_call"})", {}},
      {R"({"type":"state_read","tool":"T"})", {"tool 'T' is not registered"}},
      {R"({"type":"tool_call","tool":"nope","preconditions":[{"key":"x","operator":"exists"}],
          "state_dependencies":["nul","m1","m2"]})",
       {"tool 'nope' is not registered", "key 'x' does not exist", "state dependency 'm1' not found",
        "state dependency 'm2' not found"}},
  };
  for (const auto& [text, expected] : cases) {
    ActionValidation v = validate_action(action(text), state, tools);
    std::vector<std::string> got;
    for (const auto& e : v.errors) got.push_back(e.message);
    EXPECT_EQ(got, expected) << text;
  }
  EXPECT_EQ(validate_action(action(R"({"type":"tool_call","tool":"x"})"), state, ToolMap{}).errors.size(), 1u);
}

TEST(Capabilities, ToolsAndKeys) {
  Capabilities both{.allowed_tools = {"a", "b"}, .denied_tools = {"b"}};
  EXPECT_TRUE(allows_tool(both, "a"));
  EXPECT_FALSE(allows_tool(both, "b"));
  EXPECT_FALSE(allows_tool(both, "A"));
  EXPECT_FALSE(allows_tool(both, "c"));
  Capabilities deny_only{.denied_tools = {"x"}};
  EXPECT_TRUE(allows_tool(deny_only, "anything"));
  EXPECT_FALSE(allows_tool(deny_only, "x"));
  EXPECT_TRUE(allows_state_key(Capabilities{}, "k"));
  Capabilities keys{.allowed_state_keys = {"a"}};
  EXPECT_TRUE(allows_state_key(keys, "a"));
  EXPECT_FALSE(allows_state_key(keys, "b"));
}

// ---- result records

TEST(Results, JsonForms) {
  ActionResult bare;
  bare.action_id = "a";
  bare.status = ActionStatus::skipped;
  bare.timestamp = *qel::time::parse_rfc3339("2026-01-02T03:04:05.5Z");
  EXPECT_EQ(to_json(bare), R"({"action_id":"a","status":"skipped","state_changes":{},"timestamp":"2026-01-02T03:04:05.500Z"})");
  ActionResult full = bare;
  full.status = ActionStatus::succeeded;
  full.output = json::Value();
  full.error = "e";
  full.state_changes = {{"z", 1}, {"a", 2}};
  full.duration_ms = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_json(full), R"({"action_id":"a","status":"succeeded","output":null,"error":"e",)"
                           R"("state_changes":{"a":2,"z":1},"duration_ms":null,"timestamp":"2026-01-02T03:04:05.500Z"})");
}

TEST(Results, CostSummary) {
  auto make = [](std::string id, ActionStatus s, std::optional<double> d) {
    ActionResult r;
    r.action_id = std::move(id);
    r.status = s;
    r.duration_ms = d;
    return r;
  };
  std::vector<ActionResult> results = {make("t", ActionStatus::succeeded, 1.5),
                                       make("w", ActionStatus::succeeded, 2.0),
                                       make("?", ActionStatus::succeeded, std::nullopt),
                                       make("x", ActionStatus::rejected, std::nullopt),
                                       make("y", ActionStatus::failed, 0.5),
                                       make("z", ActionStatus::skipped, std::nullopt),
                                       make("v", ActionStatus::validated, 1.0)};
  // The tool-call count and the retries are the run's own counts.
  EXPECT_EQ(compute_cost_summary(results, 2, 7), (CostSummary{2, 5, 1, 5.0, 7}));
}
