// Replanning, the trajectories it ends with, and the learning hooks.
#include <gtest/gtest.h>

#include "executor_fakes.hpp"

namespace json = qel::json;
namespace ir = qel::ir;
using namespace qel::engine;
using namespace qel::engine::testing;
using Kinds = std::vector<std::string>;

namespace {

// A first proposal whose one action fails (retry without retries: no rollback).
constexpr const char* kFailing = R"({"id":"p1","source":"agent","context":{"goal":"g"},"actions":[
    {"id":"a1","type":"tool_call","tool":"broken","parameters":{"x":1},"failure_behavior":"retry","max_retries":0},
    {"id":"a2","type":"state_write","parameters":{"key":"k","value":1}}]})";
constexpr const char* kGood = R"({"id":"p2","actions":[{"id":"b1","type":"tool_call","tool":"search"}]})";
constexpr const char* kBad = R"({"id":"p3","actions":[{"id":"c1","type":"tool_call","tool":"broken",
    "failure_behavior":"retry","max_retries":0}]})";
constexpr const char* kUnregistered = R"({"id":"p4","actions":[{"id":"d1","type":"tool_call","tool":"nope"}]})";

struct Replan : ::testing::Test {
  std::shared_ptr<Runtime> runtime = Runtime::create();
  std::shared_ptr<ScriptedExecutor> tools = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<RecordingTrajectories> trajectories = std::make_shared<RecordingTrajectories>();

  void SetUp() override {
    runtime->with_executor(tools).with_trajectory_store(trajectories);
    for (const char* name : {"search", "broken"}) block(runtime->register_tool(name));
    tools->answer("search", json::Value("found"));
    tools->on("broken", [](const json::Value&, int) -> Answer { return std::unexpected(std::string("down")); });
  }
  std::shared_ptr<ScriptedReplan> callback(std::vector<ScriptedReplan::Reply> replies, std::uint32_t max_replans,
                                           bool verify = true) {
    auto cb = std::make_shared<ScriptedReplan>(std::move(replies));
    runtime->with_replan_callback(cb);
    block(runtime->set_replan_config(ReplanConfig{0, max_replans, verify}));
    return cb;
  }
  // The event kinds with the replanning events' data.
  Kinds replan_events() {
    Kinds out;
    const auto events = events_of(*runtime);
    for (const auto& e : events) {
      std::string kind(qel::eventlog::event_kind_name(e.kind));
      if (kind.starts_with("replan_") || (kind == "action_failed" && !e.action_id)) {
        kind += json::to_string(json::Value(e.data));
        EXPECT_EQ(e.proposal_id, "p1");
        EXPECT_FALSE(e.action_id);
      }
      if (kind == "proposal_received") kind += ":" + *e.proposal_id;
      out.push_back(kind);
    }
    return out;
  }
  // Only proposal_received and the replanning events.
  Kinds outline() {
    Kinds out;
    for (auto& k : replan_events()) {
      if (k.starts_with("proposal_received") || k.starts_with("replan_") || k.starts_with("action_failed{")) {
        out.push_back(k);
      }
    }
    return out;
  }
};

}  // namespace

TEST_F(Replan, DefaultSettingsRunOnceAndRecordFailed) {
  auto result = run(*runtime, proposal(kFailing));
  EXPECT_EQ(outline(), (Kinds{"proposal_received:p1"}));
  EXPECT_EQ(result.proposal_id, "p1");
  ASSERT_EQ(trajectories->records.size(), 1u);
  EXPECT_EQ(trajectories->records[0].outcome, TrajectoryOutcome::failed);
  EXPECT_EQ(trajectories->records[0].replan_attempts, 0u);
}

TEST_F(Replan, AcceptedReplacementSucceeds) {
  auto cb = callback({proposal(kGood)}, 2);
  auto result = run(*runtime, proposal(kFailing));
  EXPECT_EQ(outline(), (Kinds{"proposal_received:p1", R"(replan_attempted{"attempt":1,"failed_count":1})",
                              R"(replan_proposal_received{"attempt":1,"new_action_count":1})",
                              "proposal_received:p2"}));
  EXPECT_EQ(result.proposal_id, "p2");
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].status, ActionStatus::succeeded);

  ASSERT_EQ(cb->contexts().size(), 1u);
  const ReplanContext ctx = cb->contexts()[0];
  EXPECT_EQ(json::to_string(ctx),
            R"({"proposal_id":"p1","failed_actions":[{"action_id":"a1","error":"down","tool":"broken",)"
            R"("parameters":{"x":1}}],"succeeded_action_ids":["a2"],"source":"agent","state_snapshot":{"k":1},)"
            R"("context":{"goal":"g"},"initial_action_count":2,"attempt":1,"replans_remaining":1})");

  ASSERT_EQ(trajectories->records.size(), 1u);
  const Trajectory& t = trajectories->records[0];
  EXPECT_EQ(t.proposal_id, "p1");
  EXPECT_EQ(t.source, "agent");
  EXPECT_EQ(t.action_count, 1u);
  EXPECT_EQ(t.outcome, TrajectoryOutcome::replan_success);
  EXPECT_EQ(t.replan_attempts, 1u);
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].tool, "search");
}

TEST_F(Replan, RejectedReplacementRerunsTheFailedProposal) {
  callback({proposal(kUnregistered)}, 1);
  auto result = run(*runtime, proposal(kFailing));
  EXPECT_EQ(outline(), (Kinds{"proposal_received:p1", R"(replan_attempted{"attempt":1,"failed_count":1})",
                              R"(replan_rejected{"attempt":1,"errors":"tool 'nope' is not registered"})",
                              "proposal_received:p1", R"(replan_exhausted{"attempts":1})"}));
  EXPECT_EQ(result.proposal_id, "p1");
  EXPECT_EQ(trajectories->records.at(0).outcome, TrajectoryOutcome::replan_exhausted);
  EXPECT_EQ(trajectories->records.at(0).replan_attempts, 1u);
}

TEST_F(Replan, WithoutVerificationTheReplacementRunsAsItIs) {
  callback({proposal(kUnregistered)}, 1, /*verify=*/false);
  auto result = run(*runtime, proposal(kFailing));
  EXPECT_EQ(outline(), (Kinds{"proposal_received:p1", R"(replan_attempted{"attempt":1,"failed_count":1})",
                              R"(replan_proposal_received{"attempt":1,"new_action_count":1})",
                              "proposal_received:p4"}));
  EXPECT_EQ(result.results.at(0).status, ActionStatus::rejected);  // rejected is no failure
  EXPECT_EQ(trajectories->records.at(0).outcome, TrajectoryOutcome::replan_success);
}

TEST_F(Replan, CallbackErrorEndsReplanningWithOutcomeFailed) {
  callback({std::unexpected(std::string("no idea"))}, 3);
  auto result = run(*runtime, proposal(kFailing));
  EXPECT_EQ(outline(), (Kinds{"proposal_received:p1", R"(replan_attempted{"attempt":1,"failed_count":1})",
                              R"(replan_exhausted{"attempt":1,"error":"no idea","reason":"callback_error"})"}));
  EXPECT_EQ(result.proposal_id, "p1");
  ASSERT_EQ(trajectories->records.size(), 1u);
  EXPECT_EQ(trajectories->records[0].outcome, TrajectoryOutcome::failed);
  EXPECT_EQ(trajectories->records[0].replan_attempts, 0u);
}

TEST_F(Replan, ExhaustedAfterMaxReplans) {
  auto cb = callback({proposal(kBad), proposal(kBad)}, 2);
  auto result = run(*runtime, proposal(kFailing));
  EXPECT_EQ(outline(), (Kinds{"proposal_received:p1", R"(replan_attempted{"attempt":1,"failed_count":1})",
                              R"(replan_proposal_received{"attempt":1,"new_action_count":1})",
                              "proposal_received:p3", R"(replan_attempted{"attempt":2,"failed_count":1})",
                              R"(replan_proposal_received{"attempt":2,"new_action_count":1})",
                              "proposal_received:p3", R"(replan_exhausted{"attempts":2})"}));
  EXPECT_EQ(cb->contexts().size(), 2u);
  EXPECT_EQ(cb->contexts()[1].attempt, 2u);
  EXPECT_EQ(cb->contexts()[1].replans_remaining, 0u);
  EXPECT_EQ(cb->contexts()[1].proposal_id, "p1");
  EXPECT_EQ(cb->contexts()[1].failed_actions.at(0).action_id, "c1");
  EXPECT_EQ(trajectories->records.at(0).outcome, TrajectoryOutcome::replan_exhausted);
  EXPECT_EQ(trajectories->records.at(0).replan_attempts, 2u);
}

TEST_F(Replan, NoCallbackMeansOneRun) {
  block(runtime->set_replan_config(ReplanConfig{0, 3, true}));
  run(*runtime, proposal(kFailing));
  EXPECT_EQ(outline(), (Kinds{"proposal_received:p1"}));
  EXPECT_EQ(trajectories->records.at(0).outcome, TrajectoryOutcome::failed);
}

TEST_F(Replan, OnlyRejectedOrSkippedIsSuccess) {
  auto cb = callback({proposal(kGood)}, 2);
  run(*runtime, proposal(R"({"id":"p1","actions":[{"id":"r","type":"tool_call","tool":"nope"},
      {"id":"s","type":"tool_call","tool":"broken","failure_behavior":"skip"}]})"));
  EXPECT_TRUE(cb->contexts().empty());
  EXPECT_EQ(trajectories->records.at(0).outcome, TrajectoryOutcome::success);
}

TEST_F(Replan, TrajectoryErrorBecomesAnEvent) {
  trajectories->fail_with = "disk full";
  auto result = run(*runtime, proposal(R"({"id":"p1","actions":[{"id":"b1","type":"tool_call","tool":"search"}]})"));
  EXPECT_EQ(replan_events().back(), R"(action_failed{"trajectory_persist_error":"disk full"})");
  EXPECT_EQ(result.results.at(0).status, ActionStatus::succeeded);
}

TEST_F(Replan, TrajectoryErrorAfterCallbackErrorIsLoggedToo) {
  trajectories->fail_with = "disk full";
  callback({std::unexpected(std::string("no idea"))}, 1);
  run(*runtime, proposal(kFailing));
  const Kinds kinds = replan_events();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[kinds.size() - 2], R"(replan_exhausted{"attempt":1,"error":"no idea","reason":"callback_error"})");
  EXPECT_EQ(kinds.back(), R"(action_failed{"trajectory_persist_error":"disk full"})");
}

TEST(Trajectory, StepsFromResults) {
  auto runtime = Runtime::create();
  auto store = std::make_shared<RecordingTrajectories>();
  auto tools = std::make_shared<ScriptedExecutor>();
  runtime->with_executor(tools).with_trajectory_store(store);
  block(runtime->register_tool("t"));
  tools->answer("t", json::Value(7));
  runtime->state->set("k", "old", "python");
  run(*runtime, proposal(R"({"id":"p","actions":[
      {"id":"w","type":"state_write","parameters":{"key":"k","value":"new"},"failure_behavior":"skip"},
      {"id":"t","type":"tool_call","tool":"t","failure_behavior":"skip"},
      {"id":"n","type":"tool_call","tool":"unregistered","failure_behavior":"skip"}]})"));
  ASSERT_EQ(store->records.size(), 1u);
  const Trajectory& t = store->records[0];
  ASSERT_EQ(t.events.size(), 3u);
  std::string w = json::to_string(t.events[0]);
  // duration varies: check the fields around it.
  EXPECT_TRUE(w.starts_with(R"({"kind":"action_succeeded","action_id":"w","tool":null,"data":{},"duration_ms":)")) << w;
  EXPECT_TRUE(w.ends_with(R"("state_before":{"k":"old"},"state_after":{"k":"new"},"reward":1.0})")) << w;
  EXPECT_EQ(t.events[1].tool, "t");
  EXPECT_FALSE(t.events[1].state_after);
  EXPECT_EQ(t.events[1].state_before, json::Object{});  // ran, touched no key
  EXPECT_EQ(json::to_string(t.events[2]),
            R"({"kind":"action_rejected","action_id":"n","tool":"unregistered",)"
            R"("data":{"error":"tool 'unregistered' is not registered"},"state_before":{},"reward":0.0})");
  EXPECT_EQ(t.action_count, 3u);
}

TEST(Trajectory, SkippedStepHasNoReward) {
  ActionResult skipped = ActionResult::skipped("x", "cost budget exceeded");
  TraceEvent e = trajectory_step_from_result(skipped, proposal(R"({"actions":[]})"), {});
  EXPECT_EQ(json::to_string(e), R"({"kind":"action_skipped","action_id":"x","tool":null,"data":{"error":"cost budget exceeded"}})");
}

TEST(Trajectory, EmptyProposalGivesEmptyEvents) {
  auto runtime = Runtime::create();
  auto store = std::make_shared<RecordingTrajectories>();
  runtime->with_trajectory_store(store);
  run(*runtime, proposal(R"({"id":"e","actions":[]})"));
  ASSERT_EQ(store->records.size(), 1u);
  EXPECT_EQ(store->records[0].action_count, 0u);
  EXPECT_TRUE(store->records[0].events.empty());
}

// ---- learning hooks

namespace {

struct Learning : ::testing::Test {
  std::shared_ptr<Runtime> runtime = Runtime::create();
  std::shared_ptr<ScriptedExecutor> tools = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  void SetUp() override {
    runtime->with_executor(tools).with_learning(memory);
    for (const char* name : {"search", "broken"}) block(runtime->register_tool(name));
    tools->answer("search", json::Value(nullptr));
    tools->on("broken", [](const json::Value&, int) -> Answer { return std::unexpected(std::string("down")); });
  }
};

constexpr const char* kMixed = R"({"id":"p","actions":[
    {"id":"ok","type":"tool_call","tool":"search","failure_behavior":"skip"},
    {"id":"bad","type":"tool_call","tool":"broken","failure_behavior":"retry","max_retries":0},
    {"id":"no","type":"tool_call","tool":"unregistered","failure_behavior":"skip"},
    {"id":"sk","type":"tool_call","tool":"broken","failure_behavior":"skip"}]})";

}  // namespace

TEST_F(Learning, TraceEventsFromResults) {
  run(*runtime, proposal(kMixed));
  ASSERT_EQ(memory->distill_inputs.size(), 1u);
  const auto& events = memory->distill_inputs[0];
  ASSERT_EQ(events.size(), 4u);
  std::string ok = json::to_string(events[0]);
  EXPECT_TRUE(ok.starts_with(R"({"kind":"action_succeeded","action_id":"ok","tool":"search","data":{"output":null},"duration_ms":)")) << ok;
  EXPECT_TRUE(ok.ends_with(R"(,"reward":1.0})")) << ok;
  EXPECT_EQ(json::to_string(events[1]),
            R"({"kind":"action_failed","action_id":"bad","tool":"broken","data":{"error":"down"},"reward":0.0})");
  EXPECT_EQ(json::to_string(events[2]),
            R"({"kind":"action_rejected","action_id":"no","tool":"unregistered",)"
            R"("data":{"error":"tool 'unregistered' is not registered"},"reward":0.0})");
  EXPECT_EQ(json::to_string(events[3]),
            R"({"kind":"action_skipped","action_id":"sk","tool":"broken","data":{"error":"down"}})");
  EXPECT_TRUE(memory->lock_held_every_call);
}

TEST_F(Learning, NothingDistilledWritesNothing) {
  memory->domains = {"web"};
  run(*runtime, proposal(kMixed));
  const Kinds kinds = event_kinds(*runtime);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "skill_distilled"), 0);
  EXPECT_TRUE(memory->evolve_inputs.empty());
}

TEST_F(Learning, DistilledSkillsAndEvolutionOfEachDomain) {
  memory->distilled = {"s1", "s2"};
  memory->domains = {"web", "files", "mail"};
  memory->evolved = {{"web", {"w1"}}, {"files", {}}, {"mail", {"m1", "m2"}}};
  run(*runtime, proposal(kMixed));
  EXPECT_EQ(memory->ingested, (std::vector<std::string>{"s1", "s2"}));
  const auto events = events_of(*runtime);
  Kinds tail;
  for (const auto& e : events) {
    if (e.kind == qel::eventlog::EventKind::skill_distilled || e.kind == qel::eventlog::EventKind::evolution_triggered) {
      EXPECT_EQ(e.proposal_id, "p");
      EXPECT_FALSE(e.action_id);
      tail.push_back(std::string(qel::eventlog::event_kind_name(e.kind)) + json::to_string(json::Value(e.data)));
    }
  }
  EXPECT_EQ(tail, (Kinds{R"(skill_distilled{"skill_names":["s1","s2"],"skills_count":2})",
                         R"(evolution_triggered{"domain":"web","new_skills":1})",
                         R"(evolution_triggered{"domain":"mail","new_skills":2})"}));
  // Each domain is offered the same failures: the failed and the rejected action.
  ASSERT_EQ(memory->evolve_inputs.size(), 3u);
  for (const auto& [domain, failures] : memory->evolve_inputs) {
    ASSERT_EQ(failures.size(), 2u) << domain;
    EXPECT_EQ(failures[0].action_id, "bad");
    EXPECT_EQ(failures[1].action_id, "no");
  }
}

TEST_F(Learning, SuccessOnlyRunSkipsEvolution) {
  memory->distilled = {"s"};
  memory->domains = {"web"};
  run(*runtime, proposal(R"({"id":"p","actions":[{"id":"ok","type":"tool_call","tool":"search"}]})"));
  EXPECT_TRUE(memory->evolve_inputs.empty());
  EXPECT_EQ(event_kinds(*runtime).back(), "skill_distilled");
}

TEST_F(Learning, EmptyRunStillAsksForDistillation) {
  run(*runtime, proposal(R"({"id":"p","actions":[]})"));
  ASSERT_EQ(memory->distill_inputs.size(), 1u);
  EXPECT_TRUE(memory->distill_inputs[0].empty());
}

TEST(LearningOff, NoMemoryEngineNoHooks) {
  auto runtime = Runtime::create();
  run(*runtime, proposal(R"({"id":"p","actions":[]})"));
  EXPECT_EQ(event_kinds(*runtime), (Kinds{"proposal_received"}));
}
