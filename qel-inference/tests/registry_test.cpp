// The registry over a private models folder: availability rules, the user's
// models.json, look-ups and the hub-cache probes.
#include <gtest/gtest.h>

#include "qel/base/json_record.hpp"
#include "qel/base/log.hpp"
#include "qel/inference/models/registry.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::ScopedEnv;
using testing::TempHome;
using testing::write_text;

// Builds the JSON text of one model entry by plain concatenation, so nothing is escaped: `id` and
// `name` must not contain quotes or backslashes, and `source` has to be a complete JSON object.
// `extra` lands between the source and the closing brace, so a non-empty one must begin with its
// own comma, as in `,"key":1`.
std::string schema_json(const std::string& id, const std::string& name, const std::string& source,
                        const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","provider":"p","family":"f","capabilities":["generate"],"context_length":100,"source":)" +
         source + extra + "}";
}

TEST(Registry, CatalogueOnlyWithoutModelsJson) {
  TempHome home;
  UnifiedRegistry r(home.models());
  EXPECT_EQ(r.list().size(), 39u);
  EXPECT_EQ(r.models_json_path(), home.qel() / "models.json");
  auto l = r.list();
  // Strictly less, not less-or-equal: this checks the sort order by id and also that no id occurs
  // twice.
  for (size_t i = 1; i < l.size(); ++i) EXPECT_LT(l[i - 1]->id, l[i]->id);
  ASSERT_NE(r.find_by_name("qwen3-0.6b"), nullptr);
  EXPECT_EQ(r.find_by_name("qwen3-0.6b")->name, "Qwen3-0.6B");
  // `get` compares ids exactly, so the capitals in `QWEN` are enough to miss, whereas
  // `find_by_name` above found its entry in spite of different case.
  EXPECT_EQ(r.get("QWEN/qwen3-0.6b:q8_0"), nullptr);
  EXPECT_EQ(r.with_capability(ModelCapability::Embed).size(), 2u);
}

// One rule turns a model text into one model: its id, else its exact name,
// else its name with ASCII case ignored where only one model matches. Where
// a step finds several, the error names them all and nothing is guessed.
TEST(Registry, ResolveTable) {
  TempHome home;
  const std::string ollama = R"({"type":"ollama","model_tag":"t"})";
  // The entries are chosen to collide: two names that differ only in case, one text that is the id
  // of one model and, in capitals, the name of another, two models with the same name, and a name
  // with a letter outside ASCII.
  auto r = UnifiedRegistry::from_schemas(
      home.models(), {*json::from_str<ModelSchema>(schema_json("a/Tiny", "Tiny", ollama)),
                      *json::from_str<ModelSchema>(schema_json("b/tiny", "tiny", ollama)),
                      *json::from_str<ModelSchema>(schema_json("foo", "X", ollama)),
                      *json::from_str<ModelSchema>(schema_json("y", "FOO", ollama)),
                      *json::from_str<ModelSchema>(schema_json("z1", "Twin", ollama)),
                      *json::from_str<ModelSchema>(schema_json("z2", "Twin", ollama)),
                      *json::from_str<ModelSchema>(schema_json("u", "Unique-\u00c9", ollama))});
  // Each row stops at the first step that matches. "tiny" is an exact name and gives b/tiny,
  // although ignoring case would also match a/Tiny; "TINY" matches no id and no exact name, so it
  // reaches the last step, finds both and fails.
  const struct {
    const char* text;
    const char* id;     // the model found; nullptr: an error
    const char* error;  // its display text
  } cases[] = {
      {"b/tiny", "b/tiny", ""},
      {"a/Tiny", "a/Tiny", ""},
      {"A/TINY", nullptr, "model not found: A/TINY"},  // ids match exactly
      {"tiny", "b/tiny", ""},
      {"Tiny", "a/Tiny", ""},
      {"TINY", nullptr,
       R"(invalid request: "TINY" names more than one model when case is ignored: "a/Tiny" (named "Tiny"), )"
       R"("b/tiny" (named "tiny"); give the model's id)"},
      {"foo", "foo", ""},  // an id before a name
      {"FOO", "y", ""},
      {"Foo", "y", ""},  // only names fold
      {"Twin", nullptr,
       R"(invalid request: "Twin" names more than one model: "z1" (named "Twin"), "z2" (named "Twin"); give the )"
       R"(model's id)"},
      {"twin", nullptr,
       R"(invalid request: "twin" names more than one model when case is ignored: "z1" (named "Twin"), "z2" )"
       R"((named "Twin"); give the model's id)"},
      {"unique-\xc3\x89", "u", ""},
      {"unique-\xc3\xa9", nullptr, "model not found: unique-\xc3\xa9"},  // no folding beyond ASCII
      {"", nullptr, "model not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = r.resolve(c.text);
    // The ASSERT in each branch leaves the test before the wrong side of the result is read, so a
    // failing row also keeps the later rows from running.
    if (c.id) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ((*got)->id, c.id);
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when `got` does
      // hold a model, so the dereference is valid there.
      ASSERT_FALSE(got.has_value()) << (*got)->id;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  // The built-in catalogue: a name in any case finds its one entry.
  UnifiedRegistry builtin(home.models());
  ASSERT_TRUE(builtin.resolve("qwen3-0.6b").has_value());
  EXPECT_EQ((*builtin.resolve("qwen3-0.6b"))->id, "qwen/qwen3-0.6b:q8_0");
}

// Availability is checked for local files, API keys, an endpoint variable and a speech tool. The
// environment and the files are set up before the registry is built.
TEST(Registry, AvailabilityRules) {
  TempHome home;
  ScopedEnv key("OPENAI_API_KEY", std::string(""));  // empty counts as set
  ScopedEnv anth("ANTHROPIC_API_KEY", std::nullopt);
  ScopedEnv eleven("ELEVENLABS_API_KEY", std::string("x"));
  ScopedEnv vllm("VLLM_MLX_ENDPOINT", std::nullopt);
  // The two folders are crossed on purpose: the 4B model exists only as a GGUF file and the 8B one
  // only as an MLX folder. So each size must be available in one form and unavailable in the
  // other, which shows that neither form vouches for the other.
  write_text(home.models() / "Qwen3-4B" / "model.gguf", "w");
  write_text(home.models() / "Qwen3-8B-MLX" / "config.json", "{}");
  UnifiedRegistry r(home.models());
  struct Case {
    std::string id;
    bool available;
  };
  for (const auto& c : std::vector<Case>{{"qwen/qwen3-4b:q4_k_m", true},
                                         {"qwen/qwen3-8b:q4_k_m", false},
                                         {"mlx/qwen3-8b:4bit", true},
                                         {"mlx/qwen3-4b:4bit", false},
                                         {"openai/gpt-5.4:latest", true},
                                         {"anthropic/claude-opus-4-6:latest", false},
                                         {"elevenlabs/scribe-v1:latest", true},
                                         {"vllm-mlx/gemma-4-e2b-it", false},
                                         {"mlx/kokoro-82m:6bit", false}}) {
    ASSERT_NE(r.get(c.id), nullptr) << c.id;
    EXPECT_EQ(r.get(c.id)->available, c.available) << c.id;
  }
  {
    ScopedEnv v("VLLM_MLX_ENDPOINT", std::string(""));
    ScopedEnv sp("QEL_SPEECH_RUNTIME_DIR", (home.root() / "speech").string());
    write_text(home.root() / "speech" / "bin" / "mlx_audio.tts.generate", "");
    // A second registry is built now that the endpoint, the speech folder and the tool file exist;
    // the two models checked here were both unavailable in `r`.
    UnifiedRegistry r2(home.models());
    EXPECT_TRUE(r2.get("vllm-mlx/gemma-4-e2b-it")->available);
    EXPECT_TRUE(r2.get("mlx/kokoro-82m:6bit")->available);
  }
}

// User entries are loaded while the registry is constructed: one with a known id takes the place
// of the catalogue entry, one with a new id is added.
TEST(Registry, UserModelsReplaceAndRegisterWithTheirOwnRules) {
  TempHome home;
  auto capture = std::make_shared<log::CaptureSink>(log::Level::info);
  // The sink has to be in place before the registry is constructed, since the events counted at
  // the end are logged during construction.
  log::ScopedSink scoped(capture);
  write_text(home.qel() / "models.json",
             "[" + schema_json("qwen/qwen3-4b:q4_k_m", "Mine", R"({"type":"ollama","model_tag":"x"})") + "," +
                 schema_json("u/prop", "P", R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"o_auth2_pkce","authority":"a","client_id":"c","scopes":[]},"protocol":{}})") +
                 "]");
  UnifiedRegistry r(home.models());
  // 39 catalogue entries plus `u/prop` make 40; the other user entry reuses a catalogue id and
  // adds nothing to the count.
  EXPECT_EQ(r.list().size(), 40u);
  EXPECT_EQ(r.get("qwen/qwen3-4b:q4_k_m")->name, "Mine");
  EXPECT_FALSE(r.get("qwen/qwen3-4b:q4_k_m")->available);  // a user ollama entry keeps false
  EXPECT_FALSE(r.get("u/prop")->available);
  auto events = capture->events_with_message("registered model");
  // The replacing entry is logged just like the added one, hence two events.
  EXPECT_EQ(events.size(), 2u);
}

TEST(Registry, UnreadableOrBrokenModelsJsonKeepsTheCatalogueAndWarns) {
  // The first text is cut-off JSON; the second is well-formed, but its entry cannot be read as a
  // model. Both must end in the same kind of error.
  for (const std::string& text : {std::string("[{"), "[" + schema_json("a", "b", R"({"type":"local"})") + "]"}) {
    TempHome home;
    write_text(home.qel() / "models.json", text);
    auto capture = std::make_shared<log::CaptureSink>(log::Level::warn);
    log::ScopedSink scoped(capture);
    UnifiedRegistry r(home.models());
    EXPECT_EQ(r.list().size(), 39u);
    auto warn = capture->events_with_message("could not load the user model registry");
    ASSERT_EQ(warn.size(), 1u);
    // The constructor turns a load failure into a warning and carries on; calling the loader
    // directly returns the error itself.
    auto loaded = r.load_user_models();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, InferenceError::Code::InferenceFailed);
    EXPECT_TRUE(loaded.error().to_string().starts_with("inference failed: parse models.json: ")) << loaded.error().to_string();
  }
}

TEST(Registry, MlxUserEntryFoundInTheHubCache) {
  TempHome home;
  auto snap = home.root() / "hf" / "hub" / "models--org--repo" / "snapshots" / "abc";
  // Only `config.json` is added between the two look-ups below, so its presence alone decides the
  // change from nothing to `snap`.
  write_text(snap / "sub" / "MODEL.SAFETENSORS", "x");
  write_text(home.root() / "hf" / "hub" / "models--org--repo" / "refs" / "main", "abc\n");
  EXPECT_EQ(find_cached_snapshot("org/repo"), std::nullopt) << "weights without config.json: an unfinished download";
  write_text(snap / "config.json", "{}");
  EXPECT_EQ(find_cached_snapshot("org/repo"), snap);
  write_text(home.qel() / "models.json", "[" + schema_json("u/mlx", "UM", R"({"type":"mlx","hf_repo":"org/repo"})") + "]");
  // On construction the user's MLX entry counts as available through the hub cache, with nothing
  // for it in the models folder.
  UnifiedRegistry r(home.models());
  EXPECT_TRUE(r.get("u/mlx")->available);
  r.refresh_availability();  // the refresh rule looks at the models folder only
  EXPECT_FALSE(r.get("u/mlx")->available);
}

TEST(Registry, SnapshotWithMissingShardsDoesNotCount) {
  TempHome home;
  auto repo = home.root() / "hf" / "hub" / "models--o--s";
  auto snap = repo / "snapshots" / "c1";
  write_text(repo / "refs" / "main", "c1");
  write_text(snap / "config.json", "{}");
  // Three tensors map to two distinct files, because model-1 is listed twice; the snapshot counts
  // once both files are there.
  write_text(snap / "model.safetensors.index.json",
             R"({"weight_map":{"a":"model-1.safetensors","b":"model-2.safetensors","c":"model-1.safetensors"}})");
  write_text(snap / "model-1.safetensors", "x");
  EXPECT_EQ(find_cached_snapshot("o/s"), std::nullopt) << "shard 2 never arrived";
  write_text(snap / "model-2.safetensors", "x");
  EXPECT_EQ(find_cached_snapshot("o/s"), snap);
  // Both shards and the config stay in place, so the broken index is the sole reason the snapshot
  // is now refused.
  write_text(snap / "model.safetensors.index.json", "{not json");
  EXPECT_EQ(find_cached_snapshot("o/s"), std::nullopt) << "an unreadable index proves nothing";
}

// `refs/main` names a snapshot that has no folder, so the look-up turns to the folders that exist.
// `empty` is passed over although it was written last, as it holds no `config.json`.
TEST(Registry, SnapshotFallsBackToNewestModelFolder) {
  TempHome home;
  auto repo = home.root() / "hf" / "hub" / "models--o--r";
  write_text(repo / "refs" / "main", "missing");
  write_text(repo / "snapshots" / "old" / "config.json", "{}");
  write_text(repo / "snapshots" / "empty" / "readme", "");
  EXPECT_EQ(find_cached_snapshot("o/r"), repo / "snapshots" / "old");
  EXPECT_EQ(find_cached_snapshot("o/none"), std::nullopt);
}

}  // namespace
}  // namespace qel::inference
