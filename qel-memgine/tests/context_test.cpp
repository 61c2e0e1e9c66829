/*
 * Checks the context text the engine builds for a model, first as whole golden outputs in Full and
 * Fast mode, then one rule at a time: filters, tags, order, token budget, scores and the log span.
 * A typical test puts facts into a Fixture's engine, runs a build, and reads either the text or
 * engine.surfaced_nodes, the set of facts shown so far. That set outlives a build and hides its
 * facts from the next one, so a second build needs a new engine or a cleared set. In engines that
 * hold nothing but facts, node indices follow the order of adding, from 0.
 */
#include <gtest/gtest.h>

#include "context_scenarios.hpp"
#include "qel/base/log.hpp"
#include "qel/memgine/engine.hpp"

namespace qel::memgine {
namespace {

using testing::at;
using testing::Fixture;

// Shares two words with the subject of a2 and one with the rollback trigger. Full mode prints the
// best match last, so these two facts close its list.
constexpr std::string_view kQuery = "interest rate release";

// Sections without content leave no heading behind, so the result is an empty string and not a
// bare skeleton.
TEST(BuildContext, EmptyEngineGivesEmptyText) {
  Memgine m;
  EXPECT_EQ(m.build_context_default("anything"), "");
  EXPECT_EQ(m.build_context_with_mode("anything", 32768, ContextMode::Fast), "");
}

// Pins section order, the blank line between sections and the missing newline at the end. Fact b
// was computed from a, which a2 replaced, so b's recalculation note hangs under a2's line while a
// itself goes to Outdated. Recent messages keep their outer spaces, but the same message is
// trimmed under Known Unknowns.
TEST(BuildContext, FullGolden) {
  Fixture f;
  testing::fill_release_engine(f);
  EXPECT_EQ(f.engine.build_context_default(kQuery),
            "## Identity\n"
            "You are the release assistant of Acme.\n"
            "\n"
            "## ⚠️ Active Constraints (CHECK ALL)\n"
            "⚠️ [c1] deploys: never deploy on Fridays\n"
            "\n"
            "## General Strategies\n"
            "- **rollback**: Roll back the last release | Apply: a deploy fails\n"
            "\n"
            "## Task Skills\n"
            "- **cache_purge**: Purge the CDN cache\n"
            "\n"
            "## Current Facts\n"
            "- [?] [org] skill_trigger:cache_purge:   cdn\n"
            "- [d] [ext] weather: sunny\n"
            "- [b] [usr] loan total: the loan total is 105 (depends on: a)\n"
            "- [?] [org] skill_trigger:rollback:   release\n"
            "- [a2] [usr] interest rate: the interest rate is 7% (changed from: the interest rate is 5%)\n"
            "  ⚠️ RECALCULATE [b]: the loan total is 105 (depends on: a2)\n"
            "    was based on old value — recalculate with current value above\n"
            "\n"
            "## Outdated\n"
            "⚠️ OUTDATED [a]: the interest rate is 5% — may no longer be accurate\n"
            "\n"
            "## Recent Context\n"
            "### Earlier (summarized)\n"
            "Earlier we agreed on a Tuesday release.\n"
            "\n"
            "### Recent\n"
            "let's plan the release\n"
            "sure, I don't know the date yet\n"
            "what port should the api use?\n"
            "  I'm not sure about the date  \n"
            "\n"
            "## Environment\n"
            "- branch: main\n"
            "- os: linux\n"
            "\n"
            "## Known Unknowns\n"
            "- what port should the api use?\n"
            "- I'm not sure about the date");
}

// Fast: facts oldest first (the skill trigger nodes were made at the clock's
// time, after the facts), no skills, no recalculation, outdated or open
// questions.
TEST(BuildContext, FastGolden) {
  Fixture f;
  testing::fill_release_engine(f);
  // The replaced fact a has no line of its own here either; its old value survives only in the
  // "changed from" part of a2.
  EXPECT_EQ(f.engine.build_context_with_mode(kQuery, std::nullopt, ContextMode::Fast),
            "## Identity\n"
            "You are the release assistant of Acme.\n"
            "\n"
            "## ⚠️ Active Constraints (CHECK ALL)\n"
            "⚠️ [c1] deploys: never deploy on Fridays\n"
            "\n"
            "## Current Facts\n"
            "- [b] [usr] loan total: the loan total is 105 (depends on: a)\n"
            "- [a2] [usr] interest rate: the interest rate is 7% (changed from: the interest rate is 5%)\n"
            "- [d] [ext] weather: sunny\n"
            "- [?] [org] skill_trigger:rollback:   release\n"
            "- [?] [org] skill_trigger:cache_purge:   cdn\n"
            "\n"
            "## Recent Context\n"
            "### Earlier (summarized)\n"
            "Earlier we agreed on a Tuesday release.\n"
            "\n"
            "### Recent\n"
            "let's plan the release\n"
            "sure, I don't know the date yet\n"
            "what port should the api use?\n"
            "  I'm not sure about the date  \n"
            "\n"
            "## Environment\n"
            "- branch: main\n"
            "- os: linux");
}

// Surfacing applies to ordinary facts only. A constraint has to reach the model on every build, so
// it is printed again although the first build already showed it.
TEST(BuildContext, FactsAreShownOnceConstraintsAlways) {
  Fixture f;
  testing::fill_release_engine(f);
  // The text is dropped; this call matters for its side effect of marking the facts as shown.
  f.engine.build_context_default(kQuery);
  const std::string second = f.engine.build_context_default(kQuery);
  EXPECT_EQ(second.find("## Current Facts"), std::string::npos);
  EXPECT_NE(second.find("⚠️ [c1] deploys: never deploy on Fridays"), std::string::npos);
  // With no line for a2 any more, b is outdated as well.
  EXPECT_NE(second.find("⚠️ OUTDATED [a]: the interest rate is 5% — may no longer be accurate"), std::string::npos);
  EXPECT_NE(second.find("⚠️ OUTDATED [b]: the loan total is 105 — may no longer be accurate"), std::string::npos);
  // A recalculation note stands below the line of the replacing fact, and that line is gone in the
  // second build.
  EXPECT_EQ(second.find("RECALCULATE"), std::string::npos);
}

TEST(BuildContext, ReplacedFactWithoutItsReplacementShownIsOutdated) {
  Fixture f;
  f.fact("a", "rate", "5%", 1);
  // The fifth argument names the fact being replaced and the sixth lists the facts this one was
  // derived from. Here b rests on a, and a2 then takes a's place.
  f.fact("b", "total", "105", 2, std::nullopt, {"a"});
  f.fact("a2", "rate", "7%", 3, "a");
  // Budget 0 keeps only the best fact: b for "total". Without a2's line, b
  // gets no recalculation line and stands under "## Outdated" with a.
  const std::string text = f.engine.build_context("total", 4096);
  // Matching up to the next heading proves that b is the sole current fact, so a2 did lose its
  // place to the budget.
  EXPECT_TRUE(text.starts_with("## Current Facts\n"
                               "- [b] [usr] total: 105 (depends on: a)\n"
                               "\n"
                               "## Outdated\n"))
      << text;
  EXPECT_NE(text.find("⚠️ OUTDATED [a]: 5% — may no longer be accurate"), std::string::npos);
  EXPECT_NE(text.find("⚠️ OUTDATED [b]: 105 — may no longer be accurate"), std::string::npos);
  EXPECT_EQ(text.find("RECALCULATE"), std::string::npos);

  // Fast mode has neither kind of line.
  Fixture g;
  // A fresh engine is needed because the first build already marked b as shown.
  g.fact("a", "rate", "5%", 1);
  g.fact("b", "total", "105", 2, std::nullopt, {"a"});
  g.fact("a2", "rate", "7%", 3, "a");
  EXPECT_EQ(g.engine.build_context_with_mode("total", std::nullopt, ContextMode::Fast),
            "## Current Facts\n"
            "- [b] [usr] total: 105 (depends on: a)\n"
            "- [a2] [usr] rate: 7% (changed from: 5%)");
}

TEST(BuildContext, FiltersHideRestrictedDraftAndHypotheticalFacts) {
  Fixture f;
  // The restriction also beats the constraint flag: the expected text has no Active Constraints
  // section at all.
  f.fact("c", "rule", "[RESTRICTED: legal] do not publish", 1, std::nullopt, {}, true);
  f.fact("r", "memo", "[RESTRICTED: hr] salaries", 2);
  // Scope names are compared without regard to case but are not trimmed, so "DRAFT" is hidden
  // while the trailing space in "hypothetical " lets that fact through.
  for (const char* scope : {"DRAFT", "draft", "Hypothetical", "hypothetical "}) {
    NewFact nf;
    // Using the scope as id keeps the four facts distinct and lets the output show which one
    // passed.
    nf.fact_id = scope;
    nf.key = "idea";
    nf.value = std::string("scope ") + scope;
    nf.authority = "peer";
    nf.scope = scope;
    f.engine.ingest_fact(nf);
  }
  // Only the last one, whose scope is not exactly "hypothetical", is shown.
  EXPECT_EQ(f.engine.build_context_default("idea memo rule"),
            "## Current Facts\n"
            "- [hypothetical ] [usr] idea: scope hypothetical ");
}

// Authorities fold into three tags: user and peer become usr; system, policy and executive become
// org; derived and web become ext.
TEST(BuildContext, SourceTags) {
  Fixture f;
  const char* authorities[] = {"user", "peer", "system", "policy", "executive", "derived", "web"};
  // The shared subject "who" does not make a later fact replace an earlier one; that takes an
  // explicit reference, so seven lines are expected. Rising times keep them in index order.
  for (int i = 0; i < 7; ++i) f.fact(std::to_string(i), "who", authorities[i], i, std::nullopt, {}, false, authorities[i]);
  EXPECT_EQ(f.engine.build_context_with_mode("x", std::nullopt, ContextMode::Fast),
            "## Current Facts\n"
            "- [0] [usr] who: user\n"
            "- [1] [usr] who: peer\n"
            "- [2] [org] who: system\n"
            "- [3] [org] who: policy\n"
            "- [4] [org] who: executive\n"
            "- [5] [ext] who: derived\n"
            "- [6] [ext] who: web");
}

// Fast mode: oldest first by created_at, list order among equal times,
// whether or not the facts were added in time order.
TEST(BuildContext, FastOrderByTime) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> seconds;  // of facts "0", "1", ...
    const char* order;                  // the ids as listed
  };
  // In "mixed", facts 1 and 3 share time 1 and stay in list order, then come fact 0 at 2 and fact
  // 2 at 3, giving "1302".
  const Case cases[] = {
      {"added_in_time_order", {1, 2, 3}, "012"},
      {"added_newest_first", {3, 2, 1}, "210"},
      {"equal_times_keep_list_order", {5, 5, 1}, "201"},
      {"mixed", {2, 1, 3, 1}, "1302"},
      {"edited_after_adding", {1, 2, 3, -1}, "3012"},  // -1: fact 3 made at 4, then set to 0
  };
  for (const auto& c : cases) {
    Fixture f;
    for (std::size_t i = 0; i < c.seconds.size(); ++i) {
      const auto n = f.fact(std::to_string(i), "k", "v", c.seconds[i] < 0 ? 4 : c.seconds[i]);
      // Building between additions makes the engine order a partly filled list, so the final order
      // must also hold when earlier builds have already run.
      f.engine.build_context_with_mode("warm the caches", 4096, ContextMode::Fast);  // shows one fact
      // Without this the facts shown by the small builds would be missing from the final text.
      f.engine.surfaced_nodes.clear();
      // The time changes after a build has seen the node at 4, so the final order must come from
      // the current created_at and not from an earlier look at it.
      if (c.seconds[i] < 0) f.engine.graph.node(n)->created_at = testing::at(0);
    }
    std::string order;
    const std::string text = f.engine.build_context_with_mode("x", std::nullopt, ContextMode::Fast);
    // Ids are one character long, so the byte right after "- [" is the whole id.
    for (std::size_t at = 0; (at = text.find("- [", at)) != std::string::npos; at += 3) order += text[at + 3];
    EXPECT_EQ(order, c.order) << c.name;
  }
}

TEST(ContextBudget, FromTheWindow) {
  // Arguments are the window, the budget used without a window, the tokens held back from the
  // window, and the share of the remainder to use.
  const auto b = [](std::optional<std::size_t> w) { return context_budget(w, 8000, 4096, 0.4); };
  EXPECT_EQ(b(std::nullopt), 8000u);
  EXPECT_EQ(b(0), 8000u);
  // (32768 - 4096) * 0.4 is 11468.8, cut down to a whole number.
  EXPECT_EQ(b(32768), 11468u);
  // The share would be 0.4 * 4096 = 1638, which is below the floor of 2000, so the floor applies.
  // The floor itself is capped by what the window has left, as the next case shows.
  EXPECT_EQ(b(8192), 2000u);
  EXPECT_EQ(b(6000), 1904u);  // min(1904, 2000)
  EXPECT_EQ(b(4096), 0u);
  // A window smaller than the reserve must give 0; a plain unsigned subtraction would wrap to a
  // huge budget.
  EXPECT_EQ(b(100), 0u);
}

// Fifty facts of 400 bytes (100 tokens each); Fast mode keeps the newest.
struct BudgetCase {
  const char* name;
  std::optional<std::size_t> window;
  // Expected number of facts listed, which is also the size of surfaced_nodes after one build.
  std::size_t kept;
};

TEST(BuildContext, FactsBudgetByWindow) {
  // Facts get half of the context budget. For window 8192 that is 2000 / 2 = 1000 tokens, or ten
  // facts of 100; for 32768 it is 11468 / 2 = 5734, more than the 5000 that fifty facts need.
  const BudgetCase cases[] = {
      {"no_window_8000", std::nullopt, 40},   // facts budget 4000
      {"window_0_is_no_window", 0, 40},
      {"window_32768", 32768, 50},            // 5734: all 5000
      {"window_8192", 8192, 10},              // 1000
      {"window_4096_keeps_one", 4096, 1},     // 0, the best always stays
      {"window_1000_keeps_one", 1000, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (int i = 0; i < 50; ++i) f.fact("f" + std::to_string(i), "k", std::string(400, 'x'), i);
    f.engine.build_context_with_mode("k", c.window, ContextMode::Fast);
    EXPECT_EQ(f.engine.surfaced_nodes.size(), c.kept) << c.name;
    EXPECT_TRUE(f.engine.surfaced_nodes.contains(49)) << c.name;  // the newest
  }
}

// Fast mode under a budget of ten facts: the ten newest are kept wherever they
// stand in the facts list, also when one far from the end is the newest (the
// facts list is not in time order), or when a fact left out (a constraint) is.
TEST(BuildContext, FastBudgetKeepsTheNewestWhereverTheyStand) {
  struct Case {
    const char* name;
    int renewed;       // the fact made the newest after adding, or -1
    bool constraint;   // that fact is a constraint
    // Indices equal the loop counter below, because the facts are the only nodes.
    std::vector<NodeIndex> kept;
  };
  // Facts carry times 0 to 49 and ten fit. Moving fact 5 to time 1000 gives it a place, and 40,
  // the oldest of the former ten, drops out. As a constraint, fact 5 takes no place and 40 stays.
  const Case cases[] = {
      {"in_time_order", -1, false, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49}},
      {"an_early_fact_is_newest", 5, false, {5, 41, 42, 43, 44, 45, 46, 47, 48, 49}},
      {"the_fact_just_before_the_cut_is_newest", 39, false, {39, 41, 42, 43, 44, 45, 46, 47, 48, 49}},
      {"a_newest_constraint_is_not_a_candidate", 5, true, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (int i = 0; i < 50; ++i) {
      f.fact("f" + std::to_string(i), "k", std::string(400, 'x'), i, std::nullopt, {}, c.constraint && i == c.renewed);
    }
    // Time 1000 lies after the last fact's 49, so this fact becomes the newest without moving in
    // the facts list.
    if (c.renewed >= 0) f.engine.graph.node(static_cast<NodeIndex>(c.renewed))->created_at = testing::at(1000);
    f.engine.build_context_with_mode("k", 8192, ContextMode::Fast);  // facts budget 1000: ten facts
    // Comparing whole sets also shows that a printed constraint is not entered among the surfaced
    // facts.
    EXPECT_EQ(f.engine.surfaced_nodes, std::unordered_set<NodeIndex>(c.kept.begin(), c.kept.end())) << c.name;
  }
}

// Code costs less than prose of the same length, structured data more.
TEST(BuildContext, ContentTypeCosts) {
  MemgineConfig config;
  config.token_budget = 382;  // facts budget 191
  Fixture f;
  // The configuration goes in at creation, so the fixture's engine is replaced, and the new one
  // has to be given the fixture's clock before facts are added.
  f.engine = *Memgine::create(config);
  f.engine.set_clock(f.clock);
  // The padding brings the code to about the length of the other two texts, so a difference in
  // cost comes from the content type and not from size.
  const std::string code = "fn main() { let mut x = 1; }" + std::string(372, ' ') + ";";
  const std::string prose(400, 'p');
  const std::string data = "{" + std::string(398, ' ') + "}";
  const auto d = f.fact("data", "k", data, 1);
  const auto p = f.fact("prose", "k", prose, 2);
  const auto c = f.fact("code", "k", code, 3);
  // The costs below hold only if the texts were classified as intended, so that is checked first.
  ASSERT_TRUE(f.get(c).content_type.is_code());
  ASSERT_EQ(f.get(d).content_type, ContentType::structured_data());
  // Newest first: code 66, prose 100 (166), data 125 would make 291.
  f.engine.build_context_with_mode("k", std::nullopt, ContextMode::Fast);
  // At the prose rate the code would cost 100, and the pair would need 200 of the 191 tokens. Both
  // fit only because code is cheaper.
  EXPECT_EQ(f.engine.surfaced_nodes, (std::unordered_set<NodeIndex>{c, p}));
}

TEST(BuildContext, QueryPathsRaiseMatchingFacts) {
  // Quoted text with a slash counts even without a file ending, as "lib/x" does. Unquoted,
  // foo/bar, a.b and Cargo.lock are not taken, while x.json below is.
  EXPECT_EQ(query_paths("look at `src/main.rs` and \"lib/x\" or Cargo.toml, Cargo.lock not a.b or foo/bar"),
            (std::vector<std::string>{"src/main.rs", "lib/x"}));  // "Cargo.toml," ends in a comma
  EXPECT_EQ(query_paths("'crates/a/b.txt' x.json"), (std::vector<std::string>{"crates/a/b.txt", "x.json"}));
  const std::vector<std::string> q{"src/engine/run.rs"};
  // Scores one fact pattern against one query path: 1.0 for an equal path or a directory glob
  // above it, 0.8 for a matching ending, 0.6 for a mere part of the path, otherwise 0.
  const auto score = [&](std::string p) { return path_score(q, std::vector<std::string>{p}); };
  EXPECT_DOUBLE_EQ(score("src/**"), 1.0);
  EXPECT_DOUBLE_EQ(score("lib/**"), 0.0);
  EXPECT_DOUBLE_EQ(score("*.rs"), 0.8);
  EXPECT_DOUBLE_EQ(score("*.py"), 0.0);
  EXPECT_DOUBLE_EQ(score("src/engine/run.rs"), 1.0);
  EXPECT_DOUBLE_EQ(score("engine/run"), 0.6);
  EXPECT_DOUBLE_EQ(score("other"), 0.0);
  EXPECT_DOUBLE_EQ(path_score({}, std::vector<std::string>{"src/**"}), 0.0);

  Fixture f;
  const auto a = f.fact("a", "note", "about something", 1);
  f.fact("b", "note", "about something", 2);
  f.engine.graph.node(a)->paths = {"src/**"};
  // Equal word overlap; the path lifts a above b, so a is printed last.
  const std::string text = f.engine.build_context_default("note src/engine/run.rs");
  EXPECT_LT(text.find("- [b]"), text.find("- [a]"));
}

TEST(BuildContext, UseCountsAdjustTheScore) {
  Fixture f;
  const auto good = f.fact("good", "topic", "same words", 1);
  const auto bad = f.fact("bad", "topic", "same words", 2);
  // Counts are written by hand on facts with equal words: four of four uses succeeded here, while
  // the other fact failed in four of ten.
  f.engine.graph.node(good)->use_count = 4;
  f.engine.graph.node(good)->success_uses = 4;
  f.engine.graph.node(bad)->use_count = 10;
  f.engine.graph.node(bad)->failure_uses = 4;
  const std::string text = f.engine.build_context_default("topic");
  // The better fact is printed last, so good must follow bad although bad is newer.
  EXPECT_LT(text.find("- [bad]"), text.find("- [good]"));
}

TEST(BuildContext, LogsASpan) {
  auto sink = std::make_shared<log::CaptureSink>();
  // The sink has to be in place before the build, since the span is read from the records it
  // captures.
  log::ScopedSink scoped(sink);
  Memgine m;
  m.build_context_with_mode("q", 8192, ContextMode::Fast);
  const auto records = sink->records();
  ASSERT_FALSE(records.empty());
  const auto& span = *records.front().span;
  EXPECT_EQ(span.name, "memgine.build_context");
  ASSERT_EQ(span.fields.size(), 3u);
  // Optional fields are logged in a Some(...) form, so a given window can be told from an absent
  // one.
  EXPECT_EQ(span.fields[0].value.to_string(), "Some(8192)");
  EXPECT_EQ(span.fields[1].value.to_string(), "Fast");
  EXPECT_EQ(span.fields[2].value.to_string(), "q");
  // Values recorded while the span is open are kept apart from its three opening fields, and a
  // count of zero is recorded too.
  EXPECT_EQ(span.recorded(), (log::Fields{{"facts_included", std::size_t{0}}}));
}

// The span learns how many facts the budget kept, in both modes.
TEST(BuildContext, SpanRecordsTheFactsIncluded) {
  for (const ContextMode mode : {ContextMode::Fast, ContextMode::Full}) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(sink);
    // Each mode gets its own engine; a shared one would have ten facts already hidden in the
    // second round.
    Fixture f;
    for (int i = 0; i < 50; ++i) f.fact("f" + std::to_string(i), "k", std::string(400, 'x'), i);
    f.engine.build_context_with_mode("k", 8192, mode);  // facts budget 1000: ten facts
    log::SpanRef span;
    // Looks the span up by name instead of taking the first record, so records logged while facts
    // are added do not matter.
    for (const auto& r : sink->records()) {
      if (r.span && r.span->name == "memgine.build_context") span = r.span;
    }
    ASSERT_TRUE(span) << context_mode_name(mode);
    EXPECT_EQ(span->recorded(), (log::Fields{{"facts_included", std::size_t{10}}})) << context_mode_name(mode);
  }
}

}  // namespace
}  // namespace qel::memgine
