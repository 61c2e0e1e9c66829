#include <gtest/gtest.h>

#include <cmath>

#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::Fixture;

TEST(LexicalSearch, SeparatorsOnlyGiveNothing) {
  Fixture f;
  f.fact("a", "k", "anything");
  const auto hits = f.engine.lexical_search(", - . /", 5);
  EXPECT_TRUE(hits.nodes.empty());
  EXPECT_TRUE(hits.scores.empty());
}

// Ten nodes; "alpha" is a term of one, "common" of all, "zzz" of none.
TEST(LexicalSearch, IdfWeights) {
  Fixture f;
  for (int i = 0; i < 10; ++i) f.fact("f" + std::to_string(i), "common", i == 3 ? "alpha" : "beta");
  const auto hits = f.engine.lexical_search("alpha zzz", 5);
  ASSERT_EQ(hits.nodes.size(), 1u);
  EXPECT_EQ(hits.nodes[0], 3u);
  const float w = std::log(10.0f / 2.0f);  // 1.609
  EXPECT_NEAR(hits.scores[0], 3 * w / (3 * w + 3 * 1.0f), 1e-6);

  // "common" is a term of every node: weight 0.1; "alpha" matches one node.
  const auto both = f.engine.lexical_search("common alpha", 20);
  ASSERT_EQ(both.nodes.size(), 10u);
  EXPECT_EQ(both.nodes[0], 3u);
  EXPECT_FLOAT_EQ(both.scores[0], 1.0f);
  EXPECT_NEAR(both.scores[1], 0.3f / (0.3f + 3 * w), 1e-6);
}

struct RuleCase {
  const char* name;
  std::string subject;
  std::string body;
  std::string query;
  float score;  // with a single node, every weight is 1 or 0.1
};

TEST(LexicalSearch, MatchRules) {
  const RuleCase cases[] = {
      {"exact_term", "server", "port", "port", 1.0f},
      {"stem", "server", "loading", "loads", 2.0f / 3.0f},
      {"synonym_through_a_term", "Configuration", "loading", "config", 0.5f},
      {"synonym_by_stem", "job", "runs", "invoke", 0.5f},  // invoke ~ run, the stem of runs
      {"substring_only", "auth", "oauth2 flow", "uth", 1.0f / 3.0f},
      {"synonym_beats_substring", "login", "oauth2 flow", "auth", 0.5f},
      {"no_match", "a", "b", "zzz", 0.0f},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.fact("x", c.subject, c.body);
    const auto hits = f.engine.lexical_search(c.query, 5);
    if (c.score == 0.0f) {
      EXPECT_TRUE(hits.nodes.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(hits.scores.size(), 1u) << c.name;
    EXPECT_NEAR(hits.scores[0], c.score, 1e-6) << c.name;
  }
}

TEST(LexicalSearch, AuthAgainstOauthIsASubstringMatch) {
  Fixture f;
  f.fact("x", "notes", "oauth2 flow");
  const auto hits = f.engine.lexical_search("auth", 5);
  ASSERT_EQ(hits.scores.size(), 1u);
  EXPECT_NEAR(hits.scores[0], 1.0f / 3.0f, 1e-6);
}

TEST(LexicalSearch, EqualScoresKeepIndexOrderAndLimitCuts) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.fact("f" + std::to_string(i), "k" + std::to_string(i), "shared");
  EXPECT_EQ(f.engine.lexical_search("shared", 5).nodes, (std::vector<NodeIndex>{0, 1, 2}));
  for (int i = 3; i < 8; ++i) f.fact("f" + std::to_string(i), "k" + std::to_string(i), "shared shared2");
  const auto hits = f.engine.lexical_search("shared shared2", 5);
  EXPECT_EQ(hits.nodes, (std::vector<NodeIndex>{3, 4, 5, 6, 7}));
}

TEST(LexicalSearch, ReplacedNodesAreNotCandidates) {
  Fixture f;
  const auto a = f.fact("a", "port", "8080");
  const auto b = f.fact("b", "port", "9090", 0, "a");
  EXPECT_EQ(f.engine.lexical_search("port", 5).nodes, (std::vector<NodeIndex>{b}));
  (void)a;
}

// Code nodes are searched by the identifier words of their lower-cased text:
// underscores split, camel case is gone by then.
TEST(LexicalSearch, CodeNodesMatchIdentifierWords) {
  Fixture f;
  const auto n = f.fact("c", "snippet", "fn load_config() { let mut cfg = readFile(); }");
  ASSERT_TRUE(f.get(n).content_type.is_code());
  auto hits = f.engine.lexical_search("config", 5);
  ASSERT_EQ(hits.nodes.size(), 1u);
  EXPECT_FLOAT_EQ(hits.scores[0], 1.0f);
  hits = f.engine.lexical_search("file", 5);
  ASSERT_EQ(hits.nodes.size(), 1u);
  EXPECT_NEAR(hits.scores[0], 1.0f / 3.0f, 1e-6);
}

// A changed body is searched by its new words (the derived terms follow the node).
TEST(LexicalSearch, FollowsChangedBodies) {
  Fixture f;
  const auto n = f.fact("a", "k", "apples");
  EXPECT_EQ(f.engine.lexical_search("apples", 5).nodes.size(), 1u);
  f.engine.graph.node(n)->body = "pears";
  EXPECT_TRUE(f.engine.lexical_search("apples", 5).nodes.empty());
  EXPECT_EQ(f.engine.lexical_search("pears", 5).nodes.size(), 1u);
}

}  // namespace
}  // namespace qel::memgine
