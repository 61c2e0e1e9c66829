// Whole executions: the exact event kinds, event data and results of each
// kind of run.
#include <gtest/gtest.h>

#include "executor_fakes.hpp"
#include "qel/base/log.hpp"

namespace json = qel::json;
namespace qlog = qel::log;
using namespace qel::engine;
using namespace qel::engine::testing;
using Kinds = std::vector<std::string>;

namespace {

struct Scenario : ::testing::Test {
  std::shared_ptr<Runtime> runtime = Runtime::create();
  std::shared_ptr<ScriptedExecutor> tools = std::make_shared<ScriptedExecutor>();

  void SetUp() override {
    runtime->with_executor(tools);
    for (const char* name : {"search", "flaky", "broken", "fetch"}) block(runtime->register_tool(name));
    tools->answer("search", json::Object{{"hits", 2}});
    tools->on("broken", [](const json::Value&, int call) -> Answer {
      return std::unexpected("boom " + std::to_string(call));
    });
  }
  ProposalResult go(std::string_view text) { return run(*runtime, proposal(text)); }
};

std::vector<long long> retry_pauses(const qlog::CaptureSink& sink) {
  std::vector<long long> out;
  for (const auto& e : sink.events_with_message("retry pause")) {
    out.push_back(std::get<std::int64_t>(e.field("pause_ms")->get()));
  }
  return out;
}

}  // namespace

TEST_F(Scenario, Success) {
  auto result = go(R"({"id":"p1","source":"agent","actions":[
      {"id":"a1","type":"tool_call","tool":"search","parameters":{"q":"x"}},
      {"id":"a2","type":"state_write","parameters":{"key":"k","value":5}}]})");
  EXPECT_EQ(event_kinds(*runtime, true),
            (Kinds{"proposal_received", "action_validated:a1", "action_executing:a1", "action_succeeded:a1",
                   "action_validated:a2", "action_executing:a2", "action_succeeded:a2", "state_changed:a2"}));
  EXPECT_EQ(event_data(*runtime)[0], R"({"action_count":2,"source":"agent"})");
  EXPECT_EQ(event_data(*runtime)[7], R"({"changes":{"k":5}})");
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p1","results":[)"
            R"({"action_id":"a1","status":"succeeded","output":{"hits":2},"state_changes":{},"duration_ms":"D","timestamp":"T"},)"
            R"({"action_id":"a2","status":"succeeded","output":"written: k","state_changes":{"k":5},"duration_ms":"D","timestamp":"T"}],)"
            R"("cost":{"tool_calls":1,"actions_executed":2,"actions_skipped":0,"total_duration_ms":"D","retries":0}})");
  EXPECT_EQ(tools->calls(), (std::vector<std::string>{R"(search {"q":"x"})"}));
  // Every event of the run names the proposal; per-action events the action.
  for (const auto& e : events_of(*runtime)) EXPECT_EQ(e.proposal_id, "p1");
  // One proposal span and one child span per action, all ended Ok.
  auto spans = spans_of(*runtime);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "proposal.execute");
  EXPECT_EQ(spans[1].name, "action.tool_call");
  EXPECT_EQ(spans[2].name, "action.state_write");
  EXPECT_EQ(spans[1].parent_span_id, spans[0].span_id);
  EXPECT_EQ(spans[1].trace_id, spans[0].trace_id);
  EXPECT_EQ(json::to_string(json::Value(spans[1].attributes)), R"({"action_id":"a1","tool":"search"})");
  EXPECT_EQ(json::to_string(json::Value(spans[2].attributes)), R"({"action_id":"a2"})");
  for (const auto& s : spans) EXPECT_EQ(s.status, qel::eventlog::SpanStatus::Ok);
}

TEST_F(Scenario, RetryThenSuccessPausesHundredThenTwoHundredMs) {
  auto sink = std::make_shared<qlog::CaptureSink>();
  qlog::ScopedSink scoped(sink);
  tools->fail_then("flaky", 2, json::Value("ok"));
  auto result = go(R"({"id":"p","actions":[
      {"id":"r","type":"tool_call","tool":"flaky","failure_behavior":"retry","max_retries":2}]})");
  EXPECT_EQ(event_kinds(*runtime),
            (Kinds{"proposal_received", "action_validated", "action_executing", "action_failed", "action_retrying",
                   "action_executing", "action_failed", "action_retrying", "action_executing", "action_succeeded"}));
  const auto data = event_data(*runtime);
  EXPECT_EQ(data[3], R"({"attempt":1,"error":"boom 1"})");
  EXPECT_EQ(data[4], R"({"attempt":2})");
  EXPECT_EQ(data[6], R"({"attempt":2,"error":"boom 2"})");
  EXPECT_EQ(data[7], R"({"attempt":3})");
  EXPECT_EQ(retry_pauses(*sink), (std::vector<long long>{100, 200}));
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p","results":[{"action_id":"r","status":"succeeded","output":"ok","state_changes":{},)"
            R"("duration_ms":"D","timestamp":"T"}],"cost":{"tool_calls":1,"actions_executed":1,"actions_skipped":0,)"
            R"("total_duration_ms":"D","retries":2}})");
  // The diagnostic spans: "action completed" inside action.process inside proposal.execute.
  auto completed = sink->events_with_message("action completed");
  ASSERT_EQ(completed.size(), 1u);
  ASSERT_EQ(completed[0].span_names(), (std::vector<std::string>{"action.process"}));
  std::uint64_t execution_span = 0;
  for (const auto& rec : sink->records()) {
    if (rec.span && rec.span->name == "proposal.execute") execution_span = rec.span->id;
  }
  EXPECT_NE(execution_span, 0u);
  EXPECT_EQ(completed[0].spans[0]->parent_id, execution_span);
  EXPECT_EQ(completed[0].field("status")->to_string(), "succeeded");
}

TEST_F(Scenario, RetryExhausted) {
  auto result = go(R"({"id":"p","actions":[
      {"id":"r","type":"tool_call","tool":"broken","failure_behavior":"retry","max_retries":2}]})");
  EXPECT_EQ(event_kinds(*runtime),
            (Kinds{"proposal_received", "action_validated", "action_executing", "action_failed", "action_retrying",
                   "action_executing", "action_failed", "action_retrying", "action_executing", "action_failed"}));
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p","results":[{"action_id":"r","status":"failed","error":"boom 3","state_changes":{},)"
            R"("timestamp":"T"}],"cost":{"tool_calls":0,"actions_executed":1,"actions_skipped":0,)"
            R"("total_duration_ms":0.0,"retries":2}})");
  EXPECT_EQ(spans_of(*runtime)[1].status, qel::eventlog::SpanStatus::Error);
  EXPECT_EQ(spans_of(*runtime)[0].status, qel::eventlog::SpanStatus::Ok);  // retry failures do not abort
}

TEST_F(Scenario, SkipMakesOneAttemptWhateverMaxRetries) {
  auto result = go(R"({"id":"p","actions":[
      {"id":"s","type":"tool_call","tool":"broken","failure_behavior":"skip","max_retries":5}]})");
  EXPECT_EQ(event_kinds(*runtime),
            (Kinds{"proposal_received", "action_validated", "action_executing", "action_failed"}));
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p","results":[{"action_id":"s","status":"skipped","error":"boom 1","state_changes":{},)"
            R"("timestamp":"T"}],"cost":{"tool_calls":0,"actions_executed":0,"actions_skipped":1,)"
            R"("total_duration_ms":0.0,"retries":0}})");
  EXPECT_EQ(spans_of(*runtime)[1].status, qel::eventlog::SpanStatus::Unset);
}

TEST_F(Scenario, AbortRollsBackAndSkipsTheRest) {
  runtime->state->set("k", 0, "python");
  const char* text = R"({"id":"p","actions":[
      {"id":"a1","type":"state_write","parameters":{"key":"k","value":1},"idempotent":true},
      {"id":"a2","type":"tool_call","tool":"broken","state_dependencies":["k"]},
      {"id":"a3","type":"state_write","parameters":{"key":"m","value":2},"state_dependencies":["k"]},
      {"id":"a4","type":"state_read","parameters":{"key":"m"},"state_dependencies":["m"]}]})";
  auto result = go(text);
  EXPECT_EQ(event_kinds(*runtime, true),
            (Kinds{"proposal_received", "action_validated:a1", "action_executing:a1", "action_succeeded:a1",
                   "state_changed:a1", "action_validated:a2", "action_executing:a2", "action_failed:a2",
                   "state_snapshot", "state_rollback"}));
  const auto data = event_data(*runtime);
  EXPECT_EQ(data[8], R"({"state":{"k":0}})");
  EXPECT_EQ(data[9], R"({"rolled_back_to":"pre-proposal snapshot"})");
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p","results":[)"
            R"({"action_id":"a1","status":"succeeded","output":"written: k","state_changes":{"k":1},"duration_ms":"D","timestamp":"T"},)"
            R"({"action_id":"a2","status":"failed","error":"boom 1","state_changes":{},"timestamp":"T"},)"
            R"({"action_id":"a3","status":"skipped","error":"skipped due to abort","state_changes":{},"timestamp":"T"},)"
            R"({"action_id":"a4","status":"skipped","error":"skipped due to earlier abort","state_changes":{},"timestamp":"T"}],)"
            R"("cost":{"tool_calls":0,"actions_executed":2,"actions_skipped":2,"total_duration_ms":"D","retries":0}})");
  EXPECT_EQ(runtime->state->snapshot(), (json::Object{{"k", 0}}));
  EXPECT_EQ(runtime->state->journal_len(), 1u);
  EXPECT_EQ(spans_of(*runtime)[0].status, qel::eventlog::SpanStatus::Error);
  // The rolled-back idempotent success was forgotten: it runs again.
  go(text);
  const auto kinds = event_kinds(*runtime);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "action_deduplicated"), 0);
}

TEST_F(Scenario, IdempotentReuse) {
  auto result = go(R"({"id":"p","actions":[
      {"id":"i1","type":"tool_call","tool":"search","parameters":{"q":"x","n":{"b":1,"a":2}},"idempotent":true},
      {"id":"i2","type":"tool_call","tool":"search","parameters":{"n":{"a":2,"b":1},"q":"x"},"idempotent":true}]})");
  EXPECT_EQ(event_kinds(*runtime, true),
            (Kinds{"proposal_received", "action_validated:i1", "action_executing:i1", "action_succeeded:i1",
                   "action_deduplicated:i2"}));
  EXPECT_EQ(event_data(*runtime)[4], R"({"cached_action_id":"i1"})");
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p","results":[)"
            R"({"action_id":"i1","status":"succeeded","output":{"hits":2},"state_changes":{},"duration_ms":"D","timestamp":"T"},)"
            R"({"action_id":"i2","status":"succeeded","output":{"hits":2},"state_changes":{},"duration_ms":0.0,"timestamp":"T"}],)"
            R"("cost":{"tool_calls":2,"actions_executed":2,"actions_skipped":0,"total_duration_ms":"D","retries":0}})");
  EXPECT_EQ(tools->calls().size(), 1u);
}

TEST_F(Scenario, PolicyDenial) {
  block([](Runtime& r) -> qel::rt::awaitable<void> {
    auto policies = co_await r.policies->write();
    policies->register_policy("p1", [](const qel::ir::Action& a, const StateStore&) -> std::optional<std::string> {
      if (a.tool == "search") return "no searching";
      return std::nullopt;
    });
    policies->register_policy("p2", [](const qel::ir::Action&, const StateStore&) -> std::optional<std::string> {
      return "never";
    });
  }(*runtime));
  auto result = go(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"search"}]})");
  EXPECT_EQ(event_kinds(*runtime), (Kinds{"proposal_received", "policy_violation"}));
  EXPECT_EQ(event_data(*runtime)[1], "{}");
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p","results":[{"action_id":"a","status":"rejected",)"
            R"("error":"policy 'p1': no searching; policy 'p2': never","state_changes":{},"timestamp":"T"}],)"
            R"("cost":{"tool_calls":0,"actions_executed":1,"actions_skipped":0,"total_duration_ms":0.0,"retries":0}})");
  EXPECT_TRUE(tools->calls().empty());
  EXPECT_EQ(spans_of(*runtime)[0].status, qel::eventlog::SpanStatus::Ok);  // a rejection never aborts
}

TEST_F(Scenario, RateLimitedToolWaitsForItsToken) {
  ClockSleeper sleeper{std::make_shared<qel::time::ManualClock>()};
  runtime->rate_limiter = std::make_shared<RateLimiter>(sleeper.clock, sleeper.fn());
  ToolSchema schema = ToolSchema::bare("fetch");
  schema.rate_limit = RateLimitConfig{1, 2.0};
  ASSERT_TRUE(block(runtime->register_tool_schema(schema)));
  tools->answer("fetch", json::Value("page"));
  auto result = go(R"({"id":"p","actions":[
      {"id":"f1","type":"tool_call","tool":"fetch","parameters":{"u":1}},
      {"id":"f2","type":"tool_call","tool":"fetch","parameters":{"u":2}}]})");
  EXPECT_EQ(event_kinds(*runtime, true),
            (Kinds{"proposal_received", "action_validated:f1", "action_executing:f1", "action_succeeded:f1",
                   "action_validated:f2", "action_executing:f2", "action_succeeded:f2"}));
  ASSERT_EQ(sleeper.slept->size(), 1u);  // the second call waited one refill
  EXPECT_EQ((*sleeper.slept)[0], std::chrono::seconds(2));
  EXPECT_EQ(result.results[1].status, ActionStatus::succeeded);
  EXPECT_EQ(tools->calls().size(), 2u);
}

TEST_F(Scenario, CostBudgetExhausted) {
  runtime->with_cost_budget(CostBudget{.max_tool_calls = 1});
  auto result = go(R"({"id":"p","actions":[
      {"id":"w1","type":"state_write","parameters":{"key":"a","value":1}},
      {"id":"t1","type":"tool_call","tool":"search"},
      {"id":"t2","type":"tool_call","tool":"search"},
      {"id":"w2","type":"state_write","parameters":{"key":"b","value":2}}]})");
  EXPECT_EQ(event_kinds(*runtime, true),
            (Kinds{"proposal_received", "action_validated:w1", "action_executing:w1", "action_succeeded:w1",
                   "state_changed:w1", "action_validated:t1", "action_executing:t1", "action_succeeded:t1"}));
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p","results":[)"
            R"({"action_id":"w1","status":"succeeded","output":"written: a","state_changes":{"a":1},"duration_ms":"D","timestamp":"T"},)"
            R"({"action_id":"t1","status":"succeeded","output":{"hits":2},"state_changes":{},"duration_ms":"D","timestamp":"T"},)"
            R"({"action_id":"t2","status":"skipped","error":"cost budget exceeded","state_changes":{},"timestamp":"T"},)"
            R"({"action_id":"w2","status":"skipped","error":"cost budget exceeded","state_changes":{},"timestamp":"T"}],)"
            R"("cost":{"tool_calls":1,"actions_executed":2,"actions_skipped":2,"total_duration_ms":"D","retries":0}})");
  EXPECT_EQ(runtime->state->get("a"), json::Value(1));  // no rollback for a budget
}

TEST_F(Scenario, CapabilityLimitExceeded) {
  runtime->with_capabilities(Capabilities{.max_actions = 1});
  runtime->state->set("k", 0, "python");
  auto result = go(R"({"id":"p","actions":[
      {"id":"a","type":"state_write","parameters":{"key":"k","value":1}},
      {"id":"b","type":"tool_call","tool":"search"}]})");
  EXPECT_EQ(event_kinds(*runtime), (Kinds{"proposal_received"}));
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p","results":[)"
            R"({"action_id":"a","status":"rejected","error":"capability denied: proposal has 2 actions, max allowed is 1","state_changes":{},"timestamp":"T"},)"
            R"({"action_id":"b","status":"rejected","error":"capability denied: proposal has 2 actions, max allowed is 1","state_changes":{},"timestamp":"T"}],)"
            R"("cost":{"tool_calls":0,"actions_executed":0,"actions_skipped":0,"total_duration_ms":0.0,"retries":0}})");
  EXPECT_EQ(runtime->state->journal_len(), 1u);
  auto spans = spans_of(*runtime);
  ASSERT_EQ(spans.size(), 1u);  // begun, never ended
  EXPECT_FALSE(spans[0].end_time);
}

TEST_F(Scenario, CapabilityDeniesToolsAndStateKeys) {
  runtime->with_capabilities(Capabilities{.max_actions = 3, .denied_tools = {"search"}, .allowed_state_keys = {"a"}});
  auto result = go(R"({"id":"p","actions":[
      {"id":"t","type":"tool_call","tool":"search"},
      {"id":"w","type":"state_write","parameters":{"key":"b","value":1}},
      {"id":"ok","type":"state_write","parameters":{"key":"a","value":1}}]})");
  EXPECT_EQ(event_kinds(*runtime, true),
            (Kinds{"proposal_received", "action_rejected:t", "action_rejected:w", "action_validated:ok",
                   "action_executing:ok", "action_succeeded:ok", "state_changed:ok"}));
  EXPECT_EQ(result.results[0].error, "capability denied: tool 'search' not allowed");
  EXPECT_EQ(result.results[1].error, "capability denied: state key 'b' not allowed");
  EXPECT_EQ(result.results[2].status, ActionStatus::succeeded);
}

TEST_F(Scenario, MemoryConsolidate) {
  auto memory = std::make_shared<FakeMemory>();
  memory->report.expired_pruned = 1;
  memory->report.nodes_embedded = 3;
  memory->report.domains_evolved = {"web"};
  memory->report.total_nodes = 10;
  memory->report.total_edges = 4;
  memory->report.embedding_coverage = 0.5;
  runtime->with_learning(memory);
  block(runtime->register_tool("memory.consolidate"));
  auto result = go(R"({"id":"p","actions":[{"id":"c","type":"tool_call","tool":"memory.consolidate"}]})");
  EXPECT_EQ(event_kinds(*runtime, true),
            (Kinds{"proposal_received", "action_validated:c", "action_executing:c", "consolidated",
                   "action_succeeded:c"}));
  const auto events = events_of(*runtime);
  EXPECT_FALSE(events[3].proposal_id);
  EXPECT_EQ(event_data(*runtime)[3],
            R"({"domains_evolved":["web"],"expired_pruned":1,"nodes_embedded":3,"stale_embeddings_removed":0,)"
            R"("superseded_gc":0,"total_edges":4,"total_nodes":10})");
  EXPECT_EQ(json::to_string(*result.results[0].output),
            R"({"conv_facts_extracted":0,"domains_evolved":["web"],"embedding_coverage":0.5,"expired_pruned":1,)"
            R"("model_insights":0,"nodes_embedded":3,"stale_embeddings_removed":0,"summaries_created":0,)"
            R"("superseded_gc":0,"total_edges":4,"total_nodes":10,"trajectory_insights":0,"turns_compacted":0})");
  EXPECT_EQ(memory->consolidations, 1);
  EXPECT_TRUE(memory->lock_held_every_call);
  EXPECT_TRUE(tools->calls().empty());
}

TEST_F(Scenario, MemoryConsolidateWithoutMemoryEngine) {
  block(runtime->register_tool("memory.consolidate"));
  auto result = go(R"({"id":"p","actions":[{"id":"c","type":"tool_call","tool":"memory.consolidate",
      "failure_behavior":"skip"}]})");
  EXPECT_EQ(event_kinds(*runtime), (Kinds{"proposal_received", "action_validated", "action_executing", "action_failed"}));
  EXPECT_EQ(result.results[0].error, "memory.consolidate requires memgine (attach with with_learning)");
  EXPECT_TRUE(tools->calls().empty());
}

TEST_F(Scenario, EmptyProposal) {
  auto result = go(R"({"id":"p","source":"s","actions":[]})");
  EXPECT_EQ(event_kinds(*runtime), (Kinds{"proposal_received"}));
  EXPECT_EQ(event_data(*runtime)[0], R"({"action_count":0,"source":"s"})");
  EXPECT_EQ(masked(result),
            R"({"proposal_id":"p","results":[],"cost":{"tool_calls":0,"actions_executed":0,"actions_skipped":0,)"
            R"("total_duration_ms":0.0,"retries":0}})");
  EXPECT_EQ(spans_of(*runtime)[0].status, qel::eventlog::SpanStatus::Ok);
}

// The cost counts actions, not ids: two succeeded tool calls and a state
// write that all carry the id "a" are two tool calls.
TEST_F(Scenario, ToolCallsAreCountedPerActionWhenIdsRepeat) {
  auto result = go(R"({"id":"p","actions":[
      {"id":"a","type":"tool_call","tool":"search","parameters":{"q":1}},
      {"id":"a","type":"tool_call","tool":"search","parameters":{"q":2}},
      {"id":"a","type":"state_write","parameters":{"key":"k","value":1}}]})");
  ASSERT_EQ(result.results.size(), 3u);
  for (const auto& r : result.results) EXPECT_EQ(r.status, ActionStatus::succeeded);
  EXPECT_EQ(result.cost.tool_calls, 2u);
  EXPECT_EQ(result.cost.actions_executed, 3u);
}
