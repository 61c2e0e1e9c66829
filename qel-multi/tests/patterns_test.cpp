// The supervisor, map-reduce and vote patterns.
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>

#include "qel/base/log.hpp"
#include "qel/multi/map_reduce.hpp"
#include "qel/multi/supervisor.hpp"
#include "qel/multi/vote.hpp"
#include "scripted_runner.hpp"

namespace qel::multi {
namespace {

using testing::answer;
using testing::run;
using testing::spec;

TEST(SupervisorApproval, OnlyALeadingWordApproves) {
  struct Case {
    const char* reply;
    bool approved;
    const char* final_answer;  // for approving replies
  } cases[] = {
      {"APPROVED: the summary", true, "the summary"},
      {"approved\n\nthe summary", true, "the summary"},
      {"APPROVED.", true, ""},
      {"APPROVED", true, "APPROVED"},
      {"APPROVED! and more", true, "APPROVED! and more"},
      {"Approved - fine", true, "- fine"},
      {"  \n APPROVED: x", true, "x"},
      {"\nAPPROVED: x", true, "x"},
      {"**APPROVED**", true, "**APPROVED**"},
      {"**APPROVED**: the summary", true, "the summary"},
      {"**Approved:** the summary", true, "the summary"},
      {"**APPROVED**\n\nthe summary", true, "the summary"},
      {"__approved__. done", true, "done"},
      {"*APPROVED* fine", true, "fine"},
      {"***APPROVED***.", true, ""},
      {"\t_APPROVED_\r\nsummary", true, "summary"},
      {"**APPROVED**! and more", true, "**APPROVED**! and more"},
      {"~~APPROVED~~ no", false, nullptr},
      {"* APPROVED", false, nullptr},  // a list item, not emphasis
      {"**not approved**", false, nullptr},
      {"****APPROVED", false, nullptr},
      {"APPROVED\u00e9", false, nullptr},  // a letter follows: another word
      {"not approved, fix the intro", false, nullptr},
      {"disapproved", false, nullptr},
      {"APPROVEDLY", false, nullptr},
      {"please revise; once done it will be APPROVED", false, nullptr},
      {"", false, nullptr},
      {"APPROVE", false, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_approval(c.reply), c.approved) << c.reply;
    if (c.approved) {
      EXPECT_EQ(strip_approved_prefix(c.reply), c.final_answer) << c.reply;
    }
  }
}

std::shared_ptr<testing::ScriptedRunner> supervised(std::vector<std::string> replies) {
  auto round = std::make_shared<std::atomic<int>>(0);
  return std::make_shared<testing::ScriptedRunner>(
      [round, replies](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
        if (s.name == "boss") {
          int i = round->fetch_add(1);
          if (replies.at(i) == "!") co_return testing::fail(s);
          co_return answer("boss", replies.at(i));
        }
        if (s.name == "w2") co_return testing::fail(s);
        co_return answer(s.name, fmt::format("work {} r{}", s.name, round->load() + 1));
      });
}

TEST(SupervisorTest, FeedbackRoundsAndStateVisibleToLaterRounds) {
  auto runner = supervised({"fix A", "fix B", "fix C"});
  Supervisor sup{{spec("w1"), spec("w2")}, spec("boss", "p", {"never"}), 3};
  AgentEnv env = AgentEnv::create();
  auto r = run(sup.run("T", runner, env));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->approved);
  EXPECT_EQ(r->rounds.size(), 3u);
  EXPECT_EQ(r->supervisor_feedback, (std::vector<std::string>{"fix A", "fix B", "fix C"}));
  EXPECT_EQ(r->final_answer, "[max supervision rounds reached] fix C");
  auto w1 = runner->calls_of("w1");
  ASSERT_EQ(w1.size(), 3u);
  EXPECT_EQ(w1[0].task, "T");
  EXPECT_EQ(w1[2].task, "T\n\nSupervisor feedback from round 2:\nfix B");
  EXPECT_TRUE(w1[0].state_keys.empty());
  EXPECT_EQ(w1[1].state_keys, (std::vector<std::string>{"agent.w1.answer"}));  // written after round 1
  auto boss = runner->calls_of("boss");
  EXPECT_TRUE(boss[0].tools.empty());
  EXPECT_EQ(boss[1].task,
            "Original task: T\n\nRound 2 results:\n- w1: work w1 r2\n\nReview these results. If they are "
            "satisfactory, respond with APPROVED followed by a final summary. Otherwise, provide specific feedback "
            "for improvement.");
}

TEST(SupervisorTest, ApprovalEndsTheRun) {
  auto runner = supervised({"Not approved yet", "APPROVED: done well"});
  Supervisor sup{{spec("w1")}, spec("boss"), 10};
  AgentEnv env = AgentEnv::create();
  auto r = run(sup.run("T", runner, env));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->approved);
  EXPECT_EQ(r->rounds.size(), 2u);
  EXPECT_EQ(r->final_answer, "done well");
  EXPECT_EQ(r->supervisor_feedback.back(), "APPROVED: done well");
}

TEST(SupervisorTest, ZeroRoundsAndAFailingSupervisor) {
  auto runner = supervised({"!"});
  AgentEnv env = AgentEnv::create();
  auto none = run(Supervisor{{spec("w1")}, spec("boss"), 0}.run("T", runner, env));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->final_answer, "[max supervision rounds reached] ");
  EXPECT_TRUE(runner->calls().empty());
  auto failed = run(Supervisor{{spec("w1")}, spec("boss"), 2}.run("T", runner, env));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "agent 'boss' failed: boom");
}

TEST(MapReduceTest, NeverMoreThanTheLimitInFlightAndResultsInItemOrder) {
  std::atomic<int> in_flight{0}, most{0}, started{0};
  auto wave = std::make_shared<rt::Event>();  // set once five calls are in flight together
  auto runner = std::make_shared<testing::ScriptedRunner>(
      [&, wave](const AgentSpec& s, const std::string& task, engine::Runtime&) -> rt::awaitable<AgentResult> {
        if (s.name == "reducer") co_return answer("reducer", "R");
        int now = ++in_flight;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        if (now == 5) wave->set();
        if (++started <= 5) co_await wave->wait();
        --in_flight;
        if (s.name == "m_3") co_return testing::fail(s);
        if (s.name == "m_4") co_return answer("renamed", "");
        co_return answer(s.name, task.substr(task.rfind(' ') + 1));
      });
  MapReduce mr{spec("m", "p", {"t"}), spec("reducer", "p", {"never"}), 5};
  std::vector<std::string> items;
  for (int i = 0; i < 12; ++i) items.push_back(fmt::format("item{}", i));
  AgentEnv env = AgentEnv::create();
  auto r = run(mr.run("T", items, runner, env));
  ASSERT_TRUE(r);
  EXPECT_EQ(most.load(), 5);
  ASSERT_EQ(r->map_outputs.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    if (i == 3 || i == 4) continue;
    EXPECT_EQ(r->map_outputs[i].name, fmt::format("m_{}", i));
    EXPECT_EQ(r->map_outputs[i].answer, fmt::format("item{}", i));
  }
  EXPECT_EQ(r->map_outputs[3].error, "agent 'm_3' failed: boom");
  EXPECT_EQ(r->map_outputs[3].name, "m_3");
  EXPECT_EQ(r->map_outputs[4].name, "renamed");
  EXPECT_EQ(r->reduced_answer, "R");
  auto reducer = runner->calls_of("reducer");
  ASSERT_EQ(reducer.size(), 1u);
  EXPECT_TRUE(reducer[0].tools.empty());
  EXPECT_NE(reducer[0].task.find("Results from 12 sub-agents:\n- [m_0] item0\n- [m_1] item1\n- [m_2] item2\n- [m_5]"),
            std::string::npos);
  EXPECT_EQ(runner->calls_of("m_0")[0].tools, (std::vector<std::string>{"t"}));
  EXPECT_EQ(runner->calls_of("m_0")[0].task, "T\n\nProcess this item: item0");
}

TEST(MapReduceTest, EmptyItemsCutLinesAndAFailingReducer) {
  const std::string straddle = std::string(299, 'x') + "\xC3\xA9";
  auto runner = std::make_shared<testing::ScriptedRunner>(
      [&](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
        if (s.name == "reducer") co_return testing::fail(s);
        co_return answer(s.name, straddle);
      });
  MapReduce mr{spec("m"), spec("reducer"), 5};
  AgentEnv env = AgentEnv::create();
  auto empty = run(mr.run("T", {}, runner, env));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->map_outputs.empty());
  EXPECT_EQ(empty->reduced_answer, "");
  EXPECT_EQ(runner->calls_of("reducer")[0].task,
            "Original task: T\n\nResults from 0 sub-agents:\n\n\nCombine these into a single coherent result.");
  auto one = run(mr.run("T", {"a"}, runner, env));
  ASSERT_TRUE(one);
  EXPECT_EQ(runner->calls_of("reducer")[1].task, "Original task: T\n\nResults from 1 sub-agents:\n- [m_0] " +
                                                     std::string(299, 'x') +
                                                     "\n\nCombine these into a single coherent result.");
  EXPECT_EQ(one->map_outputs[0].answer, straddle);
}

TEST(VoteTest, CountingWithCaseAndWhiteSpace) {
  struct Case {
    std::vector<std::string> answers;  // "!" = the agent fails
    std::string winner;
    double ratio;
  };
  const std::vector<Case> cases = {
      {{"Yes", " yes\n", "No"}, "Yes", 2.0 / 3.0},
      {{"!", "same", "same"}, "same", 1.0},
      {{"!", "!"}, "", 0.0},
      {{}, "", 0.0},
      {{"   ", "\t", "x"}, "   ", 2.0 / 3.0},
      {{"STRASSE", "stra\u00dfe", "stra\u00dfe"}, "stra\u00dfe", 2.0 / 3.0},  // ß is not ss
      {{"\u00a0Ja\u3000", "ja", "nein"}, "\u00a0Ja\u3000", 2.0 / 3.0},
      {{"A", "B"}, "A", 0.5},  // a tie goes to the first key seen
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<testing::ScriptedRunner>(
        [&](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
          const std::string& a = c.answers[s.name[1] - '0'];
          if (a == "!") co_return testing::fail(s);
          co_return answer(s.name, a);
        });
    Vote vote;
    for (std::size_t i = 0; i < c.answers.size(); ++i) vote.agents.push_back(spec(fmt::format("v{}", i)));
    AgentEnv env = AgentEnv::create();
    auto r = run(vote.run("T", runner, env));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->winner, c.winner);
    EXPECT_DOUBLE_EQ(r->agreement_ratio, c.ratio);
    EXPECT_EQ(r->votes.size(), c.answers.size());
  }
}

TEST(VoteTest, Synthesizer) {
  const std::string long_ascii(201, 'a');
  for (const char* synth : {"pick", "FAIL", ""}) {
    auto runner = std::make_shared<testing::ScriptedRunner>(
        [&](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
          if (s.name == "judge") {
            if (std::string_view(synth) == "FAIL") co_return testing::fail(s);
            AgentOutput o = answer("judge", synth);
            if (std::string_view(synth).empty()) o.error = "own";
            co_return o;
          }
          if (s.name == "v1") co_return testing::fail(s);
          co_return answer(s.name, s.name == "v0" ? long_ascii : std::string(199, 'b') + "\xC3\xA9");
        });
    Vote vote = Vote{{spec("v0"), spec("v1"), spec("v2")}, std::nullopt}.with_synthesizer(spec("judge"));
    AgentEnv env = AgentEnv::create();
    auto r = run(vote.run("T", runner, env));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->agreement_ratio, 1.0);
    EXPECT_EQ(r->winner, std::string_view(synth) == "FAIL" ? long_ascii : synth);
    EXPECT_EQ(runner->calls_of("judge")[0].task, "Task: T\n\nVotes:\n- v0: " + std::string(200, 'a') + "\n- v2: " +
                                                     std::string(199, 'b') +
                                                     "\n\nPick the best answer or synthesize a consensus.");
  }
}

}  // namespace
}  // namespace qel::multi

namespace qel::multi {
namespace {

TEST(PatternSpans, EachRunOpensItsNamedSpan) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink installed(sink);
  auto runner = std::make_shared<testing::ScriptedRunner>(testing::echo());
  AgentEnv env = AgentEnv::create();
  std::vector<AgentSpec> agents = {spec("a")};
  ASSERT_TRUE(run(Vote{agents, std::nullopt}.run("T", runner, env)));
  ASSERT_TRUE(run(MapReduce{spec("m"), spec("r"), 5}.run("T", {"x"}, runner, env)));
  ASSERT_TRUE(run(Supervisor{agents, spec("boss"), 1}.run("T", runner, env)));
  std::vector<std::pair<std::string, std::string>> entered;
  for (const auto& r : sink->records()) {
    if (r.kind == log::CaptureSink::Kind::enter) entered.emplace_back(r.span->target, r.span->name);
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(entered, (std::vector<P>{
                         {"qel_multi::patterns::vote", "multi.vote"},
                         {"qel_multi::patterns::swarm", "multi.swarm"},
                         {"qel_multi::patterns::map_reduce", "multi.map_reduce"},
                         {"qel_multi::patterns::supervisor", "multi.supervisor"},
                         {"qel_multi::patterns::swarm", "multi.swarm"},
                     }));
}

}  // namespace
}  // namespace qel::multi
