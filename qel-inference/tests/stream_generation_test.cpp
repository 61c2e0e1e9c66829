// Streamed generation: the local producer on a scripted model and a remote
// event stream from a scripted provider, drained into events and an answer.
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "scripted_model.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::Connection;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ScopedEnv;
using testing::ScriptedModel;
using testing::TempHome;

// Drives generation through InferenceEngine and checks the events in order together with the final
// outcome. Local requests run on a ScriptedModel supplied through the engine's loader hook; remote
// ones reach provider on a loopback server, registered through a models.json file. Fixture sets up
// both, and its drain method collects each event's JSON while forward_stream runs, then returns it
// beside the outcome. Failures before the first event arrive as an error, later ones inside the
// outcome.
constexpr const char* kKeyEnv = "QEL_STREAM_TEST_KEY";

// The provider's stream, by the model the request names.
void provider(const ReceivedRequest& req, Connection& c) {
  // One server-sent event is a data line closed by an empty line, hence the two line feeds.
  auto chunk = [&](std::string_view json) { return c.write("data: " + std::string(json) + "\n\n"); };
  c.stream_head();
  chunk(R"({"choices":[{"delta":{"content":"Hel"}}]})");
  chunk(R"({"choices":[{"delta":{"content":"lo"}}]})");
  if (req.body.find("\"model\":\"cut\"") != std::string::npos) return;  // breaks off without [DONE]
  chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_9","function":{"name":"get","arguments":""}}]}}]})");
  // The id and name came only with the first fragment. The arguments are split so that neither
  // part is valid JSON alone: {"q": and 1} have to be joined by index before parsing.
  chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]}}]})");
  chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})");
  c.write("data: [DONE]\n\n");
}

// Declaration order matters: the constructor body uses home and server.url(), so both must exist
// by then. The hooks capture this, so the Fixture has to stay in place and outlive any work of the
// engine.
struct Fixture {
  TempHome home;
  ScopedEnv key{kKeyEnv, std::string("sk-stream")};
  LoopbackServer server{provider};
  std::shared_ptr<InferenceEngine> engine;
  // Five characters of one, one, one, two and four bytes, so a stream cut by bytes instead of
  // characters would show up.
  std::string answer = "Hi \u00e9\U0001F600";
  int fail_forward_at = -1;
  std::shared_ptr<ScriptedModel::Log> last_log;

  Fixture() {
    // Both entries share one server and one key variable. They differ in name, and provider tells
    // them apart by the model in the request body.
    auto schema = [&](const char* id, const char* name) {
      return std::string(R"({"id":")") + id + R"(","name":")" + name +
             R"(","provider":"t","family":"t","capabilities":["generate"],"context_length":0,)"
             R"("source":{"type":"remote_api","endpoint":")" + server.url() + "/" + id + R"(","api_key_env":")" +
             kKeyEnv + R"(","protocol":"open_ai_compat"}})";
    };
    testing::write_text(home.qel() / "models.json", "[" + schema("t/streamer", "streamer") + "," + schema("t/cut", "cut") + "]");
    EngineParts parts;
    // answer and fail_forward_at are read when a model is loaded, not when the Fixture is built,
    // so a test may set them up to its first request. last_log keeps the log reachable after the
    // engine has taken the model.
    parts.loader = [this](const std::filesystem::path& folder,
                          LocalDevice) -> std::expected<std::unique_ptr<LocalTextModel>, InferenceError> {
      auto m = std::make_unique<ScriptedModel>(folder.filename().string());
      m->script_text(answer);
      m->fail_forward_at(fail_forward_at);
      last_log = m->log();
      return m;
    };
    // Nothing is transferred: a listed local model, matched without regard to case, yields a path
    // under the models folder. The hook reads engine, which is assigned only below, so it must not
    // run during construction.
    parts.download = [this](std::string name) -> rt::awaitable<std::expected<std::filesystem::path, InferenceError>> {
      for (const auto& m : engine->models().local_models().models) {
        if (equals_ascii_nocase(m.name, name)) co_return home.models() / m.name;
      }
      co_return std::unexpected(InferenceError::model_not_found(name));
    };
    engine = std::make_shared<InferenceEngine>(std::make_shared<ModelEngine>(InferenceConfig::defaults()),
                                               std::move(parts));
  }

  struct Drained {
    std::vector<std::string> events;
    std::expected<StreamOutcome, InferenceError> outcome;
  };
  Drained drain(GenerateRequest r) {
    auto events = std::make_shared<std::vector<std::string>>();
    // The sink is a coroutine, so the list is held by a shared pointer captured by value. The sink
    // itself is a local that lives until block_on returns.
    InferenceEngine::EventSink sink = [events](const StreamEvent&, std::string json) -> rt::awaitable<void> {
      events->push_back(std::move(json));
      co_return;
    };
    auto out = rt::block_on(engine->forward_stream(std::move(r), sink));
    EXPECT_TRUE(out);
    return Drained{*events, std::move(*out)};
  }
};

GenerateRequest request(std::string model, std::string prompt = "<|im_start|>go") {
  GenerateRequest r;
  r.prompt = std::move(prompt);
  r.model = std::move(model);
  // Temperature zero asks for the most likely token each time, which keeps the output repeatable.
  r.params.temperature = 0;
  return r;
}

TEST(LocalStream, OneEventPerCharacterThenDone) {
  Fixture f;
  auto d = f.drain(request("Qwen3-0.6B"));
  ASSERT_TRUE(d.outcome) << d.outcome.error().to_string();
  EXPECT_FALSE(d.outcome->failure);
  EXPECT_EQ(d.events, (std::vector<std::string>{
                          R"({"data":"H","type":"text"})", R"({"data":"i","type":"text"})",
                          R"({"data":" ","type":"text"})", "{\"data\":\"\u00e9\",\"type\":\"text\"}",
                          "{\"data\":\"\U0001F600\",\"type\":\"text\"}",
                          "{\"text\":\"Hi \u00e9\U0001F600\",\"tool_calls\":[],\"type\":\"done\"}"}));
  EXPECT_EQ(d.outcome->text, f.answer);
  EXPECT_TRUE(d.outcome->tool_calls.empty());
}

TEST(LocalStream, ReasoningIsStreamedButLeftOutOfDone) {
  Fixture f;
  f.answer = "<think>x</think> ok";
  auto d = f.drain(request("Qwen3-0.6B"));
  ASSERT_TRUE(d.outcome);
  // The closing event drops the reasoning and the blank after it, leaving "ok", while the outcome
  // below keeps both.
  EXPECT_EQ(d.events.back(), R"({"text":"ok","tool_calls":[],"type":"done"})");
  EXPECT_EQ(d.outcome->text, "<think>x</think> ok") << "the accumulated text is what was streamed";
}

TEST(LocalStream, AFailureAfterEventsIsReportedAfterThem) {
  Fixture f;
  f.fail_forward_at = 3;  // prompt, then two tokens, then failure
  auto d = f.drain(request("Qwen3-0.6B"));
  // Events have already gone out, so the result is still a value and the error sits in its failure
  // field. The list below also shows that no done event follows a failure.
  ASSERT_TRUE(d.outcome);
  EXPECT_EQ(d.events, (std::vector<std::string>{R"({"data":"H","type":"text"})", R"({"data":"i","type":"text"})"}));
  ASSERT_TRUE(d.outcome->failure);
  EXPECT_EQ(d.outcome->failure->to_string(), "inference failed: forward: scripted failure");
  EXPECT_EQ(d.outcome->text, "Hi");
}

TEST(LocalStream, UnknownModelFailsBeforeAnyEvent) {
  Fixture f;
  auto events = std::make_shared<int>(0);
  InferenceEngine::EventSink sink = [events](const StreamEvent&, std::string) -> rt::awaitable<void> {
    ++*events;
    co_return;
  };
  auto out = rt::block_on(f.engine->forward_stream(request("no/such-model"), sink));
  ASSERT_TRUE(out);
  // Contrast with a failure in mid-stream: here the inner result itself is the error, and the sink
  // was not called.
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().to_string(), "model not found: no/such-model");
  EXPECT_EQ(*events, 0);
}

TEST(LocalStream, ADroppedReceiverStopsTheProducer) {
  Fixture f;
  // Long enough that a producer running to its end would need far more than the 100 forwards
  // allowed below.
  f.answer = std::string(400, 'x');
  auto take_three = [](std::shared_ptr<InferenceEngine> e) -> rt::awaitable<int> {
    int got = 0;
    {
      // The inner scope destroys the stream before the lease is requested. With the stream still
      // alive, the producer would have no reason to stop and release the slot.
      auto s = co_await e->generate_stream(request("Qwen3-0.6B"));
      if (!s) co_return -1;
      for (int i = 0; i < 3; ++i) got += (co_await s->next()).has_value();
    }  // dropped: the producer stops at its next event
    // The producer holds the slot until it ends: taking it waits for that.
    auto lease = co_await e->lease_local_model("Qwen3-0.6B");
    // Negative results tell which step failed, -1 for the stream and -2 for the lease, while a
    // good run returns the 3 events read.
    co_return lease ? got : -2;
  };
  auto got = rt::block_on(take_three(f.engine));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3);
  ASSERT_TRUE(f.last_log);
  // The lease was granted only after the producer ended, so the log no longer changes while it is
  // read. The loose bound leaves room for the producer to run somewhat ahead of its reader.
  EXPECT_LT(f.last_log->forwards.size(), 100u) << "generation did not run on to the end";
}

TEST(RemoteStream, EventsToolCallsAndTheCallIdInTheAnswerOnly) {
  Fixture f;
  auto d = f.drain(request("streamer", "hello"));
  ASSERT_TRUE(d.outcome) << d.outcome.error().to_string();
  EXPECT_FALSE(d.outcome->failure);
  // The start event leaves out the call id, and no done event closes the remote list; the id is
  // found in the outcome's tool_calls.
  EXPECT_EQ(d.events, (std::vector<std::string>{
                          R"({"data":"Hel","type":"text"})", R"({"data":"lo","type":"text"})",
                          R"({"index":0,"name":"get","type":"tool_start"})",
                          R"({"data":"{\"q\":","index":0,"type":"tool_delta"})",
                          R"({"data":"1}","index":0,"type":"tool_delta"})"}));
  EXPECT_EQ(d.outcome->text, "Hello");
  ASSERT_EQ(d.outcome->tool_calls.size(), 1u);
  EXPECT_EQ(d.outcome->tool_calls[0].id, std::optional<std::string>("call_9"));
  // The two fragments are joined and parsed into a value.
  EXPECT_EQ(json::to_string(d.outcome->tool_calls[0].arguments), R"({"q":1})");
}

TEST(RemoteStream, ABrokenStreamReportsItsFailureAfterItsEvents) {
  Fixture f;
  auto d = f.drain(request("cut", "hello"));
  ASSERT_TRUE(d.outcome);
  // "Hel" and "lo" were delivered before the connection ended. An end without the [DONE] marker
  // counts as a failure even when the connection closes normally.
  EXPECT_EQ(d.events.size(), 2u);
  ASSERT_TRUE(d.outcome->failure);
  EXPECT_EQ(d.outcome->failure->to_string(), "inference failed: stream ended before the provider finished its answer");
}

}  // namespace
}  // namespace qel::inference
