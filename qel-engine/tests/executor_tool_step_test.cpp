// One attempt of one action: state steps, assertions and their debug
// notation, and the road of a tool call (cache, limiter, built-in tools,
// executor, agent tools).
#include <gtest/gtest.h>

#include "executor_fakes.hpp"
#include "fs_fixture.hpp"
#include "qel/engine/agent_basics.hpp"
#include "qel/engine/value_debug.hpp"

namespace json = qel::json;
namespace ir = qel::ir;
using namespace qel::engine;
using namespace qel::engine::testing;

namespace {

ir::Action action(std::string_view text) {
  auto a = json::from_str<ir::Action>(text);
  if (!a) {
    ADD_FAILURE() << a.error().to_string();
    std::abort();
  }
  return *a;
}

Answer perform(Runtime& r, std::string_view text) { return block(perform_action(r, action(text))); }

std::string shown(const Answer& a) { return a ? "ok " + json::to_string(*a) : "error " + a.error(); }

struct StepCase {
  const char* name;
  const char* action;
  const char* answer;  // "ok <json>" or "error <text>"
};

}  // namespace

TEST(ToolStep, StateStepsAndAssertions) {
  const StepCase cases[] = {
      {"read of a key never written is null", R"({"type":"state_read","parameters":{"key":"none"}})", "ok null"},
      {"read", R"({"type":"state_read","parameters":{"key":"n"}})", "ok 1"},
      {"write without value stores null", R"({"type":"state_write","parameters":{"key":"w"}})", R"(ok "written: w")"},
      {"write key as number", R"({"type":"state_write","parameters":{"key":5}})",
       "error state_write requires 'key' parameter"},
      {"read without key", R"({"type":"state_read"})", "error state_read requires 'key' parameter"},
      {"assertion key as number", R"({"type":"assertion","parameters":{"key":5}})",
       "error assertion requires 'key' parameter"},
      {"assertion of an absent key with no expected passes",
       R"({"type":"assertion","parameters":{"key":"none"}})", R"(ok {"asserted":"none","value":null})"},
      {"assertion holds", R"({"type":"assertion","parameters":{"key":"n","expected":1}})",
       R"(ok {"asserted":"n","value":1})"},
      {"integer is not float", R"({"type":"assertion","parameters":{"key":"n","expected":1.0}})",
       "error assertion failed: state['n'] = Number(1), expected Number(1.0)"},
      {"text is not number", R"({"type":"assertion","parameters":{"key":"s","expected":5}})",
       R"(error assertion failed: state['s'] = String("5"), expected Number(5))"},
      {"objects", R"({"type":"assertion","parameters":{"key":"o","expected":{"a":[1,null]}}})",
       R"(error assertion failed: state['o'] = Object {"a": Array [Bool(true)], "b": Null}, expected Object {"a": Array [Number(1), Null]})"},
      {"tool_call without tool", R"({"type":"tool_call"})", "error tool_call has no tool"},
  };
  auto r = Runtime::create();
  r->state->set("n", 1, "python");
  r->state->set("s", "5", "python");
  r->state->set("o", json::Object{{"b", nullptr}, {"a", json::Array{true}}}, "python");
  for (const auto& c : cases) EXPECT_EQ(shown(perform(*r, c.action)), c.answer) << c.name;
  EXPECT_EQ(r->state->get("w"), json::Value());
}

TEST(ToolStep, WriteIsJournalledUnderTheActionId) {
  auto r = Runtime::create();
  const auto hold = r->state->hold_journal();
  WriteLedger ledger;
  block(perform_action(*r, action(R"({"id":"w1","type":"state_write","parameters":{"key":"k","value":2}})"), &ledger));
  auto changes = r->state->changes_since(0);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].writer, "w1");
  EXPECT_EQ(ledger.take(), std::vector<std::uint64_t>{changes[0].seq});
}

TEST(DebugNotation, Table) {
  const std::pair<json::Value, const char*> cases[] = {
      {json::Value(), "Null"},
      {json::Value(false), "Bool(false)"},
      {json::Value(-3), "Number(-3)"},
      {json::Value(2.5), "Number(2.5)"},
      {json::Value(1e16), "Number(1e16)"},
      {json::Value(json::Array{}), "Array []"},
      {json::Value(json::Object{}), "Object {}"},
      {json::Value("q\"b\\s\t\r\n"), R"(String("q\"b\\s\t\r\n"))"},
      {json::Value(std::string("nul\0", 4)), R"(String("nul\0"))"},
      {json::Value("esc\x1b del\x7f"), R"(String("esc\u{1b} del\u{7f}"))"},
      {json::Value("nb\xc2\xa0sp zw\xe2\x80\x8bsp ls\xe2\x80\xa8"), R"(String("nb\u{a0}sp zw\u{200b}sp ls\u{2028}"))"},
      {json::Value("e\xcc\x81 \xc3\xa9 \xf0\x9f\x98\x80 '"), "String(\"e\\u{301} \xc3\xa9 \xf0\x9f\x98\x80 '\")"},
      {json::Value(json::Object{{"k\"", json::Array{1, "x"}}}), R"(Object {"k\"": Array [Number(1), String("x")]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(debug_notation(value), text) << text;
}

// ---- tool calls

namespace {

struct ToolCall : ::testing::Test {
  std::shared_ptr<Runtime> runtime = Runtime::create();
  std::shared_ptr<ScriptedExecutor> tools = std::make_shared<ScriptedExecutor>();
  void SetUp() override { runtime->with_executor(tools); }
  void ttl(const char* tool) {
    ToolSchema s = ToolSchema::bare(tool);
    s.cache_ttl_secs = 60;
    ASSERT_TRUE(block(runtime->register_tool_schema(s)));
  }
  std::string call(std::string_view tool, std::string_view params = "{}") {
    return shown(perform(*runtime, std::string(R"({"type":"tool_call","tool":")") + std::string(tool) +
                                         R"(","parameters":)" + std::string(params) + "}"));
  }
};

}  // namespace

TEST_F(ToolCall, ParametersInAnyKeyOrderShareOneCacheEntry) {
  ttl("t");
  tools->answer("t", json::Value(1));
  EXPECT_EQ(call("t", R"({"a":1,"b":{"y":1,"x":2}})"), "ok 1");
  EXPECT_EQ(call("t", R"({"b":{"x":2,"y":1},"a":1})"), "ok 1");
  EXPECT_EQ(tools->calls(), std::vector<std::string>{R"(t {"a":1,"b":{"x":2,"y":1}})"});
}

TEST_F(ToolCall, CacheHitSkipsAnEmptyRateLimitBucket) {
  ClockSleeper sleeper{std::make_shared<qel::time::ManualClock>()};
  runtime->rate_limiter = std::make_shared<RateLimiter>(sleeper.clock, sleeper.fn());
  ToolSchema s = ToolSchema::bare("t");
  s.cache_ttl_secs = 60;
  s.rate_limit = RateLimitConfig{1, 10.0};
  ASSERT_TRUE(block(runtime->register_tool_schema(s)));
  tools->answer("t", json::Value(1));
  call("t");  // takes the only token
  auto before = block(runtime->rate_limiter->bucket("t"));
  EXPECT_EQ(call("t"), "ok 1");
  auto after = block(runtime->rate_limiter->bucket("t"));
  EXPECT_TRUE(sleeper.slept->empty());
  EXPECT_EQ(before->tokens, after->tokens);
  EXPECT_EQ(tools->calls().size(), 1u);
}

TEST_F(ToolCall, FailedCallLeavesNoCacheEntry) {
  ttl("t");
  tools->fail_then("t", 1, json::Value("second"));
  EXPECT_EQ(call("t"), "error boom 1");
  EXPECT_EQ(call("t"), R"(ok "second")");
  EXPECT_EQ(tools->calls().size(), 2u);
}

TEST_F(ToolCall, UnknownToolPrefixDecidesTheFallback) {
  const std::pair<const char*, const char*> cases[] = {
      {"unknown tool", "error no handler for tool 'x'"},
      {"unknown tool: x", "error no handler for tool 'x'"},
      {"Unknown tool: x", "error Unknown tool: x"},
      {"tool x: unknown tool", "error tool x: unknown tool"},
      {"unknown too", "error unknown too"},
  };
  for (const auto& [text, answer] : cases) {
    tools->on("x", [text](const json::Value&, int) -> Answer { return std::unexpected(std::string(text)); });
    EXPECT_EQ(call("x"), answer) << text;
  }
}

TEST_F(ToolCall, ExecutorExceptionIsAnError) {
  tools->on("x", [](const json::Value&, int) -> Answer { throw std::runtime_error("bad state"); });
  EXPECT_EQ(call("x"), "error tool 'x' failed: bad state");
}

TEST(ToolCallAgentTools, WithoutExecutorBuiltInToolsRunAndAreCached) {
  TempTree tree("tool_step");
  const std::string path = tree.file("a.txt", "one\n");
  auto runtime = Runtime::create();
  block(runtime->register_agent_basics());
  const std::string params = R"({"path":")" + path + R"("})";
  auto read = [&] { return shown(perform(*runtime, R"({"type":"tool_call","tool":"read_file","parameters":)" + params + "}")); };
  const std::string first = read();
  ASSERT_TRUE(first.starts_with("ok ")) << first;
  EXPECT_NE(first.find("one"), std::string::npos);
  EXPECT_TRUE(block(runtime->cache->get("read_file", *json::parse(params), std::filesystem::current_path().string())));
  // A write through the built-in tool drops the cached read.
  const std::string write = shown(perform(*runtime, R"({"type":"tool_call","tool":"write_file","parameters":{"path":")" +
                                                        path + R"(","content":"two\n"}})"));
  ASSERT_TRUE(write.starts_with("ok ")) << write;
  EXPECT_NE(read().find("two"), std::string::npos);
  EXPECT_EQ(shown(perform(*runtime, R"({"type":"tool_call","tool":"nothing"})")), "error no handler for tool 'nothing'");
}

// The file tools served by the installed executor (as the Python tool
// function serves them) or built in: any successful write, whoever served
// it, drops the cached reads.
TEST_F(ToolCall, WritesServedByTheExecutorDropCachedReads) {
  TempTree tree("executor_writes");
  const std::string path = tree.file("a.txt", "one\n");
  block(runtime->register_agent_basics());
  for (const char* writer : {"write_file", "edit_file"}) {
    tools->on(writer, [writer](const json::Value& params, int) -> Answer {
      auto out = agent_basics::execute(writer, params);
      if (!out) return std::unexpected(out.error().message);
      return *out;
    });
  }
  const std::string p = json::to_string(json::Value(path));
  auto read = [&] { return call("read_file", R"({"path":)" + p + "}"); };
  EXPECT_NE(read().find("one"), std::string::npos);
  EXPECT_NE(read().find("one"), std::string::npos);  // now from the cache
  ASSERT_TRUE(call("write_file", R"({"path":)" + p + R"(,"content":"two\n"})").starts_with("ok "));
  EXPECT_NE(read().find("two"), std::string::npos);
  ASSERT_TRUE(call("edit_file", R"({"path":)" + p + R"(,"old_text":"two","new_text":"three"})").starts_with("ok "));
  EXPECT_NE(read().find("three"), std::string::npos);
  // A failed write drops nothing.
  EXPECT_TRUE(call("edit_file", R"({"path":)" + p + R"(,"old_text":"zzz","new_text":"q"})").starts_with("error "));
  const std::size_t calls_before = tools->calls().size();
  EXPECT_NE(read().find("three"), std::string::npos);
  EXPECT_EQ(tools->calls().size(), calls_before) << "the read still comes from the cache";
}

// A relative path names another file after a change of working directory:
// the cached answer of one folder never serves the other.
TEST(ToolCallAgentTools, CachedReadsAreKeptPerWorkingDirectory) {
  TempTree tree("cache_cwd");
  tree.file("a/notes.txt", "in a\n");
  tree.file("b/notes.txt", "in b\n");
  auto runtime = Runtime::create();
  block(runtime->register_agent_basics());
  auto in = [&](const char* dir, const char* tool, const char* params) {
    ScopedCwd cwd(tree.path(dir));
    return shown(perform(*runtime, std::string(R"({"type":"tool_call","tool":")") + tool + R"(","parameters":)" +
                                       params + "}"));
  };
  EXPECT_NE(in("a", "read_file", R"({"path":"notes.txt"})").find("in a"), std::string::npos);
  EXPECT_NE(in("b", "read_file", R"({"path":"notes.txt"})").find("in b"), std::string::npos);
  EXPECT_NE(in("a", "read_file", R"({"path":"notes.txt"})").find("in a"), std::string::npos);
  EXPECT_NE(in("a", "find_files", R"({"pattern":"*.txt"})").find("/a/./notes.txt"), std::string::npos);
  EXPECT_NE(in("b", "find_files", R"({"pattern":"*.txt"})").find("/b/./notes.txt"), std::string::npos);
}

TEST_F(ToolCall, InferenceNamesGoToTheExecutorWithoutAnEngine) {
  tools->answer("infer", json::Value("from python"));
  EXPECT_EQ(call("infer"), R"(ok "from python")");
  EXPECT_EQ(call("embed"), "error no handler for tool 'embed'");
}

TEST_F(ToolCall, InferenceToolsWithAnEngine) {
  auto inference = std::make_shared<FakeInference>();
  inference->answers["infer"] = json::Value(json::Object{{"text", "hi"}});
  inference->answers["embed"] = json::Value(json::Object{{"embeddings", json::Array{}}});
  runtime->with_inference(inference);
  ttl("infer.grounded");
  tools->answer("generate_image", json::Value("img"));
  EXPECT_EQ(call("infer", R"({"prompt":"p"})"), R"(ok {"text":"hi"})");
  EXPECT_EQ(call("infer.grounded", R"({"prompt":"p"})"), R"(ok {"text":"hi"})");
  EXPECT_EQ(call("embed", R"({"texts":["a"]})"), R"(ok {"embeddings":[]})");
  EXPECT_EQ(call("classify"), "error model not found: none");
  EXPECT_EQ(call("generate_image"), R"(ok "img")");
  EXPECT_EQ(inference->calls, (std::vector<std::string>{R"(infer {"prompt":"p"})", R"(infer {"prompt":"p"})",
                                                        R"(embed {"texts":["a"]})", "classify {}"}));
  EXPECT_EQ(tools->calls(), std::vector<std::string>{"generate_image {}"});
  // The success was stored under the tool name as the action gave it.
  EXPECT_TRUE(block(runtime->cache->get("infer.grounded", *json::parse(R"({"prompt":"p"})"))));
}

TEST_F(ToolCall, MemoryContextReachesInfer) {
  auto inference = std::make_shared<FakeInference>();
  inference->answers["infer"] = json::Value("ok");
  auto memory = std::make_shared<FakeMemory>();
  runtime->with_inference(inference).with_learning(memory);
  memory->context_text = "MEMORY";
  call("infer", R"({"prompt":"q","context":"given"})");
  call("infer", R"({"prompt":5,"context":"given"})");  // no text prompt: no context built
  memory->context_text = "";
  call("infer.grounded", R"({"prompt":"q2","context":"given"})");  // empty context: the proposal's stays
  EXPECT_EQ(inference->calls,
            (std::vector<std::string>{R"(infer {"context":"MEMORY","prompt":"q"})",
                                      R"(infer {"context":"given","prompt":5})",
                                      R"(infer {"context":"given","prompt":"q2"})"}));
  EXPECT_EQ(memory->queries, (std::vector<std::string>{"q", "q2"}));
  EXPECT_TRUE(memory->lock_held_every_call);
}

TEST_F(ToolCall, ConsolidationIsNeverCached) {
  auto memory = std::make_shared<FakeMemory>();
  runtime->with_learning(memory);
  ttl("memory.consolidate");
  EXPECT_TRUE(call("memory.consolidate").starts_with("ok {"));
  EXPECT_TRUE(call("memory.consolidate").starts_with("ok {"));
  EXPECT_EQ(memory->consolidations, 2);
  EXPECT_EQ(event_kinds(*runtime), (std::vector<std::string>{"consolidated", "consolidated"}));
  EXPECT_TRUE(tools->calls().empty());
}
