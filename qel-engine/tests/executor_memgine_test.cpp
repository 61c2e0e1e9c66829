// The executor with the real memory engine behind its narrow interfaces:
// memory context for infer, consolidation, the learning hooks and the
// trajectory files. The adapters here are what a host attaches; records cross
// as their JSON forms, which both sides share.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "executor_fakes.hpp"
#include "fs_fixture.hpp"
#include "qel/memgine/distill.hpp"
#include "qel/memgine/engine.hpp"
#include "qel/memgine/inference.hpp"
#include "qel/memgine/trajectory.hpp"

namespace json = qel::json;
namespace mg = qel::memgine;
using namespace qel::engine;
using namespace qel::engine::testing;
using Kinds = std::vector<std::string>;

namespace {

template <class To, class From>
To through_json(const From& from) {
  auto out = json::from_str<To>(json::to_string(from));
  if (!out) throw std::runtime_error("record does not cross: " + out.error().to_string());
  return std::move(*out);
}

std::vector<mg::TraceEvent> to_memgine(const std::vector<TraceEvent>& events) {
  std::vector<mg::TraceEvent> out;
  for (const auto& e : events) out.push_back(through_json<mg::TraceEvent>(e));
  return out;
}

std::vector<DistilledSkill> from_memgine(const std::vector<mg::DistilledSkill>& skills) {
  std::vector<DistilledSkill> out;
  for (const auto& s : skills) out.push_back({s.name, json::to_value(s)});
  return out;
}

class MemgineAdapter final : public MemoryEngine {
 public:
  explicit MemgineAdapter(mg::Memgine engine) : engine(std::move(engine)) {}
  mg::Memgine engine;

  std::string build_context_default(std::string_view query) override { return engine.build_context_default(query); }
  qel::rt::awaitable<ConsolidationReport> consolidate() override {
    mg::ConsolidationReport r = co_await engine.consolidate();
    co_return ConsolidationReport{r.expired_pruned,      r.superseded_gc,   r.stale_embeddings_removed,
                                  r.nodes_embedded,      r.domains_evolved, r.total_nodes,
                                  r.total_edges,         r.embedding_coverage, r.trajectory_insights,
                                  r.model_insights,      r.turns_compacted, r.summaries_created,
                                  r.conv_facts_extracted};
  }
  qel::rt::awaitable<std::vector<DistilledSkill>> distill_skills(std::vector<TraceEvent> events) override {
    co_return from_memgine(co_await engine.distill_skills(to_memgine(events)));
  }
  void ingest_distilled_skills(const std::vector<DistilledSkill>& skills) override {
    std::vector<mg::DistilledSkill> records;
    for (const auto& s : skills) records.push_back(*json::from_value<mg::DistilledSkill>(s.record));
    engine.ingest_distilled_skills(records);
  }
  std::vector<std::string> domains_needing_evolution() override {
    return engine.domains_needing_evolution(engine.config().evolution_threshold);
  }
  qel::rt::awaitable<std::vector<DistilledSkill>> evolve_skills(std::string domain,
                                                                std::vector<TraceEvent> failures) override {
    co_return from_memgine(co_await engine.evolve_skills(to_memgine(failures), std::move(domain)));
  }
};

class TrajectoryAdapter final : public TrajectoryStore {
 public:
  explicit TrajectoryAdapter(std::filesystem::path folder) : store(std::move(folder)) {}
  mg::TrajectoryStore store;
  std::expected<void, std::string> append(const Trajectory& t) override {
    auto written = store.append(through_json<mg::Trajectory>(t));
    if (!written) return std::unexpected(written.error().to_string());
    return {};
  }
};

// A model that answers generation calls from a script and records the prompts.
class ScriptedModel final : public mg::MemoryInference {
 public:
  std::deque<std::string> answers;
  std::vector<std::string> prompts;
  qel::rt::awaitable<std::expected<std::string, std::string>> generate(mg::ModelPrompt request) override {
    prompts.push_back(request.prompt);
    if (answers.empty()) co_return std::unexpected(std::string("no answer"));
    std::string a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }
  qel::rt::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed(mg::EmbedBatch) override {
    co_return std::unexpected(std::string("no embeddings"));
  }
};

std::string skill_json(const std::string& name) {
  return R"({"name":")" + name + R"(","description":"d","when_to_apply":"w","scope":"global","source":"success",)"
         R"("domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]}})";
}

struct WithMemgine : ::testing::Test {
  std::shared_ptr<Runtime> runtime = Runtime::create();
  std::shared_ptr<ScriptedExecutor> tools = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<MemgineAdapter> memory = std::make_shared<MemgineAdapter>(mg::Memgine());
  void SetUp() override {
    runtime->with_executor(tools).with_learning(memory);
    for (const char* name : {"search", "broken", "memory.consolidate", "infer"}) block(runtime->register_tool(name));
    tools->answer("search", json::Value("found"));
    tools->on("broken", [](const json::Value&, int) -> Answer { return std::unexpected(std::string("down")); });
  }
};

}  // namespace

TEST_F(WithMemgine, FactsBecomeTheContextOfInfer) {
  mg::NewFact fact;
  fact.fact_id = "f1";
  fact.key = "deploy target";
  fact.value = "the staging cluster is blue";
  fact.authority = "user";
  memory->engine.ingest_fact(fact);
  auto inference = std::make_shared<FakeInference>();
  inference->answers["infer"] = json::Value("ok");
  runtime->with_inference(inference);
  run(*runtime, proposal(R"({"id":"p","actions":[{"id":"i","type":"tool_call","tool":"infer",
      "parameters":{"prompt":"which cluster is the deploy target?"}}]})"));
  ASSERT_EQ(inference->calls.size(), 1u);
  auto handed = json::parse(inference->calls[0].substr(std::string("infer ").size()));
  ASSERT_TRUE(handed);
  const std::string* context = (*handed)["context"].get_string();
  ASSERT_TRUE(context) << inference->calls[0];
  EXPECT_NE(context->find("the staging cluster is blue"), std::string::npos) << *context;
}

TEST_F(WithMemgine, ConsolidateReportsTheRealPass) {
  mg::NewFact fact;
  fact.fact_id = "f1";
  fact.key = "k";
  fact.value = "v";
  fact.authority = "user";
  memory->engine.ingest_fact(fact);
  auto result = run(*runtime, proposal(R"({"id":"p","actions":[{"id":"c","type":"tool_call","tool":"memory.consolidate"}]})"));
  ASSERT_EQ(result.results.at(0).status, ActionStatus::succeeded);
  const json::Value& report = *result.results[0].output;
  EXPECT_EQ(report["total_nodes"], json::Value(memory->engine.graph.graph.node_count()));
  EXPECT_EQ(report.get_object()->size(), 13u);
  EXPECT_EQ(event_kinds(*runtime).at(3), "consolidated");
}

TEST_F(WithMemgine, LearningHooksDistilAndStoreSkills) {
  auto model = std::make_shared<ScriptedModel>();
  memory->engine.set_inference(model);
  model->answers = {"[" + skill_json("retry-search") + "]", "[" + skill_json("avoid-broken") + "]"};
  run(*runtime, proposal(R"({"id":"p","actions":[
      {"id":"a","type":"tool_call","tool":"search","failure_behavior":"skip"},
      {"id":"b","type":"tool_call","tool":"broken","failure_behavior":"retry","max_retries":0}]})"));
  EXPECT_EQ(model->prompts.size(), 2u);  // successes, then failures
  const auto events = events_of(*runtime);
  ASSERT_EQ(events.back().kind, qel::eventlog::EventKind::skill_distilled);
  EXPECT_EQ(json::to_string(json::Value(events.back().data)),
            R"({"skill_names":["retry-search","avoid-broken"],"skills_count":2})");
  const auto found = memory->engine.find_skill("", "", "retry search", 10);
  EXPECT_FALSE(found.empty());
}

TEST(WithMemgineTrajectories, OneValidJsonLinePerExecutionInTheFileOfTheRecordsDate) {
  TempTree tree("memgine_trajectories");
  const auto folder = tree.root() / "deep" / "er";
  auto runtime = Runtime::create();
  runtime->with_trajectory_store(std::make_shared<TrajectoryAdapter>(folder));
  runtime->state->set("k", 0, "python");
  const qel::Timestamp before = qel::time::now();
  run(*runtime, proposal(R"({"id":"p1","source":"s","actions":[
      {"id":"w","type":"state_write","parameters":{"key":"k","value":1}}]})"));
  run(*runtime, proposal(R"({"id":"p2","actions":[]})"));
  const qel::Timestamp after = qel::time::now();
  ASSERT_EQ(before.date(), after.date()) << "ran across midnight UTC; run again";

  const auto file = folder / ("trajectories-" + before.date().to_string() + ".jsonl");
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::vector<mg::Trajectory> records;
  for (std::string line; std::getline(in, line);) {
    ASSERT_TRUE(json::parse(line)) << line;
    auto record = json::from_str<mg::Trajectory>(line);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->timestamp.date(), before.date());
    records.push_back(std::move(*record));
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].proposal_id, "p1");
  EXPECT_EQ(records[0].source, "s");
  EXPECT_EQ(records[0].action_count, 1u);
  EXPECT_EQ(records[0].outcome, mg::TrajectoryOutcome::success);
  ASSERT_EQ(records[0].events.size(), 1u);
  EXPECT_EQ(records[0].events[0].state_before, (json::Object{{"k", 0}}));
  EXPECT_EQ(records[0].events[0].state_after, (json::Object{{"k", 1}}));
  EXPECT_EQ(records[0].events[0].reward, 1.0);
  EXPECT_EQ(records[1].proposal_id, "p2");
  EXPECT_TRUE(records[1].events.empty());
}

TEST(WithMemgineTrajectories, AStoreThatCannotWriteBecomesAnEvent) {
  TempTree tree("memgine_trajectories_bad");
  const std::string blocker = tree.file("blocker", "x");
  auto runtime = Runtime::create();
  runtime->with_trajectory_store(std::make_shared<TrajectoryAdapter>(std::filesystem::path(blocker) / "sub"));
  run(*runtime, proposal(R"({"id":"p","actions":[]})"));
  const auto events = events_of(*runtime);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, qel::eventlog::EventKind::action_failed);
  EXPECT_FALSE(events[1].action_id);
  const std::string* text = events[1].data.at("trajectory_persist_error").get_string();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("(os error 20)")) << *text;
}
