// The model engine's management operations over a private HOME: listings,
// register_model's rewrite of models.json, remove_model's checks, routing
// with an override, and statistics.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "qel/base/file_lock.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/engine/model_engine.hpp"
#include "qel/inference/models/system_files.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::read_text;
using testing::TempHome;
using testing::write_text;

// Builds one models.json entry. id and name go in unescaped, so they must not hold quotes or
// backslashes. The Ollama source and the window of 7 are fixed.
std::string schema(const std::string& id, const std::string& name = "N") {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","provider":"p","family":"f","capabilities":["generate"],"context_length":7,"source":{"type":"ollama","model_tag":"t"}})";
}

TEST(ModelEngine, ListModelsFollowsTheDisk) {
  TempHome home;
  ModelEngine e(InferenceConfig::defaults());
  auto l = e.list_models();
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0].name, "Qwen3-Embedding-0.6B");
  EXPECT_EQ(l[5].name, "Qwen3-30B-A3B");
  for (const auto& m : l) EXPECT_FALSE(m.downloaded);
  // The same engine sees the new file, so the downloaded flag comes from the disk when the list is
  // made and not from construction. model.gguf alone, whatever it holds, is enough to count as
  // downloaded.
  write_text(home.models() / "Qwen3-4B" / "model.gguf", "x");
  EXPECT_TRUE(e.list_models()[3].downloaded);
  EXPECT_EQ(json::to_string(e.list_models()[3]),
            R"({"name":"Qwen3-4B","hf_repo":"Qwen/Qwen3-4B-GGUF","hf_filename":"Qwen3-4B-Q4_K_M.gguf",)"
            R"("tokenizer_repo":"Qwen/Qwen3-4B","role":"medium","param_count":"4B","quantized_size_mb":2500,"downloaded":true})");
  auto u = e.list_models_unified();
  // 39 is the size of the built-in catalogue, since this home has no models.json. Adding a
  // built-in model changes it here and in the next test, where two registered ids make 39 + 2 =
  // 41.
  ASSERT_EQ(u.size(), 39u);
  EXPECT_TRUE(json::to_string(u[0]).starts_with(R"({"id":"anthropic/claude-haiku-4-5:latest","name":"claude-haiku-4-5",)"
                                                R"("provider":"anthropic","capabilities":["generate","code","tool_use",)"));
}

TEST(ModelEngine, RegisterModelRewritesTheFile) {
  TempHome home;
  ModelEngine e(InferenceConfig::defaults());
  ASSERT_TRUE(e.register_model(schema("a", "first")).has_value());
  ASSERT_TRUE(e.register_model(schema("b")).has_value());
  // A known id is replaced by dropping the old entry and appending the new one: a, b, a leaves two
  // entries, b first and then a under the name "second".
  ASSERT_TRUE(e.register_model(schema("a", "second")).has_value());
  auto list = json::from_str<std::vector<ModelSchema>>(read_text(home.qel() / "models.json"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[1].name, "second");
  EXPECT_EQ(read_text(home.qel() / "models.json").back(), ']');
  EXPECT_EQ(e.list_models_unified().size(), 39u);  // the running registry is unchanged
  EXPECT_EQ(ModelEngine(InferenceConfig::defaults()).list_models_unified().size(), 41u);

  // context_length is absent here. invalid_schema separates a fault in the caller's text from a
  // fault in the file, which the next test covers.
  auto bad = e.register_model(R"({"id":"x","name":"n","provider":"p","family":"f","capabilities":[],"source":{"type":"ollama","model_tag":"t"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().invalid_schema);
  EXPECT_TRUE(bad.error().message.starts_with("invalid model schema: missing field `context_length`"));
}

TEST(ModelEngine, RegisterModelRefusesAnUnreadableRegistryAndWritesNothing) {
  TempHome home;
  ModelEngine e(InferenceConfig::defaults());
  // The registry breaks off in the middle of an entry. Rewriting it would lose "mine", so the call
  // must fail and leave every byte as it was.
  const std::string broken = "[ {\"id\": \"mine\", oops";
  write_text(home.qel() / "models.json", broken);
  auto r = e.register_model(schema("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().invalid_schema);
  EXPECT_NE(r.error().message.find((home.qel() / "models.json").string()), std::string::npos);
  EXPECT_EQ(read_text(home.qel() / "models.json"), broken);

  // Root reads files whatever their mode, so the permission case would not fail there.
  if (geteuid() != 0) {
    write_text(home.qel() / "models.json", "[]");
    chmod((home.qel() / "models.json").c_str(), 0);
    auto denied = e.register_model(schema("new"));
    ASSERT_FALSE(denied.has_value());
    EXPECT_NE(denied.error().message.find("ermission denied"), std::string::npos);
    chmod((home.qel() / "models.json").c_str(), 0644);
    EXPECT_EQ(read_text(home.qel() / "models.json"), "[]");
  }
}

// A lock that another writer keeps for the whole wait: the error names the
// lock file and says how long this call waited for it.
TEST(ModelEngine, ALockHeldThroughTheWaitSaysHowLongThisCallWaited) {
  TempHome home;
  const std::filesystem::path path = home.qel() / "models.json";
  // The lock is on a separate file beside models.json. A holder in this same process blocks the
  // other call too, and held must live until the wait is over.
  auto held = FileLock::acquire(path.string() + ".lock");
  ASSERT_TRUE(held.has_value());
  auto waited = lock_for_rewrite_now(path, std::chrono::milliseconds(100));
  ASSERT_FALSE(waited.has_value());
  // The path goes into the pattern unescaped: its dots still match themselves, but other special
  // characters in it would change the pattern. regex_match then wants the whole message, so
  // nothing may stand before or after.
  const std::regex text("'" + path.string() + R"(\.lock': another writer held the lock for the whole (\d+) ms )"
                        "this call waited; try again");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(waited.error(), m, text)) << waited.error();
  EXPECT_GE(std::stoi(m[1].str()), 100);
}

// A wait that is the last part of a call's (register_model and remove_model
// wait up to 10 s in all) ends at the call's limit and tells the whole time
// the call waited, counted from when it began: never less than the limit, as
// a count from the wait's own start would be.
TEST(ModelEngine, ALockWaitEndingACallsLimitTellsTheWholeTimeTheCallWaited) {
  TempHome home;
  const std::filesystem::path path = home.qel() / "models.json";
  auto held = FileLock::acquire(path.string() + ".lock");
  ASSERT_TRUE(held.has_value());
  // The download wait uses a named lock in the models folder's lock folder, so it needs a holder
  // of its own beside the one on models.json.
  auto pulling = wait_for_lock_in_lock_folder(home.models(), "G");
  ASSERT_TRUE(pulling.has_value()) << pulling.error();
  const std::regex count(R"(held the lock for the whole (\d+) ms this call waited)");
  // 60 ms lies inside the limit of 100, so the first wait goes on for about 40 ms and must tell at
  // least 100. 150 ms is already past it, so at least 150 must be told. Counted from the wait's
  // own start, the figures would be far lower.
  for (const auto before : {std::chrono::milliseconds(60), std::chrono::milliseconds(150)}) {
    SCOPED_TRACE("the call began to wait " + std::to_string(before.count()) + " ms before");
    const auto since = std::chrono::steady_clock::now() - before;
    auto rewrite = lock_for_rewrite_now(path, std::chrono::milliseconds(100), since);
    auto download = wait_for_lock_in_lock_folder(home.models(), "G", std::chrono::milliseconds(100), {}, since);
    ASSERT_FALSE(rewrite.has_value());
    ASSERT_FALSE(download.has_value());
    for (const std::string& error : {rewrite.error(), download.error()}) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(error, m, count)) << error;
      EXPECT_GE(std::stoi(m[1].str()), std::max<int>(100, static_cast<int>(before.count()))) << error;
    }
  }
}

TEST(ModelEngine, RemoveModelChecksNames) {
  TempHome home;
  // Written straight to the file so that the names reach remove_model's own check. Joined to the
  // models folder, ".." would be its parent, the slash name a path that climbs out of it, and the
  // empty name the folder itself.
  write_text(home.qel() / "models.json",
             "[" + schema("evil/dots", "..") + "," + schema("evil/slash", "x/../../victim") + "," + schema("evil/empty", "") + "]");
  write_text(home.root() / "victim" / "keep.txt", "keep");
  write_text(home.models() / "Qwen3-4B" / "model.gguf", "x");
  ModelEngine e(InferenceConfig::defaults());
  struct Case {
    std::string arg;
    std::string error;  // empty: succeeds
  };
  // The last two succeed for different reasons: "QWEN3-4B" finds its folder whatever the case,
  // while the 8B model has no folder on disk and removing it is still no error.
  for (const auto& c : std::vector<Case>{{"", "refusing to remove"},
                                         {"evil/dots", "refusing to remove"},
                                         {"evil/slash", "refusing to remove"},
                                         {"evil/empty", "refusing to remove"},
                                         {"nothing-like-it", "model not found: nothing-like-it"},
                                         {"QWEN3-4B", ""},
                                         {"qwen/qwen3-8b:q4_k_m", ""}}) {
    auto r = e.remove_model(c.arg);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.arg << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.arg;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.arg << ": " << r.error().to_string();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home.models() / "Qwen3-4B"));
  EXPECT_TRUE(std::filesystem::exists(home.root() / "victim" / "keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(home.models()));

  // A link in place of a model folder: the link goes, its target stays.
  std::filesystem::create_directory_symlink(home.root() / "victim", home.models() / "Qwen3-8B");
  ASSERT_TRUE(e.remove_model("Qwen3-8B").has_value());
  EXPECT_TRUE(std::filesystem::exists(home.root() / "victim" / "keep.txt"));
}

// remove_model resolves its text as every other entry does: the id "foo"
// is model X (whose folder is "X"), the exact name "FOO" is model Y; a text
// that only case-folding would match, and matches twice, removes nothing.
TEST(ModelEngine, RemoveModelTakesTheModelTheTextResolvesTo) {
  TempHome home;
  // The first two entries cross over: "foo" is the id of one and, apart from case, the name of the
  // other. The exact id has to win, or removing "foo" could delete the folder FOO.
  write_text(home.qel() / "models.json", "[" + schema("foo", "X") + "," + schema("y", "FOO") + "," +
                                             schema("a/Tiny", "Tiny") + "," + schema("b/tiny", "tiny") + "]");
  for (const char* folder : {"X", "FOO", "Tiny", "tiny"}) write_text(home.models() / folder / "model.gguf", "x");
  ModelEngine e(InferenceConfig::defaults());
  auto ambiguous = e.remove_model("TINY");
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().code, InferenceError::Code::InvalidRequest);
  EXPECT_NE(ambiguous.error().to_string().find(R"("a/Tiny" (named "Tiny"), "b/tiny" (named "tiny"))"), std::string::npos)
      << ambiguous.error().to_string();
  ASSERT_TRUE(e.remove_model("foo").has_value());
  EXPECT_FALSE(std::filesystem::exists(home.models() / "X"));
  EXPECT_TRUE(std::filesystem::exists(home.models() / "FOO"));
  ASSERT_TRUE(e.remove_model("FOO").has_value());
  EXPECT_FALSE(std::filesystem::exists(home.models() / "FOO"));
  // The exact name picks b/tiny although "Tiny" matches it without case; the folder Tiny must keep
  // its file, which needs a file system that tells the two apart.
  ASSERT_TRUE(e.remove_model("tiny").has_value());
  EXPECT_FALSE(std::filesystem::exists(home.models() / "tiny"));
  EXPECT_TRUE(std::filesystem::exists(home.models() / "Tiny" / "model.gguf"));
}

// Names that are the runtime's own files in the models folder: register_model
// refuses them as a bad schema, remove_model (for entries already in
// models.json) refuses to delete them. Other names that merely look alike pass.
TEST(ModelEngine, NamesOfTheRuntimesOwnFilesAreRefused) {
  TempHome home;
  // The rule is wider than a list of exact names: it must also catch another case, the .lock and
  // .unreadable- suffixes, and names that begin with a dot, such as .hidden.
  const std::vector<std::string> own = {"outcome_profiles.json", "OUTCOME_PROFILES.JSON", "outcome_profiles.json.lock",
                                        "outcome_profiles.json.unreadable-1700000000", "key_pool_stats.json",
                                        "key_pool_stats.json.lock", "benchmark_priors.json", "models.json", ".locks",
                                        ".outcome_profiles.json.tmp-1-2", ".hidden"};
  std::string list = "[";
  for (size_t i = 0; i < own.size(); ++i) list += (i ? "," : "") + schema("own/" + std::to_string(i), own[i]);
  write_text(home.qel() / "models.json", list + "]");
  write_text(home.models() / "outcome_profiles.json", "[]");
  write_text(home.models() / "key_pool_stats.json", "{}");
  write_text(home.models() / ".locks" / "m.lock", "");
  ModelEngine e(InferenceConfig::defaults());
  for (size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(own[i]);
    // A fresh id under the taken name, so the refusal comes from the name and not from a repeated
    // id.
    auto reg = e.register_model(schema("new/" + std::to_string(i), own[i]));
    ASSERT_FALSE(reg.has_value());
    EXPECT_TRUE(reg.error().invalid_schema);
    EXPECT_EQ(reg.error().message, "invalid model schema: the name " + json::quote(own[i]) +
                                       " is taken by the runtime's own files in the models folder (its statistics, "
                                       "locks or temporary files); choose another name");
    auto removed = e.remove_model("own/" + std::to_string(i));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().to_string(),
              "inference failed: refusing to remove " + json::quote("own/" + std::to_string(i)) +
                  ": the model's name is that of the runtime's own files in the models folder");
  }
  EXPECT_EQ(read_text(home.models() / "outcome_profiles.json"), "[]");
  EXPECT_EQ(read_text(home.models() / "key_pool_stats.json"), "{}");
  EXPECT_TRUE(std::filesystem::exists(home.models() / ".locks" / "m.lock"));
  // Has to come before the loop below, whose accepted names do rewrite the file.
  EXPECT_EQ(read_text(home.qel() / "models.json"), list + "]") << "no refused name was written";
  // Near misses: no extension, a longer extension, and .locks not at the start.
  for (const std::string fine : {"outcome_profiles", "outcome_profiles.jsonx", "my.locks", "models.json5"}) {
    EXPECT_TRUE(e.register_model(schema("fine/" + fine, fine)).has_value()) << fine;
  }
}

TEST(ModelEngine, RouteWithOverrideAndStats) {
  TempHome home;
  auto cfg = InferenceConfig::defaults();
  // Written in lower case: the decision returns this text as its model_id, and still has the
  // model's window of 32768.
  cfg.generation_model_override = "qwen3-4b";
  ModelEngine e(cfg);
  auto d = rt::block_on(e.route_model("explain why")).value();
  EXPECT_EQ(d.strategy, RoutingStrategy::Explicit);
  EXPECT_EQ(d.model_id, "qwen3-4b");
  // The override fixes the model, but the prompt is classified all the same.
  EXPECT_EQ(d.complexity, TaskComplexity::Complex);
  EXPECT_EQ(d.task, TaskType::Generate);
  EXPECT_EQ(d.context_length, 32768u);
  EXPECT_TRUE(d.fallbacks.empty());
  EXPECT_EQ(d.reason, "preferred generation model override");

  ModelEngine plain(InferenceConfig::defaults());
  // The fixed seed makes the draw repeatable; the check asks only for some model, so a change in
  // ranking does not break it.
  Rng rng(1);
  auto r = rt::block_on(plain.route_model("what is 2+2", &rng)).value();
  EXPECT_FALSE(r.model_id.empty());
  // Routing by itself records no call, so the statistics stay empty.
  EXPECT_TRUE(rt::block_on(plain.model_stats()).value().empty());
}

}  // namespace
}  // namespace qel::inference
