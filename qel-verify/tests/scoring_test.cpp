#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qel/verify/scoring.hpp"

namespace ir = qel::ir;
namespace json = qel::json;
namespace verify = qel::verify;

namespace {

ir::ActionProposal P(const std::string& text) {
  auto p = ir::parse_proposal(text);
  EXPECT_TRUE(p) << p.error().to_string();
  return *p;
}

// n independent state reads with ids a0, a1, ...
ir::ActionProposal reads(int n) {
  std::string text = R"({"id":"p","timestamp":"2026-01-01T00:00:00Z","actions":[)";
  for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::string(R"({"id":"a)") + std::to_string(i) + R"(","type":"state_read"})";
  return P(text + "]}");
}

TEST(Scoring, WorkedExampleOfOneAction) {
  // One valid action, no tool calls, padded to a written length of 400 bytes: 100 tokens.
  ir::ActionProposal p = reads(1);
  p.context["pad"] = "";
  const std::size_t base = ir::proposal_to_json(p).size();
  ASSERT_LT(base, 400u);
  p.context["pad"] = std::string(400 - base, 'x');
  ASSERT_EQ(verify::estimate_tokens(p), 100u);

  const verify::ScoredProposal s = verify::score_proposal(verify::ScoringConfig{}, 7, p, nullptr, nullptr, nullptr);
  EXPECT_EQ(s.index, 7u);
  EXPECT_EQ(s.validity, 1.0);
  EXPECT_NEAR(s.cost_efficiency, 0.82875, 1e-12);  // 0.25*0.975 + 0.75*(0.4*0.95 + 0.4*1 + 0.2*0)
  EXPECT_NEAR(s.score, 0.96575, 1e-12);            // 0.2*0.82875 + 0.8*1
  EXPECT_NEAR(s.quality_per_token, 0.0096575, 1e-14);
  EXPECT_EQ(s.action_count, 1u);
  EXPECT_EQ(s.tool_call_count, 0u);
  EXPECT_EQ(s.parallelism_levels, 1u);
  EXPECT_EQ(s.error_count + s.warning_count, 0u);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.historical_confidence, 1.0);
}

TEST(Scoring, AnErrorScoresZeroButReportsItsEfficiency) {
  const auto p = P(R"({"actions":[{"id":"t","type":"tool_call"}]})");
  const auto s = verify::score_proposal(verify::ScoringConfig{}, 0, p, nullptr, nullptr, nullptr);
  EXPECT_EQ(s.error_count, 1u);
  EXPECT_EQ(s.validity, 0.0);
  EXPECT_EQ(s.score, 0.0);
  EXPECT_EQ(s.quality_per_token, 0.0);
  EXPECT_GT(s.cost_efficiency, 0.5);
  EXPECT_EQ(s.tool_call_count, 1u);  // counted with or without a tool
  EXPECT_FALSE(s.valid);
}

TEST(Scoring, ValidityNeverFallsBelowATenth) {
  // Two undeclared writers of each of 10 keys: 10 conflicts, 10 warnings.
  std::string text = R"({"actions":[)";
  for (int i = 0; i < 10; ++i) {
    const std::string k = "k" + std::to_string(i);
    text += (i ? "," : "") + std::string(R"({"type":"state_read","expected_effects":{")") + k + R"(":1}},)" +
            R"({"type":"state_read","expected_effects":{")" + k + R"(":2}})";
  }
  const auto s = verify::score_proposal(verify::ScoringConfig{}, 0, P(text + "]}"), nullptr, nullptr, nullptr);
  EXPECT_EQ(s.warning_count, 10u);
  EXPECT_TRUE(s.has_write_conflicts);
  EXPECT_EQ(s.validity, 0.1);
  // One conflict: 1 - 0.1 (its warning) - 0.15 (the penalty).
  const auto one = verify::score_proposal(
      verify::ScoringConfig{}, 0,
      P(R"({"actions":[{"type":"state_read","expected_effects":{"k":1}},{"type":"state_read","expected_effects":{"k":2}}]})"),
      nullptr, nullptr, nullptr);
  EXPECT_NEAR(one.validity, 0.75, 1e-12);
}

TEST(Scoring, BudgetsAndParallelism) {
  verify::ScoringConfig off;
  off.action_budget = off.tool_call_budget = off.token_budget = 0;
  // Two independent actions: parallelism 1 - 1/2; every budget disabled.
  auto s = verify::score_proposal(off, 0, reads(2), nullptr, nullptr, nullptr);
  EXPECT_NEAR(s.cost_efficiency, 0.25 + 0.75 * (0.4 + 0.4 + 0.2 * 0.5), 1e-12);
  // 20 actions exhaust the action budget, 10 tool calls the tool-call budget.
  verify::ScoringConfig only_actions = off;
  only_actions.action_budget = 20;
  only_actions.token_weight = 0;
  s = verify::score_proposal(only_actions, 0, reads(20), nullptr, nullptr, nullptr);
  EXPECT_NEAR(s.cost_efficiency, 0.4 * 0 + 0.4 * 1 + 0.2 * (1 - 1.0 / 20), 1e-12);
  std::string calls = R"({"actions":[)";
  for (int i = 0; i < 10; ++i) calls += (i ? "," : "") + std::string(R"({"type":"tool_call","tool":"t)") + std::to_string(i) + R"("})";
  verify::ScoringConfig only_tools = off;
  only_tools.tool_call_budget = 10;
  only_tools.token_weight = 0;
  s = verify::score_proposal(only_tools, 0, P(calls + "]}"), nullptr, nullptr, nullptr);
  EXPECT_NEAR(s.cost_efficiency, 0.4 * 1 + 0.4 * 0 + 0.2 * (1 - 1.0 / 10), 1e-12);
  // A sequential proposal has no parallelism.
  s = verify::score_proposal(off, 0,
                             P(R"({"actions":[{"type":"state_write","parameters":{"key":"x"}},
                                              {"type":"state_write","parameters":{"key":"x"},"state_dependencies":["x"]}]})"),
                             nullptr, nullptr, nullptr);
  EXPECT_EQ(s.parallelism_levels, 2u);
  EXPECT_NEAR(s.cost_efficiency, 0.25 + 0.75 * 0.8, 1e-12);
}

TEST(Scoring, HistoricalConfidence) {
  const auto p = P(R"({"actions":[{"type":"tool_call","tool":"a"},{"type":"tool_call","tool":"b"},
                                  {"type":"tool_call","tool":"a","parameters":{"n":2}},{"type":"tool_call"},
                                  {"type":"state_read"}]})");
  const verify::ToolHistory history{{"a", 0.9}};
  EXPECT_NEAR(verify::historical_confidence(history, p), (0.9 + 0.5 + 0.9) / 3, 1e-12);
  EXPECT_EQ(verify::historical_confidence({}, p), 0.5);
  EXPECT_EQ(verify::historical_confidence(history, reads(3)), 1.0);
  // With a history the score carries the confidence factor h*c + 1 - h.
  verify::ScoringConfig cfg;
  const auto with = verify::score_proposal(cfg, 0, reads(1), nullptr, nullptr, &history);
  const auto without = verify::score_proposal(cfg, 0, reads(1), nullptr, nullptr, nullptr);
  EXPECT_EQ(with.score, without.score);  // no tool calls: confidence 1
  const auto calls = P(R"({"actions":[{"type":"tool_call","tool":"zz"}]})");
  const auto c = verify::score_proposal(cfg, 0, calls, nullptr, nullptr, &history);
  const auto d = verify::score_proposal(cfg, 0, calls, nullptr, nullptr, nullptr);
  EXPECT_EQ(c.historical_confidence, 0.5);
  EXPECT_NEAR(c.score, d.score * (0.3 * 0.5 + 0.7), 1e-12);
}

std::vector<std::size_t> order(const std::vector<verify::ScoredProposal>& ranked) {
  std::vector<std::size_t> out;
  for (const auto& s : ranked) out.push_back(s.index);
  return out;
}

TEST(Ranking, ScoreThenFewerActionsThenInputPosition) {
  verify::ScoringConfig validity_only;
  validity_only.cost_weight = 0;  // every valid candidate without warnings scores 1
  const std::vector<ir::ActionProposal> candidates{
      reads(3), reads(2), P(R"({"actions":[{"type":"tool_call"}]})"), reads(2), reads(1)};
  EXPECT_EQ(order(verify::rank_scored_proposals(validity_only, candidates, nullptr, nullptr, nullptr)),
            (std::vector<std::size_t>{4, 1, 3, 0, 2}));
  EXPECT_TRUE(verify::rank_scored_proposals(validity_only, {}, nullptr, nullptr, nullptr).empty());
}

TEST(Ranking, NotANumberScoresRankLastInATotalOrder) {
  verify::ScoringConfig nan_weight;
  nan_weight.cost_weight = std::numeric_limits<double>::quiet_NaN();
  std::vector<ir::ActionProposal> candidates;
  for (int i = 0; i < 40; ++i) {
    candidates.push_back(i % 5 == 0 ? P(R"({"actions":[{"type":"tool_call"}]})") : reads(1 + i % 3));
  }
  const auto ranked = verify::rank_scored_proposals(nan_weight, candidates, nullptr, nullptr, nullptr);
  ASSERT_EQ(ranked.size(), candidates.size());
  // The invalid candidates score 0 and come first; the NaN scores follow,
  // by action count and then input position.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(ranked[i].score, 0.0);
  for (std::size_t i = 8; i < ranked.size(); ++i) {
    EXPECT_TRUE(std::isnan(ranked[i].score));
    if (i > 8) {
      const auto& a = ranked[i - 1];
      const auto& b = ranked[i];
      EXPECT_TRUE(a.action_count < b.action_count || (a.action_count == b.action_count && a.index < b.index));
    }
  }
  EXPECT_NE(verify::scored_proposals_to_json(ranked).find(R"("score":null)"), std::string::npos);

  // An infinite weight is clamped: +inf counts as 1 (cost only), -inf as 0 (validity only).
  verify::ScoringConfig inf_weight;
  inf_weight.cost_weight = std::numeric_limits<double>::infinity();
  const auto s = verify::score_proposal(inf_weight, 0, reads(1), nullptr, nullptr, nullptr);
  EXPECT_EQ(s.score, s.cost_efficiency);
  inf_weight.cost_weight = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(verify::score_proposal(inf_weight, 0, reads(1), nullptr, nullptr, nullptr).score, 1.0);
}

TEST(Ranking, JsonFormHasTheFixedKeys) {
  verify::ScoringConfig cfg;
  cfg.token_budget = 0;
  cfg.token_weight = 1;  // cost efficiency = token efficiency = 1
  const auto ranked = verify::rank_scored_proposals(cfg, {P(R"({"actions":[{"type":"tool_call"}]})")}, nullptr,
                                                    nullptr, nullptr);
  EXPECT_EQ(verify::scored_proposals_to_json(ranked),
            R"([{"index":0,"score":0.0,"validity":0.0,"cost_efficiency":1.0,"error_count":1,"warning_count":0,)"
            R"("action_count":1,"tool_call_count":1,"parallelism_levels":1,"valid":false,"state_keys_written":0,)"
            R"("has_write_conflicts":false,"historical_confidence":1.0,"token_estimate":)" +
                std::to_string(ranked[0].token_estimate) + R"(,"quality_per_token":0.0}])");
}


// The score counts every conflict and its warning, also those that
// verification leaves out of its lists.
TEST(Scoring, ConflictsBeyondTheListedOnesStillCount) {
  constexpr std::uint64_t n = 60;  // 1770 conflicts, more than are listed
  std::string text = R"({"actions":[)";
  for (std::uint64_t i = 0; i < n; ++i) {
    text += (i ? "," : "") + std::string(R"({"type":"state_write","parameters":{"key":"k"}})");
  }
  const auto s = verify::score_proposal(verify::ScoringConfig{}, 0, P(text + "]}"), nullptr, nullptr, nullptr);
  EXPECT_EQ(s.warning_count, n * (n - 1) / 2);
  EXPECT_EQ(s.error_count, 0u);
  EXPECT_TRUE(s.has_write_conflicts);
  EXPECT_EQ(s.validity, 0.1);
  const auto ranked = verify::rank_scored_proposals(verify::ScoringConfig{}, {P(text + "]}")}, nullptr, nullptr, nullptr);
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].warning_count, n * (n - 1) / 2);
}

}  // namespace
