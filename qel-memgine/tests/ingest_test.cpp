#include <gtest/gtest.h>

#include "qel/base/log.hpp"
#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::Fixture;
using testing::out_edges;
using Edges = std::vector<std::pair<NodeIndex, EdgeKind>>;

TEST(IngestFact, BuildsTheNode) {
  Fixture f;
  const auto n = f.fact("py-0", "db.host", "the database runs on db1", 42, std::nullopt, {}, true);
  const MemoryNode& node = f.get(n);
  EXPECT_EQ(node.subject, "db.host");
  EXPECT_EQ(node.body, "the database runs on db1");
  EXPECT_EQ(node.id, "py-0");
  EXPECT_EQ(node.authority, "peer");
  EXPECT_EQ(node.scope, "global");
  EXPECT_EQ(node.created_at, testing::at(42));
  EXPECT_EQ(node.kind, NodeKind::constraint);
  EXPECT_EQ(node.node_type, NodeType::fact);
  EXPECT_EQ(node.layer, 2);
  EXPECT_EQ(node.content_type, ContentType::natural_language());
  EXPECT_EQ(f.get(f.fact("c", "snippet", "fn main() { let mut x = 1; }")).content_type,
            ContentType::code(CodeLanguage::Rust));
}

TEST(IngestFact, RepeatedIdsGetNumberedAndRelated) {
  Fixture f;
  const auto a = f.fact("x", "k", "1");
  const auto b = f.fact("x", "k", "2");
  const auto c = f.fact("x", "other", "3");
  EXPECT_EQ(f.get(a).id, "x");
  EXPECT_EQ(f.get(b).id, "x-2");
  EXPECT_EQ(f.get(c).id, "x-3");
  EXPECT_EQ(f.engine.fact_id_counts.at("x"), 3u);
  EXPECT_EQ(out_edges(f.engine, b), (Edges{{a, EdgeKind::related_to}}));
  EXPECT_TRUE(out_edges(f.engine, c).empty());
  EXPECT_EQ(f.engine.current_facts().size(), 3u);
}

TEST(IngestFact, RelatedEdgesToEveryCurrentFactOfTheSubject) {
  Fixture f;
  const auto a = f.fact("a", "k", "1");
  const auto b = f.fact("b", "k", "2");
  const auto c = f.fact("c", "k", "3");
  // Newest first: b was linked after a. Held by the subject's group, not as
  // edges of the graph, and counted among the edges.
  EXPECT_EQ(out_edges(f.engine, c), (Edges{{b, EdgeKind::related_to}, {a, EdgeKind::related_to}}));
  EXPECT_EQ(f.engine.graph.graph.edge_count(), 0u);
  EXPECT_EQ(f.engine.edge_count(), 3u);
  EXPECT_FLOAT_EQ(SubjectGroups::kWeight, 0.5f);
}

TEST(IngestFact, DependenciesThatNameNoNodeAreSkipped) {
  Fixture f;
  const auto a = f.fact("a", "rate", "5%");
  const auto b = f.fact("b", "total", "105", 0, std::nullopt, {"missing", "a"});
  EXPECT_EQ(out_edges(f.engine, b), (Edges{{a, EdgeKind::depends_on}}));
}

TEST(IngestFact, SupersedesBySubjectTakesTheOldestCurrentFact) {
  Fixture f;
  const auto a = f.fact("a", "port", "8080");
  const auto b = f.fact("b", "port", "8081");
  const auto c = f.fact("c", "misc", "9090", 0, "port");
  EXPECT_EQ(f.get(a).node_type, NodeType::superseded_fact);
  EXPECT_EQ(f.get(b).node_type, NodeType::fact);
  EXPECT_EQ(out_edges(f.engine, c), (Edges{{a, EdgeKind::supersedes}}));
}

TEST(IngestFact, SupersedesByIdWhateverTheSubject) {
  Fixture f;
  f.fact("a", "port", "8080");
  const auto b = f.fact("b", "host", "db1");
  f.fact("c", "port", "9090", 0, "b");
  EXPECT_EQ(f.get(b).node_type, NodeType::superseded_fact);
}

TEST(IngestFact, ATargetWithoutIdOrNoMatchReplacesNothing) {
  Fixture f;
  f.engine.ingest_skill("deploy", "c", "sh", {"ops", "", {"deploy"}}, "d");  // trigger node: a fact without id
  f.fact("c", "x", "v", 0, "skill_trigger:deploy");
  f.fact("d", "y", "v", 0, "nothing by that name");
  for (const auto& [i, n] : f.engine.current_facts()) EXPECT_EQ(n->node_type, NodeType::fact);
  EXPECT_EQ(f.engine.current_facts().size(), 3u);
}

// A fact naming its own subject replaces the older fact of that subject;
// with no older one it replaces nothing, and never itself.
TEST(IngestFact, NeverSupersedesItself) {
  Fixture f;
  const auto first = f.fact("a", "port", "8080", 0, "port");
  EXPECT_EQ(f.get(first).node_type, NodeType::fact);
  EXPECT_TRUE(f.engine.invalidated_ids.empty());
  const auto second = f.fact("b", "port", "9090", 0, "port");
  EXPECT_EQ(f.get(first).node_type, NodeType::superseded_fact);
  EXPECT_EQ(f.get(second).node_type, NodeType::fact);

  // By id: the new node takes the id it names (fact ids "x-2" collide with the
  // second ingest of "x"); the older holder of that id is replaced.
  Fixture g;
  const auto x2 = g.fact("x-2", "k1", "older");
  g.fact("x", "k2", "v");
  const auto n = g.fact("x", "k3", "newer", 0, "x-2");
  EXPECT_EQ(g.get(n).id, "x-2");
  EXPECT_EQ(g.get(n).node_type, NodeType::fact);
  EXPECT_EQ(g.get(x2).node_type, NodeType::superseded_fact);
  EXPECT_EQ(out_edges(g.engine, n), (Edges{{x2, EdgeKind::supersedes}}));
}

TEST(IngestFact, ReplacementInvalidatesDependantsNotTheNewFact) {
  Fixture f;
  f.fact("a", "rate", "5%");
  f.fact("b", "total", "105", 0, std::nullopt, {"a"});
  f.fact("a2", "rate", "7%", 0, "a", {"a"});  // the new fact depends on the old one too
  // The replaced fact and its other dependant; a2 depends on a as well but is
  // the replacement itself.
  EXPECT_EQ(f.engine.invalidated_ids, (std::unordered_set<std::string>{"a", "b"}));
}

TEST(IngestFact, LogsASpanWithItsArguments) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  Fixture f;
  f.fact("py-0", "k", "v", 0, std::nullopt, {"a", "b"});
  const auto records = sink->records();
  ASSERT_FALSE(records.empty());
  const auto& span = *records.front().span;
  EXPECT_EQ(span.name, "memgine.ingest_fact");
  EXPECT_EQ(span.target, "qel_memgine::engine");
  EXPECT_EQ(span.level, log::Level::info);
  const auto field = [&](std::string_view k) {
    for (const auto& x : span.fields) {
      if (x.key == k) return x.value.to_string();
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(field("fact_id"), "\"py-0\"");
  EXPECT_EQ(field("depends_on"), "[\"a\", \"b\"]");
  EXPECT_EQ(field("supersedes"), "None");
  EXPECT_EQ(field("is_constraint"), "false");
  EXPECT_EQ(field("_source_type"), "user");
}

}  // namespace
}  // namespace qel::memgine
