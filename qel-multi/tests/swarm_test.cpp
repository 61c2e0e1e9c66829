// The swarm: result order, shared state, debate prompts and synthesizer rules.
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>

#include "qel/multi/pipeline.hpp"
#include "qel/multi/swarm.hpp"
#include "scripted_runner.hpp"

namespace qel::multi {
namespace {

using testing::answer;
using testing::run;
using testing::spec;

SwarmResult run_swarm(const Swarm& swarm, const SharedRunner& runner, const AgentEnv& env,
                      const std::string& task = "T") {
  auto r = run(swarm.run(task, runner, env));
  EXPECT_TRUE(r);
  return std::move(*r);
}

std::vector<std::string> names(const std::vector<AgentOutput>& outputs) {
  std::vector<std::string> out;
  for (const auto& o : outputs) out.push_back(o.name);
  return out;
}

TEST(SwarmParallel, OutputsInAgentOrderWhateverTheCompletionOrder) {
  // Each agent waits for the one after it to finish: they end in reverse order.
  auto done = std::make_shared<std::vector<std::shared_ptr<rt::Event>>>();
  for (int i = 0; i < 4; ++i) done->push_back(std::make_shared<rt::Event>());
  std::mutex mu;
  std::vector<std::string> finished;
  auto runner = std::make_shared<testing::ScriptedRunner>(
      [&, done](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
        int i = s.name[1] - '0';
        if (i + 1 < 4) co_await (*done)[i + 1]->wait();
        {
          std::lock_guard lock(mu);
          finished.push_back(s.name);
        }
        (*done)[i]->set();
        if (i == 2) co_return testing::fail(s);
        co_return answer(s.name, "x" + s.name);
      });
  AgentEnv env = AgentEnv::create();
  Swarm swarm{{spec("a0", "p", {"t1", "t2"}), spec("a1"), spec("a2"), spec("a3")}, std::nullopt, SwarmMode::parallel};
  SwarmResult r = run_swarm(swarm, runner, env);
  EXPECT_EQ(finished, (std::vector<std::string>{"a3", "a2", "a1", "a0"}));
  EXPECT_EQ(names(r.outputs), (std::vector<std::string>{"a0", "a1", "a2", "a3"}));
  EXPECT_EQ(r.outputs[2].error, "agent 'a2' failed: boom");
  EXPECT_EQ(r.outputs[2].duration_ms, 0.0);
  EXPECT_EQ(r.task, "T");
  // Tools are registered on each agent's own runtime.
  EXPECT_EQ(runner->calls_of("a0")[0].tools, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(runner->calls_of("a1")[0].tools.empty());
}

TEST(SwarmParallel, StateIsWrittenAfterTheRoundInAgentOrder) {
  auto runner = std::make_shared<testing::ScriptedRunner>(
      [](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
        if (s.name == "bad") co_return testing::fail(s);
        if (s.name == "own-error") {
          AgentOutput o = answer("own-error", "kept");
          o.error = "mine";
          co_return o;
        }
        co_return answer("same", "from " + s.name);  // both good agents answer under one name
      });
  AgentEnv env = AgentEnv::create();
  Swarm swarm{{spec("first"), spec("bad"), spec("own-error"), spec("second")}, std::nullopt, SwarmMode::parallel};
  SwarmResult r = run_swarm(swarm, runner, env);
  for (const auto& c : runner->calls()) EXPECT_TRUE(c.state_keys.empty()) << c.spec.name;
  EXPECT_EQ(env.state->keys(), (std::vector<std::string>{"agent.own-error.answer", "agent.same.answer"}));
  EXPECT_EQ(env.state->get("agent.same.answer"), json::Value("from second"));  // the later agent wins
  EXPECT_EQ(env.state->get("agent.own-error.answer"), json::Value("kept"));
  EXPECT_EQ(r.final_summary, "## same\nfrom first\n\n## same\nfrom second");
}

TEST(SwarmSequential, LaterAgentsSeeFindingsAndState) {
  auto runner = std::make_shared<testing::ScriptedRunner>(
      [](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
        if (s.name == "b") co_return testing::fail(s);
        if (s.name == "a") co_return answer("a", std::string(299, 'x') + "\xC3\xA9" + "tail");
        co_return answer(s.name, "ans " + s.name);
      });
  AgentEnv env = AgentEnv::create();
  Swarm swarm{{spec("a"), spec("b"), spec("c")}, std::nullopt, SwarmMode::sequential};
  SwarmResult r = run_swarm(swarm, runner, env);
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].task, "T");
  const std::string a_line = "- a: " + std::string(299, 'x');  // the é straddles byte 300
  EXPECT_EQ(calls[1].task, "T\n\nPrior agents' findings:\n" + a_line);
  EXPECT_EQ(calls[2].task, "T\n\nPrior agents' findings:\n" + a_line);  // b failed: no line
  EXPECT_EQ(calls[1].state_keys, (std::vector<std::string>{"agent.a.answer"}));
  EXPECT_EQ(calls[2].state_keys, (std::vector<std::string>{"agent.a.answer"}));
  EXPECT_EQ(r.outputs[1].error, "agent 'b' failed: boom");
  EXPECT_GE(r.outputs[1].duration_ms, 0.0);
}

TEST(SwarmSequential, FirstAgentFailingLeavesTheBareHeading) {
  auto runner = std::make_shared<testing::ScriptedRunner>(
      [](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
        if (s.name == "a") co_return testing::fail(s);
        co_return answer(s.name, "ok");
      });
  AgentEnv env = AgentEnv::create();
  run_swarm(Swarm{{spec("a"), spec("b")}, std::nullopt, SwarmMode::sequential}, runner, env);
  EXPECT_EQ(runner->calls()[1].task, "T\n\nPrior agents' findings:\n");
}

TEST(SwarmDebate, CritiquesSeeTheOtherAnswersAndRoundOneState) {
  auto runner = std::make_shared<testing::ScriptedRunner>(
      [](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
        if (s.name == "c") co_return testing::fail(s);
        co_return answer(s.name, "says " + s.name);
      });
  AgentEnv env = AgentEnv::create();
  AgentSpec a = spec("a", "SA", {"tool"});
  a.metadata["k"] = json::Value(1);
  a.cache_control = true;
  Swarm swarm{{a, spec("b", "SB"), spec("c", "SC"), spec("a", "SA2")}, std::nullopt, SwarmMode::debate};
  SwarmResult r = run_swarm(swarm, runner, env, "task");
  EXPECT_EQ(names(r.outputs), (std::vector<std::string>{"a", "b", "c", "a", "a_critique", "b_critique",
                                                        "c_critique", "a_critique"}));
  auto critique_a = runner->calls_of("a_critique");
  ASSERT_EQ(critique_a.size(), 2u);
  // The two critiques run concurrently: take the first agent's.
  if (critique_a[0].spec.system_prompt.starts_with("SA2")) std::swap(critique_a[0], critique_a[1]);
  // Both agents named a are left out of a's critique; the failed c is left out everywhere.
  EXPECT_EQ(critique_a[0].spec.system_prompt,
            "SA\n\nOriginal task: task\n\nOther agents' answers:\n- b: says b\n\nCritique these answers and "
            "provide your improved response.");
  EXPECT_EQ(critique_a[0].spec.tools, a.tools);
  EXPECT_EQ(critique_a[0].spec.metadata, a.metadata);
  EXPECT_TRUE(critique_a[0].spec.cache_control);
  EXPECT_EQ(critique_a[0].task, "task");
  EXPECT_EQ(runner->calls_of("b_critique")[0].spec.system_prompt,
            "SB\n\nOriginal task: task\n\nOther agents' answers:\n- a: says a\n- a: says a\n\nCritique these "
            "answers and provide your improved response.");
  // The critique round runs after round one's entries were written.
  EXPECT_EQ(runner->calls_of("b_critique")[0].state_keys,
            (std::vector<std::string>{"agent.a.answer", "agent.b.answer"}));
  EXPECT_TRUE(env.state->get("agent.b_critique.answer").has_value());
}

// Synthesizer rules: by the number of successful outputs and the synthesizer's fate.
TEST(SwarmSynthesize, Rules) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // "" = the agent fails
    const char* synth;                 // nullptr: none; "FAIL": fails; else its answer
    std::string summary;
    bool synth_called;
  };
  const std::vector<Case> cases = {
      {"none", {}, "S", "[no agent produced an answer]", false},
      {"all failed", {"", ""}, "S", "[no agent produced an answer]", false},
      {"one", {"only", ""}, "S", "only", false},
      {"two, no synthesizer", {"x", "y"}, nullptr, "## a0\nx\n\n## a1\ny", false},
      {"two, synthesizer", {"x", "y"}, "merged", "merged", true},
      {"synthesizer answers empty", {"x", "y"}, "", "", true},
      {"synthesizer fails", {"x", "y"}, "FAIL", "## a0\nx\n\n## a1\ny", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<testing::ScriptedRunner>(
        [&](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
          if (s.name == "synth") {
            if (std::string_view(c.synth) == "FAIL") co_return testing::fail(s);
            co_return answer("synth", c.synth);
          }
          const std::string& a = c.answers[s.name[1] - '0'];
          if (a.empty()) co_return testing::fail(s);
          co_return answer(s.name, a);
        });
    Swarm swarm{{}, std::nullopt, SwarmMode::parallel};
    for (std::size_t i = 0; i < c.answers.size(); ++i) swarm.agents.push_back(spec(fmt::format("a{}", i)));
    if (c.synth) swarm = std::move(swarm).with_synthesizer(spec("synth", "p", {"never"}));
    AgentEnv env = AgentEnv::create();
    SwarmResult r = run_swarm(swarm, runner, env);
    EXPECT_EQ(r.final_summary, c.summary);
    auto synth_calls = runner->calls_of("synth");
    EXPECT_EQ(synth_calls.size(), c.synth_called ? 1u : 0u);
    EXPECT_EQ(r.outputs.size(), c.answers.size());  // the synthesizer's output is not among them
    if (!synth_calls.empty()) {
      EXPECT_TRUE(synth_calls[0].tools.empty());
      EXPECT_EQ(synth_calls[0].task,
                "Original task: T\n\nAgent outputs:\n- a0: x\n- a1: y\n\nSynthesize these into a single coherent "
                "answer.");
    }
    EXPECT_FALSE(env.state->contains("agent.synth.answer"));
  }
}

TEST(SwarmSynthesize, SynthesizerLinesAreCutAt500Bytes) {
  const std::string long_ascii(501, 'a');
  const std::string straddle = std::string(499, 'b') + "\xC3\xA9" + "z";
  auto runner = std::make_shared<testing::ScriptedRunner>(
      [&](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
        if (s.name == "synth") co_return answer("synth", "m");
        co_return answer(s.name, s.name == "a" ? long_ascii : straddle);
      });
  AgentEnv env = AgentEnv::create();
  Swarm swarm = Swarm{{spec("a"), spec("b")}, std::nullopt, SwarmMode::parallel}.with_synthesizer(spec("synth"));
  SwarmResult r = run_swarm(swarm, runner, env);
  EXPECT_EQ(runner->calls_of("synth")[0].task,
            "Original task: T\n\nAgent outputs:\n- a: " + std::string(500, 'a') + "\n- b: " + std::string(499, 'b') +
                "\n\nSynthesize these into a single coherent answer.");
  EXPECT_EQ(r.outputs[0].answer, long_ascii);  // outputs carry whole answers
}

TEST(PipelineTest, FinalAnswerIsTheLastStagesSuccessfulAnswer) {
  struct Case {
    std::vector<std::string> answers;  // "!" = the stage fails
    std::string final_answer;
  };
  const std::vector<Case> cases = {
      {{}, ""}, {{"one"}, "one"}, {{"a", "!", "c"}, "c"}, {{"a", "b", "!"}, ""}, {{"a", "b", ""}, ""},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<testing::ScriptedRunner>(
        [&](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
          const std::string& a = c.answers[s.name[1] - '0'];
          if (a == "!") co_return testing::fail(s);
          co_return answer(s.name, a);
        });
    Pipeline p;
    for (std::size_t i = 0; i < c.answers.size(); ++i) p.stages.push_back(spec(fmt::format("s{}", i)));
    AgentEnv env = AgentEnv::create();
    auto r = run(p.run("T", runner, env));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->final_answer, c.final_answer);
    EXPECT_EQ(r->stages.size(), c.answers.size());
    if (c.answers.size() == 3 && c.answers[1] == "!") {
      EXPECT_EQ(runner->calls()[2].task, "T\n\nPrior agents' findings:\n- s0: a");
    }
    if (c.answers.size() == 1) {
      EXPECT_EQ(runner->calls()[0].task, "T");
    }
  }
}

}  // namespace
}  // namespace qel::multi
