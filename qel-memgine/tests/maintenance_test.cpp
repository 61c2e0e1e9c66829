#include <gtest/gtest.h>

#include <algorithm>

#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::at;
using testing::Fixture;
using testing::out_edges;

TEST(AddNode, FilesEveryIndex) {
  Fixture f;
  const auto a = f.node(NodeType::fact, 2, "subj", "x", 0, "id1");
  const auto b = f.node(NodeType::fact, 2, "subj", "y", 0, "id1");  // same id
  const auto i = f.node(NodeType::identity, 1, "me", "z", 0);
  const auto e = f.node(NodeType::environment, 9, "os", "linux", 0);  // layers above 4 file in the last list
  EXPECT_EQ(f.engine.find_node_by_id("id1"), b);
  EXPECT_EQ(f.engine.graph.subject_index.at("subj"), (std::vector<NodeIndex>{a, b}));
  EXPECT_EQ(f.engine.graph.layers[kFactsLayer], (std::vector<NodeIndex>{a, b}));
  EXPECT_EQ(f.engine.graph.layers[kIdentityLayer], (std::vector<NodeIndex>{i}));
  EXPECT_EQ(f.engine.graph.layers[kEnvironmentLayer], (std::vector<NodeIndex>{e}));
  EXPECT_FALSE(f.engine.find_node_by_id("nope"));
}

TEST(AddNode, ChainsConversationNodes) {
  Fixture f;
  const auto t1 = f.node(NodeType::conversation_turn, 3, "user", "hi", 1);
  f.fact("x", "k", "v");
  const auto s = f.node(NodeType::conversation_summary, 3, "summary", "s", 2);
  const auto t2 = f.node(NodeType::conversation_turn, 3, "assistant", "hello", 3);
  EXPECT_EQ(out_edges(f.engine, t1), (std::vector<std::pair<NodeIndex, EdgeKind>>{{s, EdgeKind::follows}}));
  EXPECT_EQ(out_edges(f.engine, s), (std::vector<std::pair<NodeIndex, EdgeKind>>{{t2, EdgeKind::follows}}));
  EXPECT_EQ(f.engine.graph.last_conversation, t2);
}

// Two nodes share an id; the index names the newer. Removing the older must
// leave the newer findable.
TEST(RemoveNodes, IdIndexEntryGoesOnlyWithTheNodeItNames) {
  Fixture f;
  const auto older = f.node(NodeType::fact, 2, "s", "old", 0, "dup");
  const auto newer = f.node(NodeType::fact, 2, "s", "new", 0, "dup");
  f.engine.remove_nodes({older});
  EXPECT_EQ(f.engine.find_node_by_id("dup"), newer);
  f.engine.remove_nodes({newer});
  EXPECT_FALSE(f.engine.find_node_by_id("dup"));
  EXPECT_FALSE(f.engine.graph.id_index.contains("dup"));
}

TEST(RemoveNodes, ReusedSlotIsNotFoundUnderTheOldEntries) {
  Fixture f;
  const auto a = f.node(NodeType::fact, 2, "old subject", "a", 0, "old-id");
  f.engine.remove_nodes({a});
  const auto b = f.node(NodeType::fact, 2, "new subject", "b", 0);
  EXPECT_EQ(b, a);
  EXPECT_FALSE(f.engine.find_node_by_id("old-id"));
  EXPECT_FALSE(f.engine.graph.subject_index.contains("old subject"));
  EXPECT_EQ(f.engine.graph.layers[kFactsLayer], (std::vector<NodeIndex>{b}));
}

TEST(RemoveNodes, DropsTheIndexFromSurfacedAndPendingSets) {
  Fixture f;
  const auto a = f.fact("a", "port", "the api listens on port 8080");
  f.engine.build_context_default("port");
  ASSERT_TRUE(f.engine.surfaced_nodes.contains(a));
  f.engine.pending_summaries.push_back({{a, 5}, "s", {}});
  f.engine.remove_nodes({a});
  EXPECT_FALSE(f.engine.surfaced_nodes.contains(a));
  EXPECT_EQ(f.engine.pending_summaries[0].node_ids, (std::vector<NodeIndex>{5}));
  // A new fact in the reused slot is shown.
  const auto b = f.fact("b", "port", "the admin listens on port 9090");
  EXPECT_EQ(b, a);
  EXPECT_NE(f.engine.build_context_default("port").find("9090"), std::string::npos);
}

TEST(RemoveNodes, RelinksTheConversationChainInTimeOrder) {
  Fixture f;
  // Added out of time order: t3 is older than t2.
  const auto t1 = f.node(NodeType::conversation_turn, 3, "user", "1", 10);
  const auto t2 = f.node(NodeType::conversation_turn, 3, "user", "2", 30);
  const auto t3 = f.node(NodeType::conversation_turn, 3, "user", "3", 20);
  const auto t4 = f.node(NodeType::conversation_turn, 3, "user", "4", 40);
  f.engine.remove_nodes({t1});
  using V = std::vector<std::pair<NodeIndex, EdgeKind>>;
  EXPECT_EQ(out_edges(f.engine, t3), (V{{t2, EdgeKind::follows}}));
  EXPECT_EQ(out_edges(f.engine, t2), (V{{t4, EdgeKind::follows}}));
  EXPECT_EQ(out_edges(f.engine, t4), V{});
  EXPECT_EQ(f.engine.graph.last_conversation, t4);
  f.engine.remove_nodes({t2, t3, t4});
  EXPECT_EQ(f.engine.graph.graph.edge_count(), 0u);
  EXPECT_FALSE(f.engine.graph.last_conversation);
}

TEST(SupersedeNode, UnknownOrOwnIdChangesNothing) {
  Fixture f;
  const auto a = f.node(NodeType::fact, 2, "s", "a", 0, "a");
  EXPECT_TRUE(f.engine.supersede_node(a, "missing").empty());
  EXPECT_TRUE(f.engine.supersede_node(a, "a").empty());
  EXPECT_EQ(f.get(a).node_type, NodeType::fact);
  EXPECT_EQ(f.engine.graph.graph.edge_count(), 0u);
}

TEST(SupersedeNode, ReturnsTheOldNodeAndItsDependants) {
  Fixture f;
  const auto a = f.fact("a", "rate", "5%");
  const auto b = f.fact("b", "total", "105", 0, std::nullopt, {"a"});
  const auto c = f.fact("c", "other", "x");
  const auto touched = f.engine.supersede_node(c, "a");
  EXPECT_EQ(touched, (std::unordered_set<NodeIndex>{a, b}));
  EXPECT_EQ(f.get(a).node_type, NodeType::superseded_fact);
  EXPECT_EQ(out_edges(f.engine, c).front(), std::make_pair(a, EdgeKind::supersedes));
  for (const auto& r : f.engine.query_facts("rate 5%", 10)) EXPECT_NE(r.node, a);
}

TEST(GcSuperseded, KeepsOnlyDirectlyReplacedNodes) {
  Fixture f;
  const auto a = f.fact("a", "k", "v1");
  const auto b = f.fact("b", "k", "v2", 0, "a");
  const auto c = f.fact("c", "k", "v3", 0, "b");
  EXPECT_EQ(f.engine.gc_superseded(1), 1u);
  EXPECT_FALSE(f.engine.graph.graph.contains(a));
  EXPECT_TRUE(f.engine.graph.graph.contains(b));
  EXPECT_TRUE(f.engine.graph.graph.contains(c));
  EXPECT_EQ(f.engine.gc_superseded(1), 0u);
  // Its successor removed, a replaced node has no supersedes edge left.
  f.engine.remove_nodes({c});
  EXPECT_EQ(f.engine.gc_superseded(1), 1u);
  EXPECT_FALSE(f.engine.graph.graph.contains(b));
  EXPECT_EQ(f.engine.graph.subject_index.count("k"), 0u);
}

TEST(GcSuperseded, MoreHopsKeepLongerChains) {
  Fixture f;
  const auto a = f.fact("a", "k", "v1");
  f.fact("b", "k", "v2", 0, "a");
  f.fact("c", "k", "v3", 0, "b");
  EXPECT_EQ(f.engine.gc_superseded(2), 0u);
  EXPECT_TRUE(f.engine.graph.graph.contains(a));
}

// The trigger fact of a removed skill, when nothing that stays points at it.
struct TriggerCase {
  const char* name;
  // Builds the skills; returns the trigger nodes expected to stay.
  std::vector<NodeIndex> (*build)(Fixture& f);
};

NodeIndex trigger_of(const Fixture& f, NodeIndex skill) {
  for (const auto e : f.engine.graph.graph.edges(skill, Direction::outgoing)) {
    if (e.weight.kind == EdgeKind::triggers) return e.target;
  }
  ADD_FAILURE() << "no trigger";
  return 0;
}

std::vector<NodeIndex> skill_triggers(const Fixture& f) {
  std::vector<NodeIndex> v;
  for (NodeIndex i : f.engine.graph.graph.node_indices()) {
    if (f.get(i).subject.starts_with("skill_trigger:")) v.push_back(i);
  }
  return v;
}

const TriggerCase kTriggerCases[] = {
    {"replacements_leave_the_kept_two",
     [](Fixture& f) {
       std::vector<NodeIndex> v;
       for (int i = 0; i < 5; ++i) v.push_back(f.engine.ingest_skill("login", "v" + std::to_string(i), "web", {}, "d", "login"));
       return std::vector<NodeIndex>{trigger_of(f, v[3]), trigger_of(f, v[4])};
     }},
    {"a_live_skill_of_the_same_name_keeps_its_own",
     [](Fixture& f) {
       const auto other = f.engine.ingest_skill("login", "other", "web", {}, "d");
       f.engine.ingest_skill("login", "v0", "web", {}, "d");
       const auto v1 = f.engine.ingest_skill("login", "v1", "web", {}, "d", "login");
       const auto v2 = f.engine.ingest_skill("login", "v2", "web", {}, "d", "login");
       return std::vector<NodeIndex>{trigger_of(f, other), trigger_of(f, v1), trigger_of(f, v2)};
     }},
    {"a_trigger_another_staying_skill_points_at_stays",
     [](Fixture& f) {
       const auto v0 = f.engine.ingest_skill("a", "v0", "web", {}, "d");
       const auto v1 = f.engine.ingest_skill("a", "v1", "web", {}, "d", "a");
       const auto v2 = f.engine.ingest_skill("a", "v2", "web", {}, "d", "a");
       const auto b = f.engine.ingest_skill("b", "b", "web", {}, "d");
       const auto shared = trigger_of(f, v0);
       std::vector<NodeIndex> kept{shared, trigger_of(f, v1), trigger_of(f, v2), trigger_of(f, b)};
       f.engine.graph.graph.add_edge(b, shared, MemoryEdge{at(0), 1.0f, EdgeKind::triggers});
       return kept;
     }},
    {"a_trigger_another_edge_points_at_stays",
     [](Fixture& f) {
       const auto v0 = f.engine.ingest_skill("a", "v0", "web", {}, "d");
       const auto v1 = f.engine.ingest_skill("a", "v1", "web", {}, "d", "a");
       const auto v2 = f.engine.ingest_skill("a", "v2", "web", {}, "d", "a");
       const auto fact = f.fact("f", "k", "v");
       const auto used = trigger_of(f, v0);
       f.engine.graph.graph.add_edge(fact, used, MemoryEdge{at(0), 1.0f, EdgeKind::depends_on});
       return std::vector<NodeIndex>{used, trigger_of(f, v1), trigger_of(f, v2)};
     }},
    {"two_removed_skills_sharing_a_trigger_take_it",
     [](Fixture& f) {
       const auto a0 = f.engine.ingest_skill("a", "v0", "web", {}, "d");
       const auto a1 = f.engine.ingest_skill("a", "v1", "web", {}, "d", "a");
       const auto b0 = f.engine.ingest_skill("b", "v0", "web", {}, "d");
       const auto b1 = f.engine.ingest_skill("b", "v1", "web", {}, "d", "b");
       const auto a2 = f.engine.ingest_skill("a", "v2", "web", {}, "d", "a");
       const auto b2 = f.engine.ingest_skill("b", "v2", "web", {}, "d", "b");
       f.engine.graph.graph.add_edge(b0, trigger_of(f, a0), MemoryEdge{at(0), 1.0f, EdgeKind::triggers});
       return std::vector<NodeIndex>{trigger_of(f, a1), trigger_of(f, b1), trigger_of(f, a2), trigger_of(f, b2)};
     }},
};

TEST(GcSuperseded, TakesTheTriggersOnlyRemovedSkillsPointAt) {
  for (const auto& c : kTriggerCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<NodeIndex> kept = c.build(f);
    std::sort(kept.begin(), kept.end());
    // A user's fact that merely shares the subject (and so is related to
    // those triggers) keeps none of them.
    const auto mine = f.fact("mine", "skill_trigger:login", "persona url login");
    const std::size_t nodes = f.engine.graph.graph.node_count();
    const std::size_t removed = f.engine.gc_superseded(1);
    EXPECT_EQ(f.engine.graph.graph.node_count(), nodes - removed);
    std::vector<NodeIndex> left = skill_triggers(f);
    std::erase(left, mine);
    EXPECT_EQ(left, kept);
    EXPECT_TRUE(f.engine.graph.graph.contains(mine));
    // Every skill left keeps its trigger; every trigger left is a fact.
    for (NodeIndex i : f.engine.graph.graph.node_indices()) {
      if (f.get(i).node_type == NodeType::skill || f.get(i).node_type == NodeType::superseded_skill) {
        EXPECT_TRUE(f.engine.graph.graph.contains(trigger_of(f, i)));
      }
    }
    std::size_t facts = 0;
    for (NodeIndex i : f.engine.graph.graph.node_indices()) facts += f.get(i).node_type == NodeType::fact;
    EXPECT_EQ(f.engine.fact_count(), facts);
    EXPECT_EQ(f.engine.gc_superseded(1), 0u);
  }
}

// Replacing one skill again and again, consolidating after each: the facts
// and the context stay the same size.
TEST(GcSuperseded, ReplacingASkillForeverKeepsTheMemoryFlat) {
  Fixture f;
  f.engine.ingest_skill("login", "v", "web", {"shopper", "example.com", {"login"}}, "d");
  for (int i = 0; i < 300; ++i) {
    f.engine.ingest_skill("login", "v" + std::to_string(i), "web", {"shopper", "example.com", {"login"}}, "d", "login");
    ASSERT_TRUE(f.engine.consolidate_at_once());
  }
  EXPECT_EQ(f.engine.fact_count(), 2u);
  EXPECT_EQ(f.engine.graph.graph.node_count(), 4u);
  const std::string context = f.engine.build_context_default("login");
  std::size_t lines = 0;
  for (std::size_t at = context.find("skill_trigger:login"); at != std::string::npos;
       at = context.find("skill_trigger:login", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 2u);
}

TEST(PruneExpired, RemovesNodesExpiringNowOrEarlier) {
  Fixture f;
  const auto past = f.node(NodeType::environment, 4, "a", "x", 0);
  const auto now = f.node(NodeType::environment, 4, "b", "x", 0);
  const auto later = f.node(NodeType::environment, 4, "c", "x", 0);
  const auto never = f.node(NodeType::environment, 4, "d", "x", 0);
  f.engine.graph.node(past)->expires_at = at(5);
  f.engine.graph.node(now)->expires_at = at(10);
  f.engine.graph.node(later)->expires_at = at(11);
  f.engine.prune_expired(at(10));
  EXPECT_FALSE(f.engine.graph.graph.contains(past));
  EXPECT_FALSE(f.engine.graph.graph.contains(now));
  EXPECT_TRUE(f.engine.graph.graph.contains(later));
  EXPECT_TRUE(f.engine.graph.graph.contains(never));
  EXPECT_EQ(f.engine.graph.layers[kEnvironmentLayer], (std::vector<NodeIndex>{later, never}));
}

TEST(Listings, CurrentFactsAndLayerNodes) {
  Fixture f;
  const auto a = f.fact("a", "k", "v1");
  const auto b = f.fact("b", "k", "v2", 0, "a");
  const auto t = f.node(NodeType::conversation_turn, 3, "user", "hi", 0);
  const auto facts = f.engine.current_facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].first, b);
  const auto semantic = f.engine.layer_nodes(2);
  ASSERT_EQ(semantic.size(), 2u);
  EXPECT_EQ(semantic[0].first, a);
  EXPECT_EQ(f.engine.layer_nodes(3).at(0).first, t);
  EXPECT_EQ(f.engine.node_label(a), nullptr);
}

TEST(TokenEstimate, BytesOverFourAtLeastOne) {
  MemoryNode n;
  EXPECT_EQ(n.token_estimate(), 1u);
  n.body = "abcd";
  EXPECT_EQ(n.token_estimate(), 1u);
  n.body = "abcdefghi";
  EXPECT_EQ(n.token_estimate(), 2u);
}

}  // namespace
}  // namespace qel::memgine
