// The agent records' JSON forms, the error texts and the agent environment.
#include <gtest/gtest.h>

#include "qel/multi/agent.hpp"
#include "qel/multi/agent_runner.hpp"
#include "scripted_runner.hpp"

namespace qel::multi {
namespace {

constexpr const char* kSpec = R"({"name":"a","system_prompt":"s","tools":["t"],"max_turns":2,"metadata":{}})";

TEST(AgentSpecJson, CacheControlDefaultsToFalseAndIsAlwaysWritten) {
  auto s = parse_agent_spec(kSpec);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_FALSE(s->cache_control);
  EXPECT_EQ(to_json(*s),
            R"({"name":"a","system_prompt":"s","tools":["t"],"max_turns":2,"metadata":{},"cache_control":false})");
}

TEST(AgentSpecJson, ExtraKeysAreDroppedAndMetadataKept) {
  auto s = parse_agent_spec(
      R"({"name":"a","system_prompt":"s","tools":[],"max_turns":2,"metadata":{"k":{"z":1,"a":[true]}},"extra":5})");
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json(*s),
            R"({"name":"a","system_prompt":"s","tools":[],"max_turns":2,"metadata":{"k":{"a":[true],"z":1}},"cache_control":false})");
}

TEST(AgentSpecJson, RejectedForms) {
  const char* bad[] = {
      R"({"name":"a","system_prompt":"s","tools":[],"max_turns":2,"metadata":{},"cache_control":null})",
      R"({"name":"a","system_prompt":"s","tools":[],"max_turns":2})",
      R"({"name":"a","system_prompt":"s","tools":[],"max_turns":10.0,"metadata":{}})",
      R"({"name":"a","system_prompt":"s","tools":[],"max_turns":-1,"metadata":{}})",
      R"({"name":"a","system_prompt":"s","tools":[],"max_turns":4294967296,"metadata":{}})",
      R"({"name":"a","name":"b","system_prompt":"s","tools":[],"max_turns":1,"metadata":{}})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_agent_spec(text)) << text;
  auto missing = parse_agent_spec(R"({"name":"a","system_prompt":"s","tools":[],"max_turns":2})");
  EXPECT_NE(missing.error().to_string().find("missing field `metadata`"), std::string::npos);
  EXPECT_TRUE(parse_agent_spec(R"({"name":"a","system_prompt":"s","tools":[],"max_turns":4294967295,"metadata":{}})"));
}

TEST(AgentOutputJson, ReadAndWriteBack) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":5})",
       R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":5.0,"error":null})"},
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":1.5,"tokens":{}} )",
       R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":1.5,"error":null,"tokens":{"input_tokens":0,"output_tokens":0,"cost_usd":0.0}})"},
      {"{\"name\":\"a\",\"answer\":\"x\",\"turns\":1,\"tool_calls\":0,\"duration_ms\":1,\"tokens\":null,\"error\":\"e\"}\n",
       R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":1.0,"error":"e"})"},
  };
  for (const Case& c : cases) {
    auto o = parse_agent_output(c.in);
    ASSERT_TRUE(o) << c.in << ": " << o.error().to_string();
    EXPECT_EQ(to_json(*o), c.out);
  }
  EXPECT_FALSE(parse_agent_output(R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":1} x)"));
  EXPECT_FALSE(parse_agent_output(
      R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":1,"outcome":{"status":"done"}})"));
  EXPECT_FALSE(parse_agent_output(
      R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":1,"tokens":{"input_tokens":null}})"));
}

TEST(AgentOutput, SuccessIsNoErrorAndANonEmptyAnswer) {
  AgentOutput o = testing::answer("a", "   ");
  EXPECT_TRUE(is_successful(o));
  o.error = "";
  EXPECT_FALSE(is_successful(o));
  EXPECT_FALSE(is_successful(testing::answer("a", "")));
}

TEST(MultiErrorText, EveryKind) {
  using K = MultiError::Kind;
  EXPECT_EQ(MultiError::agent_failed("it's", "line\nbreak").display(), "agent 'it's' failed: line\nbreak");
  EXPECT_EQ((MultiError{K::mailbox_send, "", "full", 0}).display(), "mailbox send error: full");
  EXPECT_EQ((MultiError{K::mailbox_recv_timeout, "a", "", 0}).display(), "mailbox recv timeout for agent 'a'");
  EXPECT_EQ((MultiError{K::unknown_specialist, "x", "", 0}).display(), "unknown specialist: 'x'");
  EXPECT_EQ((MultiError{K::no_output, "", "", 0}).display(), "no agents produced output");
  EXPECT_EQ((MultiError{K::max_rounds_exceeded, "", "", 4294967295u}).display(), "max rounds exceeded: 4294967295");
}

TEST(AgentEnvTest, RuntimesShareStateButNotTools) {
  AgentEnv env = AgentEnv::create();
  auto first = env.runtime();
  auto second = env.runtime();
  first->state->set("k", json::Value(1), "t");
  EXPECT_EQ(second->state->get("k"), json::Value(1));
  EXPECT_EQ(first->log, second->log);
  EXPECT_EQ(first->policies, second->policies);
  testing::run(first->register_tool("only_first"));
  EXPECT_TRUE(first->tools->try_read().value()->contains("only_first"));
  EXPECT_FALSE(second->tools->try_read().value()->contains("only_first"));
}

TEST(AnswerCut, EndsOnACharacterBoundary) {
  std::string ascii(301, 'a');
  EXPECT_EQ(cut_answer(ascii, 300).size(), 300u);
  std::string straddle = std::string(299, 'a') + "\xC3\xA9" + "b";  // é holds bytes 300 and 301
  EXPECT_EQ(cut_answer(straddle, 300), std::string(299, 'a'));
  EXPECT_EQ(cut_answer("short", 300), "short");
}

}  // namespace
}  // namespace qel::multi
