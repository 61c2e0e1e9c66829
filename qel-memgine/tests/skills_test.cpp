#include <gtest/gtest.h>

#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::Fixture;
using testing::out_edges;
using Edges = std::vector<std::pair<NodeIndex, EdgeKind>>;

NewSkill skill(std::string name, SkillScope scope = SkillScope::global(), SkillTrigger trigger = {}) {
  NewSkill s;
  s.name = std::move(name);
  s.code = "run()";
  s.platform = "py";
  s.description = "does " + s.name;
  s.trigger = std::move(trigger);
  s.scope = std::move(scope);
  return s;
}

std::vector<std::string> names(const std::vector<SkillMatch>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.skill.name);
  return out;
}

TEST(IngestSkill, StoresSkillAndTriggerNodes) {
  Fixture f;
  const auto facts = f.engine.fact_count();
  const auto s = f.engine.ingest_skill("review", "gh pr review", "shell", {"dev", "*github*", {"pr", "review"}},
                                       "Reviews PRs");
  EXPECT_EQ(f.engine.graph.graph.node_count(), 2u);
  EXPECT_EQ(f.engine.graph.graph.edge_count(), 1u);
  EXPECT_EQ(f.engine.fact_count(), facts + 1);
  const MemoryNode& node = f.get(s);
  EXPECT_EQ(node.subject, "review");
  EXPECT_EQ(node.id, "skill:review");
  EXPECT_EQ(node.authority, "system");
  EXPECT_EQ(node.node_type, NodeType::skill);
  EXPECT_EQ(node.content_type, ContentType::code(CodeLanguage::Other));
  EXPECT_EQ(node.body,
            R"({"name":"review","code":"gh pr review","platform":"shell","description":"Reviews PRs",)"
            R"("trigger":{"persona":"dev","url_pattern":"*github*","task_keywords":["pr","review"]},)"
            R"("scope":"global","when_to_apply":"",)"
            R"("stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false},"version":1})");
  const auto trigger = out_edges(f.engine, s).at(0).first;
  EXPECT_EQ(out_edges(f.engine, s), (Edges{{trigger, EdgeKind::triggers}}));
  const MemoryNode& t = f.get(trigger);
  EXPECT_EQ(t.subject, "skill_trigger:review");
  EXPECT_EQ(t.body, "dev *github* pr review");
  EXPECT_FALSE(t.id);
  EXPECT_EQ(t.node_type, NodeType::fact);
  EXPECT_EQ(t.authority, "system");
}

TEST(IngestSkill, SupersedesAnotherSkill) {
  Fixture f;
  const auto old = f.engine.ingest_skill("v1", "a", "py", {}, "d");
  const auto now = f.engine.ingest_skill("v2", "b", "py", {}, "d", "v1");
  EXPECT_EQ(f.get(old).node_type, NodeType::superseded_skill);
  EXPECT_EQ(out_edges(f.engine, now).front(), std::make_pair(old, EdgeKind::supersedes));
  EXPECT_EQ(names(f.engine.find_skill("", "", "", 10)), (std::vector<std::string>{"v2"}));
  EXPECT_FALSE(f.engine.report_outcome("v1", SkillOutcome::success));
  EXPECT_TRUE(skill_meta(f.get(old)));  // its record still reads
}

// The target is found before the new nodes exist: the older skill of the
// same name is replaced, never the new one.
TEST(IngestSkill, SupersedingItsOwnNameReplacesTheOlderSkill) {
  Fixture f;
  const auto old = f.engine.ingest_skill("deploy", "v1", "sh", {}, "d");
  const auto now = f.engine.ingest_skill("deploy", "v2", "sh", {}, "d", "deploy");
  EXPECT_EQ(f.get(old).node_type, NodeType::superseded_skill);
  EXPECT_EQ(f.get(now).node_type, NodeType::skill);
  EXPECT_EQ(out_edges(f.engine, now).front(), std::make_pair(old, EdgeKind::supersedes));
  const auto found = f.engine.find_skill("", "", "", 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].skill.code, "v2");
  const auto stats = f.engine.report_outcome("deploy", SkillOutcome::success);
  ASSERT_TRUE(stats);
  EXPECT_EQ(skill_meta(f.get(now))->stats.success_count, 1u);
  // A first skill naming itself replaces nothing.
  Fixture g;
  const auto only = g.engine.ingest_skill("x", "c", "p", {}, "d", "x");
  EXPECT_EQ(g.get(only).node_type, NodeType::skill);
  EXPECT_EQ(g.engine.graph.graph.edge_count(), 1u);
}

TEST(IngestSkill, UnknownSupersedesAndLinkIdsAreIgnored) {
  Fixture f;
  const auto a = f.fact("fact-1", "k", "v");
  NewSkill s = skill("s");
  s.supersedes = "ghost";
  s.depends_on = {"nope", "fact-1"};
  s.related_to = {"fact-1"};
  const auto n = f.engine.ingest_skill_node(s);
  const auto trigger = n + 1;
  EXPECT_EQ(out_edges(f.engine, n), (Edges{{a, EdgeKind::related_to}, {a, EdgeKind::depends_on},
                                           {trigger, EdgeKind::triggers}}));
  EXPECT_FLOAT_EQ(f.engine.graph.graph.edges(n, Direction::outgoing).begin().operator*().weight.weight, 0.8f);
}

TEST(IngestSkill, SameNameTwiceKeepsBothLive) {
  Fixture f;
  const auto first = f.engine.ingest_skill("s", "one", "p", {}, "d");
  const auto second = f.engine.ingest_skill("s", "two", "p", {}, "d");
  EXPECT_EQ(f.engine.find_node_by_id("skill:s"), second);
  EXPECT_EQ(f.engine.find_skill("", "", "", 10).size(), 2u);
  f.engine.report_outcome("s", SkillOutcome::fail);
  EXPECT_EQ(skill_meta(f.get(first))->stats.fail_count, 1u);  // the older one only
  EXPECT_EQ(skill_meta(f.get(second))->stats.fail_count, 0u);
}

struct ScoreCase {
  const char* name;
  SkillTrigger trigger;
  SkillStats stats;
  std::string persona, url, task;
  std::optional<float> rank;
  double score;
};

TEST(SkillMatchScore, Table) {
  const SkillStats untried{};
  const ScoreCase cases[] = {
      {"nothing_but_the_untried_record", {"dev", "", {}}, untried, "ops", "", "", {}, 0.2},
      {"persona_ignoring_ascii_case", {"Dev", "", {}}, untried, "dEV", "", "", {}, 0.2 + 0.4 * 0.4},
      {"persona_non_ascii_case_differs", {"\u00c9quipe", "", {}}, untried, "\u00e9quipe", "", "", {}, 0.2},
      {"empty_personas_match", {"", "", {}}, untried, "", "", "", {}, 0.2 + 0.4 * 0.4},
      {"url_star_matches_empty_url", {"x", "*", {}}, untried, "", "", "", {}, 0.2 + 0.4 * 0.3},
      {"url_wildcards_removed", {"x", "*github.com*", {}}, untried, "", "https://github.com/a", "", {},
       0.2 + 0.4 * 0.3},
      {"url_not_contained", {"x", "gitlab", {}}, untried, "", "https://github.com", "", {}, 0.2},
      {"empty_pattern_gives_nothing", {"x", "", {}}, untried, "", "https://a", "", {}, 0.2},
      {"one_of_two_keywords_other_case", {"x", "", {"Deploy", "rollback"}}, untried, "", "", "please DEPLOY now", {},
       0.2 + 0.4 * 0.15},
      {"empty_keyword_is_contained", {"x", "", {""}}, untried, "", "", "", {}, 0.2 + 0.4 * 0.3},
      {"graph_points_capped_at_one", {"x", "", {}}, untried, "", "", "", 1.7f, 0.2 + 0.2},
      {"graph_points", {"x", "", {}}, untried, "", "", "", 0.5f, 0.2 + 0.1},
      {"record_one_of_four", {"x", "", {}}, {1, 3, false, false}, "", "", "", {}, 0.1},
      {"record_all_success", {"x", "", {}}, {5, 0, false, false}, "", "", "", {}, 0.4},
      {"everything", {"dev", "*", {"a"}}, {2, 0, false, false}, "DEV", "u", "a", 1.0f, 0.2 + 0.4 * 1.0 + 0.4},
  };
  for (const auto& c : cases) {
    SkillMeta m;
    m.trigger = c.trigger;
    m.stats = c.stats;
    EXPECT_NEAR(skill_match_score(m, c.persona, c.url, c.task, c.rank), c.score, 1e-12) << c.name;
  }
}

TEST(FindSkill, GlobalSkillsAlwaysDomainSkillsUpToTheRest) {
  Fixture f;
  f.engine.ingest_skill_node(skill("g1"));
  f.engine.ingest_skill_node(skill("d1", SkillScope::in_domain("web")));
  f.engine.ingest_skill_node(skill("g2"));
  f.engine.ingest_skill_node(skill("d2", SkillScope::in_domain("web"), {"ops", "", {}}));
  EXPECT_EQ(names(f.engine.find_skill("ops", "", "", 1)), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(names(f.engine.find_skill("ops", "", "", 0)), (std::vector<std::string>{"g1", "g2"}));
  // d2 matches the persona and ranks above everything.
  EXPECT_EQ(names(f.engine.find_skill("ops", "", "", 3)), (std::vector<std::string>{"d2", "g1", "g2"}));
  EXPECT_EQ(names(f.engine.find_skill("nobody", "", "", 4)), (std::vector<std::string>{"g1", "g2", "d1", "d2"}));

  Fixture only_domain;
  only_domain.engine.ingest_skill_node(skill("d1", SkillScope::in_domain("web")));
  only_domain.engine.ingest_skill_node(skill("d2", SkillScope::in_domain("web"), {"ops", "", {}}));
  EXPECT_EQ(names(only_domain.engine.find_skill("ops", "", "", 1)), (std::vector<std::string>{"d2"}));
}

TEST(FindSkill, GraphRankingLiftsTheMatchingSkill) {
  Fixture f;
  f.engine.ingest_skill_node(skill("plain"));
  f.engine.ingest_skill_node(skill("kubernetes", SkillScope::global(), {"", "", {"kubectl"}}));
  const auto found = f.engine.find_skill("", "", "kubectl rollout", 5);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].skill.name, "kubernetes");
  // Both match the empty persona; only one has the keyword, and graph points.
  EXPECT_GT(found[0].score, 0.2 + 0.4 * (0.4 + 0.3));
  EXPECT_DOUBLE_EQ(found[1].score, 0.2 + 0.4 * 0.4);
}

TEST(FindSkill, SkipsDegradedAndUnreadableSkills) {
  Fixture f;
  f.engine.ingest_skill_node(skill("bad"));
  const auto broken = f.engine.ingest_skill_node(skill("broken"));
  for (int i = 0; i < 3; ++i) f.engine.report_outcome("bad", SkillOutcome::fail);
  f.engine.graph.node(broken)->body = "{";
  EXPECT_TRUE(f.engine.find_skill("", "", "", 10).empty());
  EXPECT_FALSE(f.engine.report_outcome("broken", SkillOutcome::success));
}

struct OutcomeStep {
  SkillOutcome outcome;
  std::uint64_t successes, failures;
  bool flagged;
};

TEST(ReportOutcome, FlagsFollowTheCounts) {
  Fixture f;
  const auto n = f.engine.ingest_skill_node(skill("s", SkillScope::in_domain("web")));
  using O = SkillOutcome;
  const OutcomeStep steps[] = {
      {O::success, 1, 0, false}, {O::fail, 1, 1, false}, {O::fail, 1, 2, false},
      {O::fail, 1, 3, false},  // 3 is not more than 1 + 2
      {O::fail, 1, 4, true},    // 4 > 3
      {O::success, 2, 4, false},  // 4 is not more than 2 + 2
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    const auto stats = f.engine.report_outcome("s", s.outcome);
    ASSERT_TRUE(stats) << i;
    EXPECT_EQ(stats->success_count, s.successes) << i;
    EXPECT_EQ(stats->fail_count, s.failures) << i;
    EXPECT_EQ(stats->degraded, s.flagged) << i;
    EXPECT_EQ(stats->broken_for_repair, s.flagged) << i;
    EXPECT_EQ(skill_meta(f.get(n))->stats, *stats) << i;
    if (s.flagged) {
      EXPECT_TRUE(f.engine.invalidated_ids.contains("skill:s")) << i;
    }
  }
  EXPECT_EQ(f.engine.domain_stats.at("web").success_count, 2u);
  EXPECT_EQ(f.engine.domain_stats.at("web").fail_count, 4u);
  EXPECT_FALSE(f.engine.domain_stats.contains("global"));
  f.engine.ingest_skill_node(skill("g"));
  f.engine.report_outcome("g", SkillOutcome::fail);
  EXPECT_EQ(f.engine.domain_stats.at("global").fail_count, 1u);
  EXPECT_FALSE(f.engine.report_outcome("unknown", SkillOutcome::success));
}

}  // namespace
}  // namespace qel::memgine
