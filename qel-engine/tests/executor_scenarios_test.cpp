// Whole executions: the exact event kinds and results of each kind of run.
#include <gtest/gtest.h>

#include "executor_test_util.hpp"

namespace json = qel::json;
using namespace qel::engine;
using namespace qel::engine::testing;

namespace {

struct Fixture : ::testing::Test {
  std::shared_ptr<Runtime> runtime = Runtime::create();
  std::shared_ptr<ScriptedExecutor> tools = std::make_shared<ScriptedExecutor>();

  void SetUp() override {
    runtime->with_executor(tools);
    for (const char* name : {"search", "flaky", "broken", "fetch"}) block(runtime->register_tool(name));
  }
};

using Scenario = Fixture;

}  // namespace

TEST_F(Scenario, Success) {
  tools->answer("search", json::Object{{"hits", 2}});
  auto result = run(*runtime, proposal(R"({"id":"p1","source":"agent","actions":[
      {"id":"a1","type":"tool_call","tool":"search","parameters":{"q":"x"}},
      {"id":"a2","type":"state_write","parameters":{"key":"k","value":5},"state_dependencies":[]}]})"));
  EXPECT_EQ(event_kinds(*runtime, true),
            (std::vector<std::string>{"proposal_received", "action_validated:a1", "action_executing:a1",
                                      "action_succeeded:a1", "action_validated:a2", "action_executing:a2",
                                      "action_succeeded:a2", "state_changed:a2"}));
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p1","results":[)"
            R"({"action_id":"a1","status":"succeeded","output":{"hits":2},"state_changes":{},"duration_ms":"D","timestamp":"T"},)"
            R"({"action_id":"a2","status":"succeeded","output":"written: k","state_changes":{"k":5},"duration_ms":"D","timestamp":"T"}],)"
            R"("cost":{"tool_calls":1,"actions_executed":2,"actions_skipped":0,"total_duration_ms":"D","retries":0}})");
  EXPECT_EQ(tools->calls(), (std::vector<std::string>{R"(search {"q":"x"})"}));
}
