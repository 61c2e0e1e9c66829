// The inference engine's local slot and tracked generation on a scripted
// local model.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "../../qel-base/tests/rt_test_util.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "scripted_model.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::ScriptedModel;
using testing::TempHome;

// An engine whose local models are scripted: every load makes a ScriptedModel
// named after the folder, answering `answer`.
struct LocalFixture {
  // Declared first so that it is destroyed last: the engine below, with the lambdas that hold
  // this, goes before the home it works in. It must also exist before InferenceConfig::defaults()
  // is called, which takes its paths from this home.
  TempHome home;
  std::atomic<int> loads{0};
  std::atomic<int> downloads{0};
  std::string answer = "Hello there";
  std::shared_ptr<rt::Event> download_gate;  // when set, downloads wait for it
  std::shared_ptr<InferenceEngine> engine;

  LocalFixture() {
    EngineParts parts;
    parts.loader = [this](const std::filesystem::path& folder,
                          LocalDevice) -> std::expected<std::unique_ptr<LocalTextModel>, InferenceError> {
      ++loads;
      auto m = std::make_unique<ScriptedModel>(folder.filename().string());
      m->script_text(answer);
      return m;
    };
    // A coroutine's frame copies its parameters but not the lambda's captures, so name is taken by
    // value, while this stays reachable through the closure handed to the engine with its parts.
    parts.download = [this](std::string name) -> rt::awaitable<std::expected<std::filesystem::path, InferenceError>> {
      ++downloads;
      if (download_gate) co_await download_gate->wait();
      // engine is still null when this lambda is made; that works because a download can only run
      // once the constructor has set it. The match ignores case and returns the table's spelling,
      // so "qwen3-0.6b" gives the folder "Qwen3-0.6B". No file is written, as the scripted loader
      // reads none.
      for (const auto& m : engine->models().local_models().models) {
        if (equals_ascii_nocase(m.name, name)) co_return home.models() / m.name;
      }
      co_return std::unexpected(InferenceError::model_not_found(name));
    };
    engine = std::make_shared<InferenceEngine>(std::make_shared<ModelEngine>(InferenceConfig::defaults()),
                                               std::move(parts));
  }
};

// Two results are nested here: the outer one tells whether the work ended within the wait limit,
// the inner T is what the work itself returned. A T that is an expected comes back with its error
// intact, for the test to check.
template <class T>
T run(rt::awaitable<T> work) {
  auto r = rt::testing::block_on_within(std::move(work));
  EXPECT_TRUE(r);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The error's text is returned in place of the name, so a failed lease shows up as a readable
// mismatch in the caller's EXPECT_EQ. The lease dies with the coroutine frame, so none is held
// when the next one is asked for.
std::string slot_name(InferenceEngine& e) {
  return run([](InferenceEngine& e) -> rt::awaitable<std::string> {
    auto lease = co_await e.lease_local_model("Qwen3-0.6B");
    co_return lease ? lease->name() : lease.error().to_string();
  }(e));
}

TEST(LocalSlot, HoldsTheModelAskedFor) {
  LocalFixture f;
  auto lease_name = [&](std::string name) {
    return run([](InferenceEngine& e, std::string n) -> rt::awaitable<std::string> {
      auto lease = co_await e.lease_local_model(n);
      if (!lease) co_return lease.error().to_string();
      // The cast holds only because LocalFixture's loader makes nothing but ScriptedModel. The
      // loaded model's name stands on the left and the lease's own on the right, so a lease that
      // names one model while holding another would not compare equal.
      co_return static_cast<ScriptedModel*>(lease->model)->name() + "|" + lease->name();
    }(*f.engine, std::move(name)));
  };
  EXPECT_EQ(lease_name("Qwen3-0.6B"), "Qwen3-0.6B|Qwen3-0.6B");
  EXPECT_EQ(lease_name("qwen3-0.6b"), "Qwen3-0.6B|Qwen3-0.6B");
  EXPECT_EQ(f.loads, 1) << "the same model is not loaded again";
  EXPECT_EQ(lease_name("Qwen3-1.7B"), "Qwen3-1.7B|Qwen3-1.7B") << "another model replaces it";
  EXPECT_EQ(f.loads, 2);
  EXPECT_EQ(lease_name("Nope-1B"), "model not found: Nope-1B");
  EXPECT_EQ(lease_name("Qwen3-1.7B"), "Qwen3-1.7B|Qwen3-1.7B") << "a failed download leaves the slot as it was";
  EXPECT_EQ(f.loads, 2);
  run(f.engine->unload_local_model());
  EXPECT_EQ(slot_name(*f.engine), "Qwen3-0.6B");
  EXPECT_EQ(f.loads, 3);
}

TEST(LocalSlot, ConcurrentEnsuresLoadOnce) {
  LocalFixture f;
  f.download_gate = std::make_shared<rt::Event>();
  auto both = [](std::shared_ptr<InferenceEngine> e,
                 std::shared_ptr<rt::Event> gate) -> rt::awaitable<std::pair<bool, bool>> {
    // Both calls are spawned before the gate opens, so a download begun by the first cannot end
    // before the second exists. Without sharing, the two would count 2 downloads; the test wants 1
    // download and 1 load.
    auto a = rt::spawn(e->ensure_local_model("Qwen3-0.6B"));
    auto b = rt::spawn(e->ensure_local_model("Qwen3-0.6B"));
    gate->set();
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair<bool, bool>(ra && *ra, rb && *rb);
  };
  auto [a, b] = run(both(f.engine, f.download_gate));
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(f.loads, 1);
  EXPECT_EQ(f.downloads, 1);
}

TEST(TrackedGeneration, LocalModelAnswersUnderItsOwnName) {
  LocalFixture f;
  GenerateRequest r;
  r.prompt = "Say hello";
  r.model = "qwen3-1.7b";
  auto result = run(f.engine->generate_tracked(r));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "Hello there");
  EXPECT_EQ(result->model_used, "Qwen3-1.7B");
  EXPECT_FALSE(result->usage);
  EXPECT_TRUE(result->tool_calls.empty());
  EXPECT_TRUE(result->trace_id.starts_with("t-"));
  auto stats = run(f.engine->models().model_stats());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].model_id, "qwen/qwen3-1.7b:q8_0") << "kept under the id the name resolved to";
  EXPECT_EQ(stats[0].success_count, 1u);
  EXPECT_EQ(stats[0].total_calls, 1u);
  EXPECT_EQ(stats[0].total_output_tokens, 2u) << "words of the answer";
  EXPECT_EQ(f.engine->models().outcomes().pending_count(), 0u) << "a recorded call is no longer pending";
  EXPECT_TRUE(std::filesystem::exists(f.home.models() / "outcome_profiles.json"));
  EXPECT_TRUE(std::filesystem::exists(f.home.models() / "key_pool_stats.json"));
  auto text = run(f.engine->generate(r));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Hello there");
}

// Registered local models whose names differ only in case, and one named
// like a built-in model: every entry takes the model its text resolves to and
// loads that model's own folder (no download seam: the files are on disk),
// reports that model's name, and keeps its statistics under its id. The local
// slot tells the models apart exactly.
TEST(TrackedGeneration, EachTextRunsTheFilesOfTheModelItNames) {
  TempHome home;
  auto local = [](const std::string& id, const std::string& name, const std::string& repo) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","provider":"me","family":"qwen3","capabilities":["generate"],)"
           R"("context_length":0,"source":{"type":"local","hf_repo":")" + repo +
           R"(","hf_filename":"w.gguf","tokenizer_repo":")" + repo + R"("}})";
  };
  // Written before the engine is built, since a running registry does not pick up later changes to
  // models.json.
  testing::write_text(home.qel() / "models.json", "[" + local("a/Tiny", "Tiny", "a/r") + "," +
                                                      local("b/tiny", "tiny", "b/r") + "]");
  // The two folders differ only in case, so the test needs a file system that tells them apart.
  // The contents do not matter to the scripted loader; the files need only exist.
  for (const char* folder : {"Tiny", "tiny"}) {
    testing::write_text(home.models() / folder / "model.gguf", folder);
    testing::write_text(home.models() / folder / "tokenizer.json", "{}");
  }
  testing::ScopedEnv hub("HF_ENDPOINT", std::string("http://127.0.0.1:9"));  // nothing may be fetched
  std::vector<std::string> loaded;
  EngineParts parts;
  parts.loader = [&](const std::filesystem::path& folder,
                     LocalDevice) -> std::expected<std::unique_ptr<LocalTextModel>, InferenceError> {
    loaded.push_back(folder.filename().string());
    auto m = std::make_unique<ScriptedModel>(folder.filename().string());
    m->script_text("from " + folder.filename().string());
    return m;
  };
  auto config = InferenceConfig::defaults();
  config.models_dir = home.models();
  InferenceEngine engine(std::make_shared<ModelEngine>(config), std::move(parts));
  // "TINY" equals no id and no name exactly and matches both names when case is ignored, so it is
  // refused instead of guessed; the other four each have one exact match.
  const struct {
    const char* text;
    const char* answer;  // empty: refused as naming several models
    const char* used;
  } cases[] = {
      {"b/tiny", "from tiny", "tiny"}, {"a/Tiny", "from Tiny", "Tiny"}, {"tiny", "from tiny", "tiny"},
      {"Tiny", "from Tiny", "Tiny"},   {"TINY", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GenerateRequest r;
    r.prompt = "Say hello";
    r.model = c.text;
    auto result = run(engine.generate_tracked(r));
    if (*c.answer == '\0') {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, InferenceError::Code::InvalidRequest) << result.error().to_string();
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, c.answer);
    EXPECT_EQ(result->model_used, c.used);
  }
  // Each answered case asks for the other model than the one before, so four loads are needed; a
  // slot that ignored case would keep the first model and list only "tiny". The refused "TINY"
  // adds no load.
  EXPECT_EQ(loaded, (std::vector<std::string>{"tiny", "Tiny", "tiny", "Tiny"}));
  std::map<std::string, uint64_t> calls;
  for (const auto& p : run(engine.models().model_stats())) calls[p.model_id] = p.success_count;
  EXPECT_EQ(calls, (std::map<std::string, uint64_t>{{"a/Tiny", 2}, {"b/tiny", 2}}));
  // A stream and a lease take the same rule.
  auto lease_of = [&](std::string text) {
    return run([](InferenceEngine& e, std::string t) -> rt::awaitable<std::string> {
      auto lease = co_await e.lease_local_model(t);
      co_return lease ? static_cast<ScriptedModel*>(lease->model)->name() + "|" + lease->name() : lease.error().to_string();
    }(engine, std::move(text)));
  };
  EXPECT_EQ(lease_of("b/tiny"), "tiny|tiny");
  EXPECT_EQ(lease_of("Tiny"), "Tiny|Tiny");
}

}  // namespace
}  // namespace qel::inference
