#include <gtest/gtest.h>

#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::Fixture;

// A model that is never called: its presence alone decides whether nodes are
// queued for embedding.
struct NullModel final : MemoryInference {
  boost::asio::awaitable<std::expected<std::string, std::string>> generate(ModelPrompt) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed(EmbedBatch) override {
    co_return std::unexpected(std::string("unused"));
  }
};

TEST(MemgineConfig, Check) {
  EXPECT_TRUE(Memgine::create());
  struct Case {
    const char* name;
    MemgineConfig config;
    std::string error;
  };
  MemgineConfig too_much;
  too_much.environment_fraction = 0.25;
  MemgineConfig too_little;
  too_little.identity_fraction = 0;
  MemgineConfig thresholds;
  thresholds.soft_threshold = thresholds.hard_threshold = 0.9;
  const Case cases[] = {
      {"sum_1_1", too_much, "invalid memgine config: \"Layer fractions must sum to 1.0, got 1.1\""},
      {"sum_printed_in_full", too_little,
       "invalid memgine config: \"Layer fractions must sum to 1.0, got 0.9500000000000001\""},
      {"equal_thresholds", thresholds, "invalid memgine config: \"Soft threshold must be < hard threshold\""},
  };
  for (const auto& c : cases) {
    const auto m = Memgine::create(c.config);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code, ErrorCode::invalid_config);
    EXPECT_EQ(m.error().to_string(), c.error) << c.name;
  }
}

TEST(Memgine, FactCountSkipsSkillsReplacedAndRemovedNodes) {
  Fixture f;
  f.fact("a", "k", "one");
  const auto b = f.fact("b", "k2", "two");
  f.fact("c", "k", "three", 0, "a");  // a becomes superseded
  f.engine.ingest_skill("s", "code", "py", {"p", "u", {"x"}}, "d");  // skill + trigger fact
  EXPECT_EQ(f.engine.fact_count(), 3u);  // b, c and the trigger node
  f.engine.remove_nodes({b});
  EXPECT_EQ(f.engine.fact_count(), 2u);
}

// The running count agrees with a recount of the facts layer after every
// kind of change: ingestion, replacement, skills and their replacement, other
// layers, unindexing, removal, garbage collection, slot reuse and clearing.
TEST(Memgine, FactCountFollowsEveryChange) {
  Fixture f;
  const auto recount = [&] { return f.engine.current_facts().size(); };
  const auto check = [&](const char* step) { EXPECT_EQ(f.engine.fact_count(), recount()) << step; };
  f.fact("a", "k", "one");
  check("fact");
  f.fact("a", "k", "one again");  // a repeated id: "a-2"
  check("repeated id");
  f.fact("b", "k", "two", 0, "a");
  check("supersedes by id");
  f.fact("c", "k", "three", 0, "k");
  check("supersedes by subject");
  f.fact("d", "k", "four", 0, "d");  // names itself: replaces nothing
  check("supersedes itself");
  f.engine.ingest_skill("s", "code", "py", {"p", "u", {"x"}}, "d");
  f.engine.ingest_skill("s", "code2", "py", {"p", "u", {"x"}}, "d", "s");
  check("skills");
  f.node(NodeType::fact, 1, "who", "identity layer fact", 0);
  f.node(NodeType::environment, 4, "env", "sunny", 0);
  const auto loose = f.node(NodeType::fact, 2, "loose", "added as a node", 0, "loose");
  check("other layers");
  f.engine.unindex_node(loose, "loose", 3, std::string("loose"));  // not its own list: stays listed
  check("unindex from another list");
  f.engine.unindex_node(loose, "loose", 2, std::string("loose"));
  check("unindex");
  f.engine.remove_nodes({loose});
  check("remove an unlisted node");
  const auto e = f.fact("e", "k2", "five");
  f.engine.remove_nodes({e});
  check("remove");
  f.fact("f", "k3", "six");  // takes the vacant slot
  check("slot reuse");
  EXPECT_GT(f.engine.gc_superseded(0), 0u);
  check("gc");
  f.engine.clear();
  EXPECT_EQ(f.engine.fact_count(), 0u);
  f.fact("g", "k", "seven");
  check("after clear");
}

TEST(Memgine, EmbeddingQueueAndCoverage) {
  Fixture f;
  f.fact("a", "k", "v");
  EXPECT_TRUE(f.engine.embed_queue.empty());
  f.engine.embeddings[7] = {1.0f};
  f.engine.embeddings[8] = {1.0f};
  EXPECT_DOUBLE_EQ(f.engine.embedding_coverage(), 2.0);

  Memgine with_model = Memgine().with_inference(std::make_shared<NullModel>());
  EXPECT_TRUE(with_model.embedding_coverage() == 0.0);
  NewFact nf;
  nf.fact_id = "x";
  nf.key = "k";
  nf.value = "v";
  const auto n = with_model.ingest_fact(nf);
  const auto s = with_model.ingest_skill("s", "c", "p", {}, "d");
  EXPECT_EQ(with_model.embed_queue, (std::vector<NodeIndex>{n, s}));  // trigger nodes are not queued
  with_model.embeddings[n] = {1.0f};
  EXPECT_DOUBLE_EQ(with_model.embedding_coverage(), 0.5);  // two facts: x and the trigger
}

TEST(Memgine, SetContentTypeIgnoresVacantSlots) {
  Fixture f;
  const auto n = f.fact("a", "k", "plain words");
  f.engine.set_content_type(n, ContentType::code(CodeLanguage::Go));
  EXPECT_EQ(f.get(n).content_type, ContentType::code(CodeLanguage::Go));
  f.engine.set_content_type(42, ContentType::structured_data());
  EXPECT_EQ(f.engine.graph.graph.node_count(), 1u);
}

TEST(Memgine, TakePendingSummary) {
  Fixture f;
  f.engine.pending_summaries = {
      {{1, 3, 4, 5, 6}, "one of five", {}},
      {{}, "covers nothing", {}},
      {{1, 2, 3, 4}, "two of four", {}},
      {{7}, "seven", {}},
  };
  auto got = f.engine.take_pending_summary({1, 2});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->summary, "two of four");
  EXPECT_FALSE(f.engine.take_pending_summary({1, 2}));  // 1 of 5 is below half
  got = f.engine.take_pending_summary({7, 9});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->summary, "seven");
  ASSERT_EQ(f.engine.pending_summaries.size(), 2u);
  EXPECT_EQ(f.engine.pending_summaries[0].summary, "one of five");
  EXPECT_EQ(f.engine.pending_summaries[1].summary, "covers nothing");
}

// Indices restart at 0 after clear, so nothing may still speak of the old ones.
TEST(Memgine, ClearForgetsEverythingThatNamesNodeIndices) {
  Fixture f;
  f.fact("a", "k", "first fact");
  f.engine.build_context_default("first fact");
  EXPECT_EQ(f.engine.surfaced_nodes.size(), 1u);
  f.engine.pending_summaries.push_back({{0}, "s", {}});
  f.engine.graph.labels[3] = {"x", "y"};
  f.engine.clear();
  EXPECT_TRUE(f.engine.surfaced_nodes.empty());
  EXPECT_TRUE(f.engine.pending_summaries.empty());
  EXPECT_TRUE(f.engine.fact_id_counts.empty());
  EXPECT_EQ(f.engine.graph.labels.size(), 1u);  // kept
  const auto n = f.fact("a", "k", "second fact");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f.get(n).id, "a");
  // The new fact at index 0 is shown: it was never placed in a context.
  EXPECT_NE(f.engine.build_context_default("second").find("second fact"), std::string::npos);
}

}  // namespace
}  // namespace qel::memgine
