#include <gtest/gtest.h>

#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::at;
using testing::Fixture;

void turns(Fixture& f, std::vector<std::pair<std::string, std::string>> list, std::int64_t first_second = 100) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    f.node(NodeType::conversation_turn, 3, list[i].first, list[i].second, first_second + static_cast<std::int64_t>(i));
  }
}

std::string fast(Fixture& f, std::optional<std::size_t> window = std::nullopt) {
  return f.engine.build_context_with_mode("q", window, ContextMode::Fast);
}

TEST(RecentContext, InterruptionUntilResumption) {
  Fixture f;
  turns(f, {{"user", "let's plan the launch"},
            {"user", "hold on, urgent issue"},
            {"user", "fixed it"},
            {"user", "ok, back to the launch"},
            {"user", "pick a date"}});
  EXPECT_EQ(fast(f),
            "## Recent Context\n"
            "### Recent\n"
            "let's plan the launch\n"
            "ok, back to the launch\n"
            "pick a date");
}

TEST(RecentContext, InterruptionWithoutResumptionDropsTheRest) {
  Fixture f;
  turns(f, {{"user", "first"}, {"user", "One moment please"}, {"user", "second"}, {"user", "third"}});
  EXPECT_EQ(fast(f), "## Recent Context\n### Recent\nfirst");
}

TEST(RecentContext, ExplorationAndScopedTurns) {
  Fixture f;
  turns(f, {{"user", "real work"},
            {"user", "[Scope: brainstorm] wild idea"},
            {"user", "another wild idea"},
            {"user", "ok that's enough"},
            {"user", "back at work"},
            // Only the upper-case test sees this one: the long s upper-cases to S.
            {"user", "note [\u017fcope:x] inline"},
            {"user", "done"}});
  EXPECT_EQ(fast(f), "## Recent Context\n### Recent\nreal work\nback at work\ndone");
}

TEST(RecentContext, BudgetTakesNewestTurnsThenOldestSummaries) {
  Fixture f;
  // Conversation budget: floor(8000 x 0.3) = 2400 tokens.
  f.node(NodeType::conversation_summary, 3, "summary", "old summary " + std::string(4000, 's'), 1);  // 1003
  f.node(NodeType::conversation_summary, 3, "summary", "newer summary", 2);                          // 3
  f.node(NodeType::conversation_turn, 3, "user", std::string(4000, 'a'), 10);                       // 1000
  f.node(NodeType::conversation_turn, 3, "user", std::string(4000, 'b'), 11);                       // 1000
  f.node(NodeType::conversation_turn, 3, "user", "short", 12);                                      // 1
  const std::string text = fast(f);
  // All three turns fit (2001); the old summary would exceed 2400, and the
  // walk stops there even though the newer one would fit.
  EXPECT_EQ(text.find("summary"), std::string::npos);
  EXPECT_NE(text.find("### Recent\n" + std::string(4000, 'a') + "\n" + std::string(4000, 'b') + "\nshort"),
            std::string::npos);

  // When the newest turn alone is over the budget, nothing is taken.
  Fixture g;
  g.node(NodeType::conversation_summary, 3, "summary", "kept summary", 1);
  g.node(NodeType::conversation_turn, 3, "user", "older", 10);
  g.node(NodeType::conversation_turn, 3, "user", std::string(9700, 'z'), 11);  // 2425 tokens
  EXPECT_EQ(fast(g), "## Recent Context\n### Earlier (summarized)\nkept summary");
}

TEST(RecentContext, SummariesOldestFirst) {
  Fixture f;
  f.node(NodeType::conversation_summary, 3, "summary", "second", 5);
  f.node(NodeType::conversation_summary, 3, "summary", "first", 4);
  turns(f, {{"user", "now"}});
  EXPECT_EQ(fast(f), "## Recent Context\n### Earlier (summarized)\nfirst\nsecond\n\n### Recent\nnow");
}

TEST(RecentContext, NoBudgetNoSection) {
  Fixture f;
  turns(f, {{"user", "hello"}});
  EXPECT_EQ(fast(f, 4096), "");  // budget 0
}

TEST(Environment, LiveNewestFiveOnly) {
  Fixture f;
  f.clock->set_now(at(1000));
  for (int i = 0; i < 7; ++i) f.node(NodeType::environment, 4, "k" + std::to_string(i), "v", i);
  const auto gone = f.node(NodeType::environment, 4, "expired", "v", 100);
  f.engine.graph.node(gone)->expires_at = at(1000);  // expiring now is no longer live
  const auto live = f.node(NodeType::environment, 4, "later", "v", 50);
  f.engine.graph.node(live)->expires_at = at(1001);
  f.node(NodeType::fact, 4, "not-environment", "v", 60);  // a fact filed in the environment list
  EXPECT_EQ(fast(f), "## Environment\n- later: v\n- k6: v\n- k5: v\n- k4: v\n- k3: v");
}

TEST(Identity, OneSectionPerIdentityNode) {
  Fixture f;
  f.node(NodeType::identity, 1, "a", "I am A.", 0);
  f.node(NodeType::fact, 0, "b", "not identity", 0);
  f.node(NodeType::identity, 0, "c", "Also C.", 0);
  EXPECT_EQ(fast(f), "## Identity\nI am A.\n\n## Identity\nAlso C.");
}

TEST(KnownUnknowns, OpenQuestionsOfTheUser) {
  Fixture f;
  turns(f, {{"user", "I'm not sure which port to use"},
            {"User", "  what port?  "},
            {"assistant", "I don't know"},
            {"system", "TBD?"},
            {"user", "what a day"},             // no question mark
            {"user", "is it ready?"},           // no question word
            {"user", "what port?"},             // asked again
            {"tool", "Need info on the key"}});
  const std::string text = f.engine.build_context_default("q");
  const auto at_unknowns = text.find("## Known Unknowns\n");
  ASSERT_NE(at_unknowns, std::string::npos);
  EXPECT_EQ(text.substr(at_unknowns),
            "## Known Unknowns\n"
            "- I'm not sure which port to use\n"
            "- what port?\n"
            "- Need info on the key");
  EXPECT_EQ(fast(f).find("Known Unknowns"), std::string::npos);
}

// Open questions are looked for before the topic filters.
TEST(KnownUnknowns, IncludesFilteredTurns) {
  Fixture f;
  turns(f, {{"user", "hold on"}, {"user", "who owns this?"}});
  const std::string text = f.engine.build_context_default("q");
  EXPECT_EQ(text, "## Known Unknowns\n- who owns this?");
}

}  // namespace
}  // namespace qel::memgine
