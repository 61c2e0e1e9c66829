#include <gtest/gtest.h>

#include <functional>

#include "fake_inference.hpp"
#include "qel/base/log.hpp"
#include "qel/memgine/consolidation.hpp"
#include "qel/memgine/embedding_queue.hpp"
#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::at;
using testing::basis;
using testing::FakeInference;
using testing::run;

struct Pass : testing::Fixture {
  std::shared_ptr<FakeInference> model = std::make_shared<FakeInference>();
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped{sink};

  explicit Pass(bool with_model = true) {
    if (with_model) engine.set_inference(model);
    model->yield = true;  // every model call suspends the pass
    clock->set_now(at(1000));
  }
  ConsolidationReport consolidate() { return run(engine.consolidate()); }
  NodeIndex expiring(std::string body, std::int64_t expires_second) {
    MemoryNode n;
    n.subject = "tmp";
    n.body = std::move(body);
    n.layer = 2;
    n.expires_at = at(expires_second);
    return engine.add_node(std::move(n));
  }
  // Three versions of one fact: b replaced a, c replaced b.
  NodeIndex versions() {
    const NodeIndex a = fact("a", "k", "v1");
    fact("b", "k", "v2", 0, std::string("a"));
    fact("c", "k", "v3", 0, std::string("b"));
    return a;
  }
};

constexpr const char* kEmptyText =
    R"({"expired_pruned":0,"superseded_gc":0,"stale_embeddings_removed":0,"nodes_embedded":0,)"
    R"("domains_evolved":[],"total_nodes":0,"total_edges":0,"embedding_coverage":0.0,"trajectory_insights":0,)"
    R"("model_insights":0,"turns_compacted":0,"summaries_created":0,"conv_facts_extracted":0})";

// Whether a pass would change anything (the Python binding saves the engine
// before a pass only then): what each step could change sets it.
TEST(Consolidation, HasWorkOnlyWhenAStepCouldChangeSomething) {
  struct Case {
    const char* name;
    std::function<void(Pass&)> fill;
    bool work;
  };
  const Case cases[] = {
      {"empty", [](Pass&) {}, false},
      {"facts_and_a_skill", [](Pass& p) {
         p.fact("a", "user", "likes tea");
         p.fact("b", "user", "likes jazz", 0, std::nullopt, {"a"});
         p.engine.ingest_skill("s", "run()", "py", SkillTrigger{}, "d");
       }, false},
      {"a_replaced_fact", [](Pass& p) { p.versions(); }, true},
      {"a_node_that_expires", [](Pass& p) { p.expiring("soon", 5000); }, true},
      {"a_conversation_turn", [](Pass& p) { p.node(NodeType::conversation_turn, 3, "user", "hi", 0); }, true},
      {"a_vector_of_a_removed_node", [](Pass& p) {
         const auto a = p.fact("a", "k", "v");
         p.engine.embeddings[a] = {1.0f};
         p.engine.remove_nodes({a});
       }, true},
  };
  for (const auto& c : cases) {
    Pass p(false);
    c.fill(p);
    EXPECT_EQ(p.engine.consolidation_has_work(), c.work) << c.name;
    if (!c.work) {
      const auto nodes = p.engine.graph.graph.node_count();
      const auto edges = p.engine.edge_count();
      p.consolidate();
      EXPECT_EQ(p.engine.graph.graph.node_count(), nodes) << c.name;
      EXPECT_EQ(p.engine.edge_count(), edges) << c.name;
      EXPECT_FALSE(p.engine.consolidation_has_work()) << c.name;
    }
  }
  Pass with_model(true);
  EXPECT_TRUE(with_model.engine.consolidation_has_work());
}

TEST(Consolidation, EmptyEngineReport) {
  Pass p(false);
  const ConsolidationReport r = p.consolidate();
  EXPECT_EQ(r, ConsolidationReport{});
  EXPECT_EQ(r.to_json(), kEmptyText);
  EXPECT_EQ(json::to_string(r.to_value()),
            R"({"conv_facts_extracted":0,"domains_evolved":[],"embedding_coverage":0.0,"expired_pruned":0,)"
            R"("model_insights":0,"nodes_embedded":0,"stale_embeddings_removed":0,"summaries_created":0,)"
            R"("superseded_gc":0,"total_edges":0,"total_nodes":0,"trajectory_insights":0,"turns_compacted":0})");
}

TEST(Consolidation, ReportCountsEveryStep) {
  Pass p;
  p.expiring("gone", 500);
  p.expiring("due now", 1000);
  p.expiring("later", 2000);
  p.versions();
  EXPECT_EQ(run(p.engine.embed_pending()), 3u);
  p.fact("d", "other", "v4");  // waits in the queue
  p.engine.domain_stats["web"] = DomainOutcomeStats{0, 3, std::nullopt};

  const ConsolidationReport r = p.consolidate();
  EXPECT_EQ(r.to_json(),
            R"({"expired_pruned":2,"superseded_gc":1,"stale_embeddings_removed":1,"nodes_embedded":1,)"
            R"("domains_evolved":[],"total_nodes":4,"total_edges":2,"embedding_coverage":1.0,"trajectory_insights":0,)"
            R"("model_insights":0,"turns_compacted":0,"summaries_created":0,"conv_facts_extracted":0})");
  // The value form holds the same keys and values.
  EXPECT_EQ(r.to_value(), *json::parse(r.to_json()));
  // Evolution got no failed events: no call, the counters stay.
  EXPECT_TRUE(p.model->prompts.empty());
  EXPECT_EQ(p.engine.domain_stats["web"].fail_count, 3u);

  // A second pass right after finds nothing more to do.
  const ConsolidationReport again = p.consolidate();
  EXPECT_EQ(again.expired_pruned + again.superseded_gc + again.stale_embeddings_removed + again.nodes_embedded, 0u);
  EXPECT_EQ(again.total_nodes, 4u);
}

// Both forms of the pass (one that waits for the model, one done at once)
// take a collected skill's trigger with it and count it.
TEST(Consolidation, ACollectedSkillTakesItsTrigger) {
  for (const bool with_model : {true, false}) {
    SCOPED_TRACE(with_model);
    Pass p(with_model);
    for (int i = 0; i < 3; ++i) p.engine.ingest_skill("login", "v" + std::to_string(i), "web", {}, "d", "login");
    EXPECT_EQ(p.engine.fact_count(), 3u);
    const ConsolidationReport r = p.consolidate();
    EXPECT_EQ(r.superseded_gc, 2u);
    EXPECT_EQ(r.total_nodes, 4u);
    EXPECT_EQ(p.engine.fact_count(), 2u);
  }
}

// The report a pass done at once gives is worked out before the change (the
// Python binding hands it over first): it is what the engine holds after.
TEST(Consolidation, ThePlannedReportIsTheEngineAfterTheChange) {
  const std::pair<const char*, std::function<void(Pass&)>> cases[] = {
      {"nothing", [](Pass&) {}},
      {"versions_of_a_fact", [](Pass& p) { p.versions(); }},
      {"versions_among_related_facts",
       [](Pass& p) {
         for (int i = 0; i < 6; ++i) p.fact("u" + std::to_string(i), "user", "likes " + std::to_string(i));
         p.fact("a", "k", "v1");
         p.fact("b", "k", "v2", 0, std::string("a"));
         p.fact("u6", "user", "likes more", 0, std::string("u2"));
         p.fact("u7", "user", "likes most", 0, std::string("u6"));
         p.fact("c", "k", "v3", 0, std::string("b"));
         p.fact("d", "total", "v3 + 1", 0, std::nullopt, {"c", "a"});
       }},
      {"skills_and_their_triggers",
       [](Pass& p) {
         p.fact("t", "skill_trigger:login", "mine");
         for (int i = 0; i < 4; ++i) p.engine.ingest_skill("login", "v" + std::to_string(i), "web", {}, "d", "login");
         p.engine.ingest_skill("other", "o", "web", {}, "d");
       }},
      {"expiring_and_vectors",
       [](Pass& p) {
         const auto a = p.versions();
         p.engine.embeddings[a] = {1.0f};
         p.engine.embeddings[a + 2] = {1.0f};
         p.expiring("gone", 500);
         p.expiring("later", 5000);
         const auto loose = p.fact("x", "loose", "v");
         p.engine.embeddings[loose] = {1.0f};
         p.engine.remove_nodes({loose});  // its vector counted as dropped
         p.engine.embeddings[9999] = {1.0f};  // a vector of no node
         p.engine.embed_queue = {0, 1};
       }},
  };
  for (const auto& [name, fill] : cases) {
    SCOPED_TRACE(name);
    Pass p(false);
    fill(p);
    auto pass = p.engine.plan_consolidation();
    ASSERT_TRUE(pass);
    const ConsolidationReport planned = pass->report;
    const auto nodes = p.engine.graph.graph.node_count();
    EXPECT_EQ(p.engine.apply_consolidation(std::move(*pass)), planned);
    EXPECT_EQ(planned.total_nodes, p.engine.graph.graph.node_count());
    EXPECT_EQ(planned.total_edges, p.engine.edge_count());
    EXPECT_DOUBLE_EQ(planned.embedding_coverage, p.engine.embedding_coverage());
    EXPECT_EQ(nodes - planned.expired_pruned - planned.superseded_gc, planned.total_nodes);
    EXPECT_TRUE(p.engine.embed_queue.empty());
  }
}

TEST(Consolidation, WithoutAModelTheQueueIsDroppedAndTheReportMade) {
  Pass p(false);
  p.versions();
  p.engine.embed_queue = {0, 1, 2};  // as if queued by an earlier model
  const ConsolidationReport r = p.consolidate();
  EXPECT_EQ(r.nodes_embedded, 0u);
  EXPECT_EQ(r.superseded_gc, 1u);
  EXPECT_TRUE(p.engine.embed_queue.empty());
  EXPECT_DOUBLE_EQ(r.embedding_coverage, 0.0);
}

// A node added in a removed node's slot during the pass (here the summary of
// compaction in the slot of the collected fact) has no vector of the removed
// node: it is embedded as itself, and the old vector counts as stale.
TEST(Consolidation, AReusedSlotNeverInheritsAVector) {
  Pass p;
  const NodeIndex a = p.versions();
  EXPECT_EQ(run(p.engine.embed_pending()), 3u);
  const std::vector<float> old_vector = p.engine.embeddings.at(a);
  for (int k = 0; k < 4; ++k) {
    const NodeIndex t = p.node(NodeType::conversation_turn, 3, "user", "small talk " + std::string(1, char('a' + k)), 10 + k);
    p.model->vectors[embedding_text(p.get(t))] = basis(0);
  }
  for (int k = 0; k < 6; ++k) {
    p.node(NodeType::conversation_turn, 3, "user", "recent " + std::string(1200, char('a' + k)), 100 + k);
  }
  p.model->answers.push_back(R"({"summary":"Small talk","key_facts":[]})");

  const ConsolidationReport r = p.consolidate();
  EXPECT_EQ(r.superseded_gc, 1u);
  EXPECT_EQ(r.turns_compacted, 4u);
  EXPECT_EQ(r.summaries_created, 1u);
  EXPECT_EQ(r.stale_embeddings_removed, 5u);  // the collected fact's and the four summarized turns
  const MemoryNode& reused = p.get(a);
  ASSERT_EQ(reused.node_type, NodeType::conversation_summary);
  EXPECT_NE(p.engine.embeddings.at(a), old_vector);
  EXPECT_EQ(p.engine.embeddings.at(a), p.model->vectors.at("summary: Small talk"));
}

TEST(Consolidation, CoverageCountsEveryVectorPerFact) {
  Pass p(false);
  const NodeIndex t = p.node(NodeType::conversation_turn, 3, "user", "hi", 1);
  p.engine.embeddings[t] = basis(1);
  EXPECT_DOUBLE_EQ(p.consolidate().embedding_coverage, 1.0);  // no facts: divided by 1
  p.fact("f", "k", "v");
  p.engine.embeddings[p.engine.graph.layers[kFactsLayer].back()] = basis(2);
  EXPECT_DOUBLE_EQ(p.consolidate().embedding_coverage, 2.0);
}

// The pass's steps emit their events inside the span "memgine.consolidate",
// also after the model made the pass wait, and leave no span behind.
TEST(Consolidation, StepEventsLieInsideThePassSpan) {
  Pass p;
  for (int k = 0; k < 4; ++k) p.node(NodeType::conversation_turn, 3, "user", "chat " + std::string(1, char('a' + k)), k);
  for (int k = 0; k < 6; ++k) p.node(NodeType::conversation_turn, 3, "user", "recent " + std::string(1200, char('a' + k)), 100 + k);
  p.model->answers.push_back(R"({"summary":"S","key_facts":["K"]})");
  p.model->answers.push_back(R"({"summary":"T","key_facts":[]})");
  p.model->answers.push_back(R"({"summary":"U","key_facts":[]})");
  p.model->answers.push_back(R"({"summary":"V","key_facts":[]})");
  p.model->embed_failures = {std::nullopt, std::nullopt, std::string("no embedding model")};
  p.fact("late", "k", "v");  // keeps the queue non-empty for the pass's own step
  p.engine.embed_queue.clear();

  const ConsolidationReport r = p.consolidate();
  EXPECT_EQ(r.turns_compacted, 4u);
  const auto compaction = p.sink->events_with_message("conversation compaction completed");
  ASSERT_EQ(compaction.size(), 1u);
  EXPECT_EQ(compaction[0].span_names(), (std::vector<std::string>{"memgine.consolidate"}));
  bool ingest_inside = false;
  for (const auto& rec : p.sink->records()) {
    if (rec.kind == log::CaptureSink::Kind::enter && rec.span->name == "memgine.ingest_fact") {
      ingest_inside = rec.span->parent_id != 0;
    }
  }
  EXPECT_TRUE(ingest_inside);
  EXPECT_TRUE(log::current_spans().empty());
  EXPECT_FALSE(p.engine.pass_span());
  // Every entry of the pass's span is matched by an exit.
  int depth = 0;
  for (const auto& rec : p.sink->records()) {
    if (rec.kind == log::CaptureSink::Kind::event || rec.span->name != "memgine.consolidate") continue;
    depth += rec.kind == log::CaptureSink::Kind::enter ? 1 : -1;
    EXPECT_GE(depth, 0);
    EXPECT_LE(depth, 1);
  }
  EXPECT_EQ(depth, 0);
}

TEST(Consolidation, EmbeddingWarningLiesInsideThePassSpan) {
  Pass p;
  p.fact("f", "k", "v");
  p.model->embed_failures.push_back("model missing");
  const ConsolidationReport r = p.consolidate();
  EXPECT_EQ(r.nodes_embedded, 0u);
  EXPECT_EQ(p.engine.embed_queue.size(), 1u);
  const auto warnings = p.sink->events_with_message("embed_pending failed, nodes re-queued");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].span_names(), (std::vector<std::string>{"memgine.consolidate"}));
}

}  // namespace
}  // namespace qel::memgine
