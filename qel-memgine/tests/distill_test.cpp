/*
 * Follows a trace of events on its way to skills: events are split by kind, rendered into prompts,
 * answered by a model, and the answer is parsed into DistilledSkill records. The early tests check
 * these steps alone, the later ones through distill_skills, which stores nothing, and
 * evolve_skills, which stores the skills and resets the domain's counters once an answer yields
 * some. FakeInference plays the model: a test queues answers before the call, in call order, and
 * reads the recorded prompts afterwards. The last tests cover storing skills and choosing the
 * domains that are due.
 */
#include <gtest/gtest.h>

#include "fake_inference.hpp"
#include "golden.hpp"
#include "qel/memgine/distill.hpp"
#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::FakeInference;
using testing::Fixture;
using testing::golden;
using testing::run;

// Builds one trace event. The data text must be valid JSON because the parse result is used
// unchecked; the default gives a JSON null, not an absent value.
TraceEvent event(std::string kind, std::optional<std::string> id = std::nullopt,
                 std::optional<std::string> tool = std::nullopt, std::string data_json = "null") {
  TraceEvent e;
  e.kind = std::move(kind);
  e.action_id = std::move(id);
  e.tool = std::move(tool);
  e.data = *json::parse(data_json);
  return e;
}

// One event has an id, tool and data, the other has none of them, so the success prompt is pinned
// for both extremes.
std::vector<TraceEvent> successes() {
  return {event("action_succeeded", "a1", "http.get", R"({"url":"https://x.test","status":200})"),
          event("action_succeeded")};
}

// Covers the three failure kinds and differing data: an error text, a numeric error, and a bare
// string instead of an object. One event lacks a tool and another an id.
std::vector<TraceEvent> failures() {
  return {event("action_failed", "a2", "fs.write", R"({"path":"/tmp/x","error":"disk full"})"),
          event("policy_violation", "a3", std::nullopt, R"({"error":42})"),
          event("action_rejected", std::nullopt, "shell", R"("denied")")};
}

// Writes a skill as the model would. Name and source are pasted in unescaped, so they must not
// hold quotes; scope is raw JSON, so it can be a quoted word or an object. The key "code" is left
// out on purpose, and "trigger" stays last because a later test cuts the text there.
std::string skill_json(std::string name, std::string source, std::string scope = R"("global")") {
  return R"({"name":")" + name + R"(","description":"d )" + name + R"(","when_to_apply":"w","scope":)" + scope +
         R"(,"source":")" + source + R"(","domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]}})";
}

std::vector<std::string> names(const std::vector<DistilledSkill>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.name);
  return out;
}

// The engine and the test share one model object, so answers queued and prompts recorded through
// f.model are those the engine's calls use.
struct ModelFixture : Fixture {
  std::shared_ptr<FakeInference> model = std::make_shared<FakeInference>();
  ModelFixture() { engine.set_inference(model); }
};

// ------------------------------------------------------------ records

TEST(DistillRecords, PartitionByKindKeepsOrder) {
  // Kinds must match exactly: "Action_Succeeded" and the empty kind fall into neither group. The
  // events to be dropped are the ones without an id, so the loops below may read the id of
  // whatever is left.
  std::vector<TraceEvent> trace = {event("action_executing"), event("action_failed", "f1"),
                                   event("action_succeeded", "s1"), event("state_changed"),
                                   event("policy_violation", "f2"), event("Action_Succeeded"),
                                   event(""), event("action_rejected", "f3"), event("action_succeeded", "s2")};
  const TracePartition p = partition_trace_events(trace);
  std::vector<std::string> s, f;
  for (const auto* e : p.successes) s.push_back(*e->action_id);
  for (const auto* e : p.failures) f.push_back(*e->action_id);
  EXPECT_EQ(s, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(f, (std::vector<std::string>{"f1", "f2", "f3"}));
}

TEST(DistillRecords, TraceEventJsonForms) {
  TraceEvent e = event("action_succeeded", "a", std::nullopt, R"({"k":[1,2]})");
  // An absent id or tool is written as null, while unset duration, states and reward are left out
  // entirely.
  EXPECT_EQ(json::to_string(e), R"({"kind":"action_succeeded","action_id":"a","tool":null,"data":{"k":[1,2]}})");
  // JSON has no infinity, so the value is written as null, which still shows that the field was
  // set.
  e.duration_ms = std::numeric_limits<double>::infinity();
  e.state_after = json::Object{{"x", json::Value(1)}};
  e.reward = 1.0;
  EXPECT_EQ(json::to_string(e),
            R"({"kind":"action_succeeded","action_id":"a","tool":null,"data":{"k":[1,2]},)"
            R"("duration_ms":null,"state_after":{"x":1},"reward":1.0})");

  // Every key may be absent; null reads as none; any number is a float here.
  auto read = json::from_str<std::vector<TraceEvent>>(
      R"([{}, {"action_id":null,"duration_ms":5,"reward":-1,"extra":true,"state_before":{"a":"b"}}])");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ((*read)[0], TraceEvent{});
  EXPECT_EQ((*read)[1].duration_ms, 5.0);
  EXPECT_EQ((*read)[1].reward, -1.0);
  EXPECT_EQ((*read)[1].state_before, (json::Object{{"a", json::Value("b")}}));

  // A repeated key is an error and not a case of the last value winning. The same key in two
  // separate objects is fine; column 32 is the end of the second "kind" inside the second object.
  const auto dup = json::from_str<std::vector<TraceEvent>>(R"([{"kind":"a"},{"kind":"a","kind":"b"}])");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "duplicate field `kind` at line 1 column 32");
  const auto wrong = json::from_str<std::vector<TraceEvent>>(R"([3])");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "invalid type: integer `3`, expected struct TraceEvent at line 1 column 2");
}

TEST(DistillRecords, DistilledSkillJsonForms) {
  auto s = json::from_str<DistilledSkill>(skill_json("x", "success", R"({"domain":"web"})"));
  // A missing "code" reads as empty text, and writing the record back then includes the key.
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->code, "");
  EXPECT_EQ(s->scope, SkillScope::in_domain("web"));
  EXPECT_EQ(json::to_string(*s),
            R"({"name":"x","description":"d x","when_to_apply":"w","scope":{"domain":"web"},"source":"success",)"
            R"("domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]},"code":""})");
  // Unlike code, description is required. Its absence is noticed at the closing brace, which is
  // column 12.
  const auto missing = json::from_str<DistilledSkill>(R"({"name":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `description` at line 1 column 12");
}

// ------------------------------------------------------------ prompts

TEST(DistillPrompts, SuccessPromptIsExact) {
  // The partition holds pointers into the trace, so the trace needs a name and must live until the
  // prompt is built; passing the temporary directly would leave them dangling.
  const auto trace = successes();
  const TracePartition p = partition_trace_events(trace);
  EXPECT_EQ(success_distill_prompt(p.successes), golden("success_prompt.txt"));
}

TEST(DistillPrompts, FailurePromptIsExact) {
  const auto trace = failures();
  const TracePartition p = partition_trace_events(trace);
  EXPECT_EQ(failure_distill_prompt(p.failures), golden("failure_prompt.txt"));
}

TEST(DistillPrompts, PlaceholderTextInValuesIsNotFilledAgain) {
  // The domain is itself the text of a placeholder. Filling the template by repeated replacement
  // over the growing text would turn it into "S"; it has to stay as given while the real
  // placeholder gets the skills.
  const std::string prompt = evolution_prompt("{skills}", "S", "F");
  EXPECT_NE(prompt.find("for domain \"{skills}\""), std::string::npos);
  EXPECT_NE(prompt.find("## Current Skills\nS\n"), std::string::npos);
}

// ------------------------------------------------------------ answers

TEST(DistillAnswers, ReadsTheArrayOrNothing) {
  const std::string one = "[" + skill_json("a", "success") + "]";
  const std::string two = "[" + skill_json("a", "success") + "," + skill_json("b", "failure") + "]";
  std::string no_trigger = skill_json("b", "failure");
  // The cut runs to the end of the text and takes the record's closing brace with it, so one brace
  // is added back to keep the JSON valid.
  no_trigger.erase(no_trigger.find(R"(,"trigger")"));
  no_trigger += "}";
  // Any answer that cannot be read gives an empty list rather than an error. One bad record voids
  // the whole array, so the good skill "a" beside it is lost as well.
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> expected;
  } cases[] = {
      {"bare array", two, {"a", "b"}},
      {"prose then fenced json", "Here you go:\n```json\n" + one + "\n```\nDone.", {"a"}},
      {"plain fence", "```\n" + two + "\n```", {"a", "b"}},
      {"array inside prose", "Skills: " + one + " hope it helps", {"a"}},
      {"prose without brackets", "I could not find any skills.", {}},
      {"not an array", skill_json("a", "success"), {}},
      {"one record lacks trigger", "[" + skill_json("a", "success") + "," + no_trigger + "]", {}},
      {"empty array", "[]", {}},
      {"empty answer", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(parse_distilled_skills(c.answer)), c.expected) << c.name;
}

// ------------------------------------------------------------ distill_skills

TEST(DistillSkills, NothingWithoutAModel) {
  // The plain fixture sets no model. That is treated as nothing to distill, although the trace
  // holds successes.
  Fixture f;
  EXPECT_TRUE(run(f.engine.distill_skills(successes())).empty());
}

// With both groups empty the engine must return before it asks the model.
TEST(DistillSkills, NoRecognisedEventsMakeNoCall) {
  ModelFixture f;
  const auto out = run(f.engine.distill_skills({event("action_executing"), event("state_changed")}));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(f.model->prompts.empty());
}

TEST(DistillSkills, OnlySuccessesMakeOneCallWithTheSuccessPrompt) {
  ModelFixture f;
  // Answers are queued before the call because the engine asks for them while it runs.
  f.model->answers.push_back("[" + skill_json("s", "success") + "]");
  const auto out = run(f.engine.distill_skills(successes()));
  EXPECT_EQ(names(out), (std::vector<std::string>{"s"}));
  // Stops the test here if no call was made, since the next line indexes the first prompt.
  ASSERT_EQ(f.model->prompts.size(), 1u);
  const ModelPrompt& p = f.model->prompts[0];
  EXPECT_EQ(p.prompt, golden("success_prompt.txt"));
  EXPECT_EQ(p.temperature, 0.3);
  EXPECT_EQ(p.top_p, 0.9);
  EXPECT_EQ(p.max_tokens, 1024u);
  EXPECT_EQ(f.engine.graph.graph.node_count(), 0u);  // nothing stored
}

// Only one answer is queued and one prompt expected: the empty success group makes no call of its
// own.
TEST(DistillSkills, OnlyFailuresMakeOneCallWithTheFailurePrompt) {
  ModelFixture f;
  f.model->answers.push_back("[" + skill_json("f", "failure") + "]");
  EXPECT_EQ(names(run(f.engine.distill_skills(failures()))), (std::vector<std::string>{"f"}));
  EXPECT_EQ(f.model->prompt_texts(), (std::vector<std::string>{golden("failure_prompt.txt")}));
}

TEST(DistillSkills, BothClassesSuccessesFirst) {
  ModelFixture f;
  // The first queued answer goes to the success call, even though the failures lead the trace.
  // Calls and results both follow the fixed order of the groups.
  f.model->answers.push_back("[" + skill_json("s1", "success") + "," + skill_json("s2", "success") + "]");
  f.model->answers.push_back("```json\n[" + skill_json("f1", "failure") + "]\n```");
  std::vector<TraceEvent> trace = failures();  // failures come first in the trace
  for (auto& e : successes()) trace.push_back(e);
  EXPECT_EQ(names(run(f.engine.distill_skills(trace))), (std::vector<std::string>{"s1", "s2", "f1"}));
  EXPECT_EQ(f.model->prompt_texts(),
            (std::vector<std::string>{golden("success_prompt.txt"), golden("failure_prompt.txt")}));
}

TEST(DistillSkills, AFailedCallCostsOnlyItsOwnSkills) {
  ModelFixture f;
  f.model->yield = true;
  // The error meets the success call, which comes first. The failure call still runs, and the
  // caller sees just its skills, with no sign of the error.
  f.model->answers.push_back(std::unexpected(std::string("rate limited")));
  f.model->answers.push_back("[" + skill_json("f1", "failure") + "]");
  std::vector<TraceEvent> trace = successes();
  for (auto& e : failures()) trace.push_back(e);
  EXPECT_EQ(names(run(f.engine.distill_skills(trace))), (std::vector<std::string>{"f1"}));
  // Two prompts for two groups also show that the failed call is not repeated.
  EXPECT_EQ(f.model->prompts.size(), 2u);
}

// ------------------------------------------------------------ evolution

NewSkill stored_skill(std::string name, std::string description, SkillScope scope) {
  NewSkill s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.platform = "py";
  s.scope = std::move(scope);
  return s;
}

TEST(EvolveSkills, PromptListsGlobalAndDomainSkillsOnly) {
  ModelFixture f;
  f.engine.ingest_skill_node(stored_skill("retry_get", "Retry idempotent GETs", SkillScope::global()));
  f.engine.ingest_skill_node(stored_skill("old_wait", "Sleep 5 s", SkillScope::in_domain("web")));
  NewSkill replacing = stored_skill("wait_dom", "Wait for the DOM", SkillScope::in_domain("web"));
  // Refers to the older skill by its plain name, not by the "skill:" id its node carries.
  replacing.supersedes = "old_wait";
  f.engine.ingest_skill_node(std::move(replacing));
  f.engine.ingest_skill_node(stored_skill("imap", "Use IMAP IDLE", SkillScope::in_domain("mail")));
  // "web2" begins with "web", so comparing domains by prefix instead of equality would let this
  // skill into the prompt.
  f.engine.ingest_skill_node(stored_skill("webby", "Other", SkillScope::in_domain("web2")));
  // Prose without an array yields no skills, so the run stores nothing and the test can look at
  // the prompt alone.
  f.model->answers.push_back("no skills today");
  EXPECT_TRUE(run(f.engine.evolve_skills(failures(), "web")).empty());
  EXPECT_EQ(f.model->prompt_texts(), (std::vector<std::string>{golden("evolution_prompt.txt")}));
  EXPECT_EQ(f.model->prompts[0].temperature, 0.3);
}

TEST(EvolveSkills, NoSkillsTextWhenTheDomainHasNone) {
  ModelFixture f;
  // The engine does hold a skill, but for another domain, so the list for "billing" is empty and
  // the prompt needs its text for that case.
  f.engine.ingest_skill_node(stored_skill("imap", "Use IMAP IDLE", SkillScope::in_domain("mail")));
  f.model->answers.push_back("[]");
  run(f.engine.evolve_skills({event("action_failed", "x", "pay", R"({"error":"card declined"})"),
                              event("action_succeeded", "y", "pay")},
                             "billing"));
  EXPECT_EQ(f.model->prompt_texts(), (std::vector<std::string>{golden("evolution_prompt_no_skills.txt")}));
}

TEST(EvolveSkills, WithoutFailuresNoCallAndCountersStay) {
  ModelFixture f;
  // The values are successes, failures and the time of the last evolution.
  f.engine.domain_stats["web"] = DomainOutcomeStats{1, 5, std::nullopt};
  // Without failures the function returns before both the call and the reset, so the five counted
  // failures still weigh on the domain later.
  EXPECT_TRUE(run(f.engine.evolve_skills(successes(), "web")).empty());
  EXPECT_TRUE(f.model->prompts.empty());
  EXPECT_EQ(f.engine.domain_stats["web"].fail_count, 5u);
}

TEST(EvolveSkills, StoresSkillsAndResetsTheDomain) {
  ModelFixture f;
  f.engine.domain_stats["web"] = DomainOutcomeStats{1, 5, std::nullopt};
  // A second domain as a control: the reset must touch only the one being evolved.
  f.engine.domain_stats["mail"] = DomainOutcomeStats{0, 3, std::nullopt};
  // Moves the clock off its start at 0, so the stamp checked below must come from the time of this
  // run.
  f.clock->set_now(testing::at(50));
  f.model->answers.push_back("[" + skill_json("wait_dom", "evolution", R"({"domain":"web"})") + "]");
  const auto out = run(f.engine.evolve_skills(failures(), "web"));
  EXPECT_EQ(names(out), (std::vector<std::string>{"wait_dom"}));
  // A skill's node id is its name behind "skill:".
  const auto node = f.engine.find_node_by_id("skill:wait_dom");
  ASSERT_TRUE(node);
  const auto meta = skill_meta(f.get(*node));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->platform, "distilled");
  EXPECT_EQ(meta->scope, SkillScope::in_domain("web"));
  EXPECT_EQ(meta->when_to_apply, "w");
  const DomainOutcomeStats& web = f.engine.domain_stats["web"];
  EXPECT_EQ(web.success_count, 0u);
  EXPECT_EQ(web.fail_count, 0u);
  EXPECT_EQ(web.last_evolved, testing::at(50));
  EXPECT_EQ(f.engine.domain_stats["mail"].fail_count, 3u);
}

// A failed call and an answer without skills end alike: nothing is stored and the counters stay,
// so the domain is still due for another try.
TEST(EvolveSkills, FailedOrEmptyAnswerChangesNothing) {
  for (const bool fail : {true, false}) {
    ModelFixture f;
    f.engine.domain_stats["web"] = DomainOutcomeStats{1, 5, std::nullopt};
    if (fail) {
      f.model->answers.push_back(std::unexpected(std::string("down")));
    } else {
      f.model->answers.push_back("Sorry, nothing.");
    }
    EXPECT_TRUE(run(f.engine.evolve_skills(failures(), "web")).empty());
    EXPECT_EQ(f.engine.graph.graph.node_count(), 0u);
    EXPECT_EQ(f.engine.domain_stats["web"].fail_count, 5u);
    EXPECT_FALSE(f.engine.domain_stats["web"].last_evolved);
  }
}

TEST(IngestDistilledSkills, ScopeAloneDecidesTheDomain) {
  Fixture f;
  // The second piece uses the delimiter J because the code value "c()" contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  auto skills = *json::from_str<std::vector<DistilledSkill>>(
      R"([{"name":"a","description":"da","when_to_apply":"wa","scope":"global","source":"success","domain":"web",)"
      R"J("trigger":{"persona":"p","url_pattern":"*x*","task_keywords":["k"]},"code":"c()"},)J"
      R"({"name":"b","description":"db","when_to_apply":"wb","scope":{"domain":"mail"},"source":"failure",)"
      R"("domain":"web","trigger":{"persona":"","url_pattern":"","task_keywords":[]}}])");
  // Nodes come back in the order of the skills, which the checks below rely on.
  const auto nodes = f.engine.ingest_distilled_skills(skills);
  ASSERT_EQ(nodes.size(), 2u);
  const auto a = *skill_meta(f.get(nodes[0]));
  // The record also says domain "web", but its scope is global and that wins. For b the two
  // disagree as well, and the scope's "mail" is kept over "web".
  EXPECT_TRUE(a.scope.is_global());
  EXPECT_EQ(a.code, "c()");
  EXPECT_EQ(a.trigger, (SkillTrigger{"p", "*x*", {"k"}}));
  EXPECT_EQ(a.platform, "distilled");
  EXPECT_EQ(a.description, "da");
  const auto b = *skill_meta(f.get(nodes[1]));
  EXPECT_EQ(b.scope, SkillScope::in_domain("mail"));
  EXPECT_EQ(f.get(nodes[1]).subject, "b");
}

// A domain is due when it has at least three outcomes and its success rate lies strictly below the
// threshold. With 1 success and 2 failures the rate is 0.33, so it is due at 0.6 but not at 0.3; 3
// of 6 is exactly 0.5 and not due, 3 of 7 is 0.43 and due.
TEST(DomainsNeedingEvolution, ThresholdTable) {
  struct Case {
    const char* name;
    std::uint64_t success, fail;
    double threshold;
    bool expected;
  } cases[] = {
      {"two outcomes never", 0, 2, 1.0, false},
      {"one of three at 0.6", 1, 2, 0.6, true},
      {"one of three at 0.3", 1, 2, 0.3, false},
      {"rate equal to threshold", 3, 3, 0.5, false},
      {"rate just below", 3, 4, 0.5, true},
      {"all successes", 5, 0, 1.0, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.engine.domain_stats["d"] = DomainOutcomeStats{c.success, c.fail, std::nullopt};
    EXPECT_EQ(f.engine.domains_needing_evolution(c.threshold), c.expected ? std::vector<std::string>{"d"}
                                                                          : std::vector<std::string>{})
        << c.name;
  }
}

TEST(DomainsNeedingEvolution, MarkResetsOnlyKnownDomains) {
  Fixture f;
  f.engine.domain_stats["web"] = DomainOutcomeStats{1, 2, std::nullopt};
  // Marking an unknown domain must not create an entry for it.
  f.engine.mark_domain_evolved("mail");
  EXPECT_FALSE(f.engine.domain_stats.contains("mail"));
  f.engine.mark_domain_evolved("web");
  // Before the reset 1 of 3 would be due at 0.9; with the counters at zero the domain has too few
  // outcomes to be judged.
  EXPECT_TRUE(f.engine.domains_needing_evolution(0.9).empty());
  // The fixture's clock stands at 0 until a test moves it.
  EXPECT_EQ(f.engine.domain_stats["web"].last_evolved, testing::at(0));
}

}  // namespace
}  // namespace qel::memgine
