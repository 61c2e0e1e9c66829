// Tracked generation against scripted providers on 127.0.0.1: the candidate
// loop, what each failure counts, the requests sent, and the statistics files.

#include "qel/base/gcc12_warnings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <chrono>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../qel-base/tests/rt_test_util.hpp"
#include "loopback_server.hpp"
#include "qel/base/file_lock.hpp"
#include "qel/base/log.hpp"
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

constexpr const char* kKeyEnv = "QEL_FALLBACK_TEST_KEY";
constexpr const char* kUnsetKeyEnv = "QEL_FALLBACK_TEST_UNSET_KEY";
constexpr const char* kGoodReply =
    R"({"choices":[{"message":{"content":"fine answer"}}],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})";

// Answers by the model name the request carries.
void provider(const ReceivedRequest& req, Connection& c) {
  auto has = [&](std::string_view name) { return req.body.find("\"model\":\"" + std::string(name) + "\"") != std::string::npos; };
  if (has("bad401")) {
    c.respond(401, "Unauthorized", R"({"error":"bad key"})");
  } else if (has("slow429")) {
    c.respond(429, "Too Many Requests", R"({"error":"slow down"})");
  } else if (has("boom500")) {
    c.respond(500, "Internal Server Error", R"({"error":"boom"})");
  } else {
    c.respond(200, "OK", kGoodReply);
  }
}

std::string remote_schema(const std::string& url, const std::string& id, const std::string& name,
                          const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","provider":"test","family":"t","capabilities":["generate"],)" +
         R"("context_length":100000,"source":{"type":"remote_api","endpoint":")" + url + "/" + id +
         R"(","api_key_env":")" + kKeyEnv + R"(","protocol":"open_ai_compat"})" + extra + "}";
}

// A loopback port bound but not listening: a connection to it is refused,
// and no other socket takes the port while this one holds it.
struct ClosedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  ClosedPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

struct Fixture {
  TempHome home;
  ClosedPort closed;
  ScopedEnv key{kKeyEnv, std::string("sk-test")};
  ScopedEnv no_key{kUnsetKeyEnv, std::nullopt};
  ScopedEnv no_hosted_key{"ANTHROPIC_API_KEY", std::nullopt};
  LoopbackServer server{provider};
  std::vector<std::string> route;  // candidates for requests without a model
  std::shared_ptr<InferenceEngine> engine;
  std::atomic<int> loads{0};
  std::atomic<int> routings{0};

  explicit Fixture(InferenceConfig config = InferenceConfig::defaults()) {
    const std::string u = server.url();
    std::string list = "[" + remote_schema(u, "t/good", "good") + "," + remote_schema(u, "t/bad401", "bad401") + "," +
                       remote_schema(u, "t/slow429", "slow429") + "," + remote_schema(u, "t/boom500", "boom500") + "," +
                       remote_schema(u, "t/notemp", "good", R"(,"supported_params":["max_tokens"])") + "," +
                       R"({"id":"t/thinker","name":"thinker","provider":"test","family":"t","capabilities":["generate"],)"
                       R"("context_length":800,"supported_params":["extended_thinking"],"source":{"type":"remote_api",)"
                       R"("endpoint":")" + u + R"(/thinker","api_key_env":")" + kKeyEnv + R"(","protocol":"anthropic"}},)" +
                       R"({"id":"t/ollama","name":"good","provider":"ollama","family":"t","capabilities":["generate"],)"
                       R"("context_length":0,"source":{"type":"ollama","model_tag":"good","host":")" + u + R"(/ollama"}},)"
                       + remote_schema(closed.url(), "t/closed", "closed") + "," +
                       R"({"id":"t/nokey","name":"nokey","provider":"test","family":"t","capabilities":["generate"],)"
                       R"("context_length":0,"source":{"type":"remote_api","endpoint":")" + u + R"(/nokey","api_key_env":")" +
                       kUnsetKeyEnv + R"(","protocol":"open_ai_compat"}},)"
                       R"({"id":"t/prop","name":"Prop","provider":"p","family":"t","capabilities":["generate"],)"
                       R"("context_length":0,"source":{"type":"proprietary","provider":"p","endpoint":"http://127.0.0.1:9","auth":{"type":"api_key_env","env_var":"X"},"protocol":{}}}])";
    auto parsed = json::from_str<std::vector<ModelSchema>>(list);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().to_string());
    testing::write_text(home.qel() / "models.json", list);
    EngineParts parts;
    parts.loader = [this](const std::filesystem::path& folder,
                          LocalDevice) -> std::expected<std::unique_ptr<LocalTextModel>, InferenceError> {
      ++loads;
      auto m = std::make_unique<ScriptedModel>(folder.filename().string());
      m->script_text("local words here");
      return m;
    };
    parts.download = [this](std::string name) -> rt::awaitable<std::expected<std::filesystem::path, InferenceError>> {
      for (const auto& m : engine->models().local_models().models) {
        if (equals_ascii_nocase(m.name, name)) co_return home.models() / m.name;
      }
      co_return std::unexpected(InferenceError::model_not_found(name));
    };
    parts.route = [this](const RouteRequest&) {
      ++routings;
      RoutingDecision d;
      d.model_id = route.at(0);
      d.model_name = route.at(0);
      d.reason = "test route";
      d.fallbacks.assign(route.begin() + 1, route.end());
      return d;
    };
    config.models_dir = home.models();
    engine = std::make_shared<InferenceEngine>(std::make_shared<ModelEngine>(config), std::move(parts));
  }

  std::expected<InferenceResult, InferenceError> generate(GenerateRequest r) {
    auto out = rt::block_on(engine->generate_tracked(std::move(r)));
    EXPECT_TRUE(out);
    return std::move(*out);
  }
  uint32_t breaker_failures(const std::string& id) {
    auto b = engine->models().router().breakers().snapshot(id);
    return b ? b->consecutive_failures : 0;
  }
  const ModelProfile* profile(const std::string& id) { return engine->models().outcomes().profile(id); }
};

GenerateRequest prompt(std::string text = "Tell me") {
  GenerateRequest r;
  r.prompt = std::move(text);
  return r;
}

TEST(Fallback, ScenarioTable) {
  struct Case {
    const char* what;
    std::vector<std::string> candidates;
    std::string outcome;  // model_used, or the error's text prefix after "!"
    std::vector<std::pair<std::string, uint64_t>> warnings;  // (model, remaining)
    std::map<std::string, uint32_t> breaker_failures;
    std::map<std::string, uint64_t> fail_counts;
  };
  const std::vector<Case> cases{
      {"first answers", {"t/good"}, "good", {}, {{"t/good", 0}}, {}},
      {"a server error moves on", {"t/boom500", "t/good"}, "good", {{"boom500", 1}}, {{"t/boom500", 1}},
       {{"t/boom500", 1}}},
      {"client errors count twice, rate limits once, a model that is not remote not at all",
       {"t/bad401", "t/slow429", "t/prop", "t/good"},
       "good",
       {{"bad401", 3}, {"slow429", 2}},
       {{"t/bad401", 2}, {"t/slow429", 1}, {"t/prop", 0}},
       {{"t/bad401", 1}, {"t/slow429", 1}}},
      {"a repeated id is tried again; remaining counts from its first entry",
       {"t/boom500", "t/boom500"},
       "!inference failed: API returned 500",
       {{"boom500", 1}, {"boom500", 1}},
       {{"t/boom500", 2}},
       {{"t/boom500", 2}}},
      {"an id no model has is refused and counts for nobody",
       {"nobody/knows", "t/good"},
       "good",
       {},
       {{"nobody/knows", 0}},
       {}},
      {"a local table model answers", {"Qwen3-0.6B"}, "Qwen3-0.6B", {}, {}, {}},
      {"an Ollama model goes through the remote backend", {"t/ollama"}, "good", {}, {}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.route = c.candidates;
    auto sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(sink);
    auto r = f.generate(prompt());
    if (c.outcome.starts_with("!")) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().to_string().starts_with(c.outcome.substr(1))) << c.what << ": " << r.error().to_string();
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
      EXPECT_EQ(r->model_used, c.outcome) << c.what;
    }
    std::vector<std::pair<std::string, uint64_t>> warned;
    for (const auto& e : sink->events_with_message("model failed, trying next fallback immediately")) {
      warned.emplace_back(*e.field("model")->as_text(), std::get<uint64_t>(e.field("remaining")->get()));
    }
    EXPECT_EQ(warned, c.warnings) << c.what;
    for (const auto& [id, n] : c.breaker_failures) EXPECT_EQ(f.breaker_failures(id), n) << c.what << " " << id;
    for (const auto& [id, n] : c.fail_counts) {
      ASSERT_NE(f.profile(id), nullptr) << c.what << " " << id;
      EXPECT_EQ(f.profile(id)->fail_count, n) << c.what << " " << id;
    }
    EXPECT_EQ(f.engine->models().outcomes().pending_count(), 0u) << c.what;
  }
}

TEST(Fallback, TheAnsweringCandidateGetsTheSuccess) {
  Fixture f;
  f.route = {"t/boom500", "t/good"};
  auto r = f.generate(prompt());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "fine answer");
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(r->usage->completion_tokens, 2u);
  EXPECT_EQ(r->usage->context_window, 100000u);
  ASSERT_NE(f.profile("t/good"), nullptr);
  EXPECT_EQ(f.profile("t/good")->total_calls, 1u);
  EXPECT_EQ(f.profile("t/good")->total_input_tokens, 7u);
  EXPECT_EQ(f.profile("t/good")->total_output_tokens, 2u);
  EXPECT_EQ(f.profile("t/boom500")->total_calls, 0u);
  EXPECT_EQ(f.profile("t/boom500")->fail_count, 1u);
  EXPECT_TRUE(r->trace_id.ends_with("-1")) << "the routed trace: " << r->trace_id;
}

// A request refused before anything is sent (a prompt its window cannot hold)
// says nothing of the model: no statistics, no breaker failure, nothing
// pending; the next candidate is tried. A success is counted as one.
TEST(Fallback, ARequestRefusedBeforeSendingCountsForNobody) {
  Fixture f;
  GenerateRequest r = prompt(std::string(2000, 'x'));  // about 500 tokens
  r.params.max_tokens = 800;                            // t/thinker's whole window
  f.route = {"t/thinker", "t/good"};
  auto answered = f.generate(r);
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->model_used, "good");
  ASSERT_EQ(f.server.requests().size(), 1u) << "only the answering model was sent anything";
  EXPECT_EQ(f.profile("t/thinker"), nullptr);
  EXPECT_EQ(f.breaker_failures("t/thinker"), 0u);
  ASSERT_NE(f.profile("t/good"), nullptr);
  EXPECT_EQ(f.profile("t/good")->success_count, 1u);
  EXPECT_EQ(f.profile("t/good")->task_stats.at("generate").successes, 1u);

  for (int round = 0; round < 3; ++round) {
    r.model = round == 0 ? std::optional<std::string>() : std::optional<std::string>("t/thinker");
    f.route = {"t/thinker"};
    auto refused = f.generate(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, InferenceError::Code::InvalidRequest) << refused.error().to_string();
  }
  EXPECT_EQ(f.server.requests().size(), 1u);
  EXPECT_EQ(f.profile("t/thinker"), nullptr);
  EXPECT_EQ(f.breaker_failures("t/thinker"), 0u);
  EXPECT_EQ(f.engine->models().outcomes().pending_count(), 0u);
  const auto saved = testing::read_text(f.home.models() / "outcome_profiles.json");
  EXPECT_EQ(saved.find("t/thinker"), std::string::npos) << saved;
}

// A name no model has (neither registered nor a table model) is refused
// before anything is sent or loaded: no profile, no breaker, nothing pending
// or saved, and the loaded local model stays loaded.
TEST(Fallback, ANameNoModelHasTouchesNothing) {
  Fixture f;
  f.route = {"Qwen3-0.6B"};
  ASSERT_TRUE(f.generate(prompt()));
  ASSERT_EQ(f.loads, 1);
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  for (int i = 0; i < 30; ++i) {
    GenerateRequest r = prompt();
    const std::string name = "nosuch-" + std::to_string(i);
    if (i % 2 == 0) {
      r.model = name;
    } else {
      f.route = {name};  // routed to a name of no model (a preferred-model setting, say)
    }
    auto refused = f.generate(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "model not found: " + name);
    EXPECT_EQ(f.profile(name), nullptr) << name;
    EXPECT_FALSE(f.engine->models().router().breakers().snapshot(name)) << name;
  }
  EXPECT_TRUE(sink->events_with_message("model failed, trying next fallback immediately").empty());
  EXPECT_EQ(f.engine->models().outcomes().pending_count(), 0u);
  EXPECT_TRUE(f.engine->models().outcomes().profiles().size() == 1u) << "only the local model's own";
  f.route = {"Qwen3-0.6B"};
  auto again = f.generate(prompt());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "local words here");
  EXPECT_EQ(f.loads, 1) << "the loaded model stayed";
  const auto saved = testing::read_text(f.home.models() / "outcome_profiles.json");
  EXPECT_EQ(saved.find("nosuch"), std::string::npos) << saved;
  EXPECT_EQ(f.server.requests().size(), 0u);
}

// A model that cannot serve here is refused before anything is sent or
// loaded, whether named or routed to: a registered or built-in hosted model
// without its key, a built-in MLX model, a model no generation backend runs
// (ElevenLabs, any proprietary source). It counts for nobody, the loaded
// local model stays, and calls that only met refusals rewrite no statistics
// file; the next candidate is still tried.
TEST(Fallback, AModelThatCannotServeHereTouchesNothing) {
  Fixture f;
  const std::string nokey_endpoint = f.server.url() + "/nokey";
  const struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"t/nokey", "inference failed: no API keys available for endpoint " + nokey_endpoint + " (checked env vars: [\"" +
                      kUnsetKeyEnv + "\"])"},
      {"anthropic/claude-haiku-4-5:latest", "inference failed: no API keys available for endpoint "},
      {"mlx/qwen3-0.6b:6bit", "model not found: mlx/qwen3-0.6b:6bit"},
      {"elevenlabs/eleven-flash-v2.5:latest", "inference failed: model elevenlabs/eleven-flash-v2.5:latest is not remote"},
      {"t/prop", "inference failed: model t/prop is not remote"},
  };
  f.route = {"Qwen3-0.6B"};
  ASSERT_TRUE(f.generate(prompt()));
  ASSERT_EQ(f.loads, 1);
  const auto profiles_file = f.home.models() / "outcome_profiles.json";
  const auto keys_file = f.home.models() / "key_pool_stats.json";
  auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  const auto profiles_inode = inode(profiles_file);
  const auto keys_inode = inode(keys_file);
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  for (const auto& c : cases) {
    for (bool routed : {false, true}) {
      GenerateRequest r = prompt();
      if (routed) {
        f.route = {c.id};
      } else {
        r.model = c.id;
      }
      auto refused = f.generate(r);
      ASSERT_FALSE(refused) << c.id;
      EXPECT_TRUE(refused.error().to_string().starts_with(c.error)) << c.id << ": " << refused.error().to_string();
      EXPECT_EQ(f.profile(c.id), nullptr) << c.id;
      EXPECT_FALSE(f.engine->models().router().breakers().snapshot(c.id)) << c.id;
    }
  }
  EXPECT_TRUE(sink->events_with_message("model failed, trying next fallback immediately").empty());
  EXPECT_EQ(f.engine->models().outcomes().pending_count(), 0u);
  EXPECT_EQ(f.server.requests().size(), 0u);
  EXPECT_EQ(inode(profiles_file), profiles_inode) << "refusals alone rewrite no statistics";
  EXPECT_EQ(inode(keys_file), keys_inode) << "refusals alone rewrite no statistics";
  auto read = f.engine->local_slot()->lock.try_read();
  ASSERT_TRUE(read);
  EXPECT_NE(f.engine->local_slot()->model, nullptr) << "the loaded model stays";
  read->unlock();
  // As fallbacks: each refusal moves on to the next candidate.
  f.route.clear();
  for (const auto& c : cases) f.route.push_back(c.id);
  f.route.push_back("t/good");
  auto answered = f.generate(prompt());
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->model_used, "good");
  EXPECT_EQ(f.server.requests().size(), 1u);
  for (const auto& c : cases) EXPECT_EQ(f.profile(c.id), nullptr) << c.id;
  f.route = {"Qwen3-0.6B"};
  ASSERT_TRUE(f.generate(prompt()));
  EXPECT_EQ(f.loads, 1) << "the loaded model stayed";
}

// A request that went out and failed still counts, also when no connection
// could be made (the endpoint's failure): a statistics failure, a breaker
// failure, the files saved.
TEST(Fallback, ARequestThatWentOutAndFailedStillCounts) {
  Fixture f;
  f.route = {"t/closed", "t/good"};
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  auto answered = f.generate(prompt());
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->model_used, "good");
  ASSERT_NE(f.profile("t/closed"), nullptr);
  EXPECT_EQ(f.profile("t/closed")->fail_count, 1u);
  EXPECT_EQ(f.breaker_failures("t/closed"), 1u);
  EXPECT_EQ(sink->events_with_message("model failed, trying next fallback immediately").size(), 1u);
  f.route = {"t/closed"};
  ASSERT_FALSE(f.generate(prompt()));
  EXPECT_EQ(f.profile("t/closed")->fail_count, 2u);
  const auto saved = testing::read_text(f.home.models() / "outcome_profiles.json");
  EXPECT_NE(saved.find("t/closed"), std::string::npos) << saved;
}

// A caller that chose the model beforehand (to size the request to its
// window) gets that model: the generation does not draw again.
TEST(Fallback, AModelChosenBeforehandIsNotChosenAgain) {
  Fixture f;
  auto choose = [&](const GenerateRequest& r) {
    auto out = rt::block_on(f.engine->choose_model(r));
    EXPECT_TRUE(out && *out);
    return std::move(**out);
  };
  f.route = {"t/good", "t/boom500"};
  const RoutingDecision chosen = choose(prompt());
  EXPECT_EQ(chosen.model_id, "t/good");
  EXPECT_EQ(chosen.fallbacks, std::vector<std::string>{"t/boom500"});
  f.route = {"t/boom500"};  // what a second draw would give
  auto out = rt::block_on(f.engine->generate_tracked(prompt(), chosen));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->model_used, "good");
  EXPECT_EQ(f.routings, 1);
  ASSERT_EQ(f.server.requests().size(), 1u);
  EXPECT_NE(f.server.requests()[0].body.find("\"model\":\"good\""), std::string::npos);
  // A named model is chosen without routing, with its window.
  GenerateRequest named = prompt();
  named.model = "t/thinker";
  const RoutingDecision explicit_choice = choose(named);
  EXPECT_EQ(explicit_choice.model_id, "t/thinker");
  EXPECT_EQ(explicit_choice.context_length, 800u);
  EXPECT_EQ(explicit_choice.strategy, RoutingStrategy::Explicit);
  EXPECT_EQ(f.routings, 1);
}

TEST(Fallback, AFailedAttemptEmptiesTheLocalSlot) {
  Fixture f;
  f.route = {"Qwen3-0.6B"};
  ASSERT_TRUE(f.generate(prompt()));
  EXPECT_EQ(f.loads, 1);
  f.route = {"t/boom500", "t/good"};
  ASSERT_TRUE(f.generate(prompt()));
  auto read = f.engine->local_slot()->lock.try_read();
  ASSERT_TRUE(read);
  EXPECT_EQ(f.engine->local_slot()->model, nullptr);
  read->unlock();
  f.route = {"Qwen3-0.6B"};
  auto again = f.generate(prompt());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "local words here");
  EXPECT_EQ(f.loads, 2);
}

TEST(Fallback, RequestsCarryTheDoneInstructionAndTheTemperatureRule) {
  struct Case {
    std::string model;
    std::optional<std::string> context;
    bool done_tool;
    std::string system;  // expected system text, empty: none
    bool temperature;
  };
  const std::string done = kDoneInstruction;
  const std::vector<Case> cases{
      {"t/good", "ctx", true, "ctx\n\n" + done, true},
      {"t/good", std::nullopt, true, "\n\n" + done, true},
      {"t/good", "ctx", false, "ctx", true},
      {"t/notemp", std::nullopt, false, "", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    GenerateRequest r = prompt();
    r.model = c.model;
    r.context = c.context;
    r.params.temperature = 0.25;
    if (c.done_tool) {
      r.tools = json::Array{*json::parse(R"({"type":"function","function":{"name":"done","parameters":{}}})")};
    }
    ASSERT_TRUE(f.generate(r));
    auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto body = json::parse(reqs[0].body);
    ASSERT_TRUE(body);
    const json::Value& first = (*body)["messages"][0];
    if (c.system.empty()) {
      EXPECT_NE(*first["role"].get_string(), "system");
    } else {
      EXPECT_EQ(*first["role"].get_string(), "system");
      EXPECT_EQ(*first["content"].get_string(), c.system);
    }
    EXPECT_EQ(body->find("temperature") != nullptr, c.temperature) << c.model;
  }
}

TEST(Fallback, AllFailedStillSavesAndReturnsTheLastError) {
  Fixture f;
  f.route = {"t/bad401", "t/boom500"};
  auto r = f.generate(prompt());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("inference failed: API returned 500")) << r.error().to_string();
  auto text = testing::read_text(f.home.models() / "outcome_profiles.json");
  EXPECT_NE(text.find("\"t/bad401\""), std::string::npos);
  EXPECT_NE(text.find("\"t/boom500\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(f.home.models() / "key_pool_stats.json"));
}

TEST(AutoSave, KeyStatsAreWrittenWhenOutcomesCannotBe) {
  Fixture f;
  std::filesystem::create_directories(f.home.models() / "outcome_profiles.json");
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  f.route = {"t/good"};
  ASSERT_TRUE(f.generate(prompt()));
  auto key_text = testing::read_text(f.home.models() / "key_pool_stats.json");
  EXPECT_NE(key_text.find("\"successes\": 1"), std::string::npos) << key_text;
  size_t failed = 0;
  for (const auto& e : sink->events()) failed += e.message.starts_with("auto-save outcomes failed: ");
  EXPECT_EQ(failed, 1u);
}

// Many tracked calls at once: every save writes a whole file, and the last
// one holds every call (no older copy overwrites a newer one).
TEST(AutoSave, ConcurrentSavesAreWholeAndEndWithTheNewest) {
  Fixture f;
  f.route = {"t/good"};
  constexpr int kCalls = 24;
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    const auto path = f.home.models() / "outcome_profiles.json";
    while (!done) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;
      auto text = testing::read_text(path);
      if (!json::parse(text)) ++unreadable;
    }
  });
  auto many = [](std::shared_ptr<InferenceEngine> e) -> rt::awaitable<int> {
    std::vector<rt::JoinHandle<std::expected<InferenceResult, InferenceError>>> handles;
    for (int i = 0; i < kCalls; ++i) handles.push_back(rt::spawn(e->generate_tracked(prompt())));
    int ok = 0;
    for (auto& h : handles) {
      auto r = co_await h.join();
      ok += (r && *r) ? 1 : 0;
    }
    co_return ok;
  };
  auto ok = rt::block_on(many(f.engine));
  done = true;
  reader.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, kCalls);
  EXPECT_EQ(unreadable, 0);
  auto saved = json::from_str<std::vector<ModelProfile>>(testing::read_text(f.home.models() / "outcome_profiles.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].total_calls, static_cast<uint64_t>(kCalls));
}

InferenceConfig with_lock_wait(std::chrono::milliseconds wait) {
  InferenceConfig c = InferenceConfig::defaults();
  c.stats_lock_wait = wait;
  return c;
}

std::vector<ModelProfile> saved_profiles(const TempHome& home) {
  auto saved = json::from_str<std::vector<ModelProfile>>(testing::read_text(home.models() / "outcome_profiles.json"));
  EXPECT_TRUE(saved) << (saved ? "" : saved.error().to_string());
  return saved ? *saved : std::vector<ModelProfile>{};
}

// Another writer holds the statistics files' locks (here a lock of this
// process, which counts as another holder): the call is not held up, each
// save is skipped with a warning, and the next save after the release writes
// the outcomes of both calls.
TEST(AutoSave, ABusyLockSkipsTheSaveAndTheNextSaveCatchesUp) {
  Fixture f(with_lock_wait(std::chrono::milliseconds(50)));
  f.route = {"t/good"};
  auto sink = std::make_shared<log::CaptureSink>(log::Level::warn);
  log::ScopedSink scoped(sink);
  {
    auto outcomes = FileLock::try_acquire((f.home.models() / "outcome_profiles.json.lock").string());
    auto keys = FileLock::try_acquire((f.home.models() / "key_pool_stats.json.lock").string());
    ASSERT_TRUE(outcomes && *outcomes && keys && *keys);
    ASSERT_TRUE(f.generate(prompt()));
    const auto skipped = sink->events_with_message(
        "statistics save skipped: another writer holds the file's lock; the next save retries");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].target, "qel_inference");
    EXPECT_EQ(skipped[0].field("path")->to_string(), (f.home.models() / "outcome_profiles.json").string());
    EXPECT_FALSE(std::filesystem::exists(f.home.models() / "outcome_profiles.json"));
    EXPECT_FALSE(std::filesystem::exists(f.home.models() / "key_pool_stats.json"));
  }
  ASSERT_TRUE(f.generate(prompt()));
  const auto saved = saved_profiles(f.home);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].total_calls, 2u);
  EXPECT_TRUE(std::filesystem::exists(f.home.models() / "key_pool_stats.json"));
}

// A call whose save waits for a busy lock ends as soon as it is cancelled
// (as Ctrl-C does), however long the save would still wait.
TEST(AutoSave, CancellingACallEndsItsWaitForTheLock) {
  Fixture f(with_lock_wait(std::chrono::minutes(10)));
  f.route = {"t/good"};
  auto held = FileLock::try_acquire((f.home.models() / "outcome_profiles.json.lock").string());
  ASSERT_TRUE(held && *held);
  std::atomic<bool> ended{false};
  std::thread call([&] {
    auto r = rt::block_on(rt::with_timeout(f.engine->generate_tracked(prompt()), std::chrono::milliseconds(100)));
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_FALSE(r->has_value()) << "cancelled while the save waited";
    }
    ended = true;
  });
  // Far less than the ten minutes the save would wait.
  const bool in_time = qel::testing::wait_until([&] { return ended.load(); });
  held->reset();  // lets a save that still waits go on, so the thread can end either way
  call.join();
  EXPECT_TRUE(in_time) << "the cancelled call still waited for the lock at the wait limit";
}

// Two engines over one models folder: each save folds its own new outcomes
// into what the file holds, so neither loses the other's; the one that saved
// last also knows the other's outcomes.
TEST(AutoSave, TwoEnginesKeepEachOthersOutcomes) {
  Fixture f;
  f.route = {"t/good"};
  auto second = std::make_shared<InferenceEngine>(std::make_shared<ModelEngine>(InferenceConfig::defaults()),
                                                  EngineParts{});
  auto explicit_call = [](const std::shared_ptr<InferenceEngine>& e, const char* model, bool answers) {
    GenerateRequest r = prompt();
    r.model = model;
    auto out = rt::block_on(e->generate_tracked(std::move(r)));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->has_value(), answers) << model;
  };
  explicit_call(f.engine, "t/good", true);
  explicit_call(second, "t/good", true);
  explicit_call(second, "t/boom500", false);
  explicit_call(f.engine, "t/good", true);
  std::map<std::string, ModelProfile> by_id;
  for (auto& p : saved_profiles(f.home)) by_id.emplace(p.model_id, p);
  ASSERT_EQ(by_id.count("t/good"), 1u);
  EXPECT_EQ(by_id["t/good"].total_calls, 3u);
  EXPECT_EQ(by_id["t/good"].task_stats.at("generate").calls, 3u);
  ASSERT_EQ(by_id.count("t/boom500"), 1u);
  EXPECT_EQ(by_id["t/boom500"].fail_count, 1u);
  auto first_view = rt::block_on(f.engine->models().model_stats());
  ASSERT_TRUE(first_view);
  EXPECT_EQ(first_view->size(), 2u) << "the last engine to save read the other's outcomes too";
}

// Merging keeps sums and weighted averages; a file that nobody else changed
// is written exactly as the tracker holds it.
TEST(AutoSave, MergeTable) {
  OutcomeTracker t([] { return uint64_t{100}; });
  t.record_call(t.next_trace_id("m", TaskType::Generate, "r"), 10, 1, 1);
  auto first = t.save_snapshot();
  auto written = merge_outcomes({}, first);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], *t.profile("m"));
  t.saved(written, first);
  t.record_call(t.next_trace_id("m", TaskType::Generate, "r"), 30, 1, 1);
  // Meanwhile another engine saved two calls of 40 ms and a model of its own.
  ModelProfile other = written[0];
  other.total_calls = 3;
  other.total_latency_ms = 90;
  other.task_stats["generate"].calls = 3;
  other.task_stats["generate"].avg_latency_ms = 30.0;
  ModelProfile theirs = ModelProfile::fresh("n", 50);
  theirs.total_calls = 7;
  auto merged = merge_outcomes({other, theirs}, t.save_snapshot());
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].model_id, "m");
  EXPECT_EQ(merged[0].total_calls, 4u);
  EXPECT_EQ(merged[0].total_latency_ms, 120u);
  EXPECT_DOUBLE_EQ(merged[0].task_stats.at("generate").avg_latency_ms, 30.0);
  EXPECT_EQ(merged[1], theirs);
}

// Classifying a long prompt holds no lock: with the statistics held for
// writing here, the routing of a prompt whose fenced block stalls the
// parsers still gets through its classification (its parse runs out of
// time and says so) before it asks for the lock.
TEST(Routing, ClassifiesOutsideTheStatisticsLock) {
  Fixture f;
  auto sink = std::make_shared<log::CaptureSink>(log::Level::warn);
  log::ScopedSink scoped(sink);
  const std::string pathological = "look\n```\n" + std::string(1 << 20, '"') + "\n```\n";
  std::atomic<bool> routed{false};
  std::thread router;
  {
    auto write = rt::block_on(f.engine->models().outcomes_lock().write());
    ASSERT_TRUE(write);
    router = std::thread([&] {
      EXPECT_TRUE(rt::block_on(f.engine->models().route_model(pathological)));
      routed = true;
    });
    EXPECT_TRUE(qel::testing::wait_until([&] { return !sink->events_with_message("parse stopped: over its budget").empty(); }))
        << "classification did not run while the lock was held";
    EXPECT_FALSE(routed.load());
  }
  router.join();
  EXPECT_TRUE(routed.load());
}

// Holds each thread that logs `message` there, inside whatever logged it,
// until the test releases them (or the wait limit passes, which fails the
// test).
class HoldingSink final : public log::Sink {
 public:
  explicit HoldingSink(std::string message) : message_(std::move(message)) {}
  log::Level max_level() const override { return log::Level::warn; }
  void on_event(const log::Event& event) override {
    if (event.message != message_) return;
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, qel::testing::kWaitLimit, [&] { return released_; })) {
      ADD_FAILURE() << "the test never released the thread that logged \"" << message_ << "\"";
    }
  }
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, qel::testing::kWaitLimit, [&] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string message_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;           // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// While a pathological prompt is routed, other calls of the engine run to
// their end: the routing is held in the middle of its classification (where
// its parse, stopped by the budget, says so) and, meanwhile, a generation and
// the routing of a short prompt complete. Released, the routing ends too.
TEST(Routing, APathologicalPromptHoldsUpNoOtherCall) {
  Fixture f;
  auto hold = std::make_shared<HoldingSink>("parse stopped: over its budget");
  log::ScopedSink scoped(hold);
  const std::string pathological = "look\n```\n" + std::string(1 << 20, '"') + "\n```\n";
  std::promise<bool> routed;
  auto routed_result = routed.get_future();
  std::thread router(
      [&] { routed.set_value(rt::testing::block_on_within(f.engine->models().route_model(pathological)).has_value()); });
  const bool held = hold->wait_held();
  EXPECT_TRUE(held) << "the parse of the pathological prompt never stopped at its budget";
  if (held) {
    for (int i = 0; i < 3; ++i) {
      GenerateRequest r = prompt();
      r.model = "t/good";
      auto out = rt::testing::block_on_within(f.engine->generate_tracked(std::move(r)));
      EXPECT_TRUE(out && *out) << "a generation while the routing classifies";
      EXPECT_TRUE(rt::testing::block_on_within(f.engine->models().route_model("hi"))) << "a short routing meanwhile";
    }
    EXPECT_EQ(routed_result.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the pathological routing was not held";
  }
  hold->release();
  ASSERT_TRUE(qel::testing::ready_within(routed_result)) << "the pathological routing did not end";
  EXPECT_TRUE(routed_result.get());
  router.join();
}

TEST(TrackedGeneration, ThinkingBudgetAndContextNotice) {
  struct Case {
    const char* what;
    std::string model;
    std::string prompt;
    uint64_t budget;
    bool thinking;  // 8000 reaches the wire with an event
    bool notice;
  };
  const std::string complex_prompt = "Analyze the trade-off step by step";
  const std::vector<Case> cases{
      {"complex prompt, model with extended thinking", "t/thinker", complex_prompt, 0, true, false},
      {"a budget already set is kept", "t/thinker", complex_prompt, 2000, false, false},
      {"named by name: the same model, the same budget", "thinker", complex_prompt, 0, true, false},
      {"simple prompt", "t/thinker", "hello", 0, false, false},
      {"a prompt beyond the window is only noticed", "t/thinker", std::string(3600, 'x'), 0, false, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(sink);
    GenerateRequest r = prompt(c.prompt);
    r.model = c.model;
    r.params.budget_tokens = c.budget;
    (void)f.generate(r);  // the provider answers in another protocol: only the request matters
    auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.what;
    EXPECT_EQ(reqs[0].body.find("\"budget_tokens\":8000") != std::string::npos, c.thinking) << c.what;
    EXPECT_EQ(sink->events_with_message("auto-enabled extended thinking for complex task").size(), c.thinking ? 1u : 0u)
        << c.what;
    EXPECT_EQ(sink->events_with_message("prompt exceeds model context window \u2014 compaction or truncation needed").size(),
              c.notice ? 1u : 0u)
        << c.what;
    auto routed = sink->events_with_message("adaptive-routed generate request");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(*routed[0].field("strategy")->as_text(), "explicit");
    EXPECT_EQ(*routed[0].field("reason")->as_text(), "explicit model");
  }
}

}  // namespace
}  // namespace qel::inference
