// Model downloads against a hub served on 127.0.0.1: GGUF and MLX pulls,
// hostile shard indexes, an interrupted transfer, two pulls of one model at
// once, stale links, and the Flux tokenizer repair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "../../qel-base/tests/py_server.hpp"
#include "qel/base/http.hpp"
#include "qel/base/log.hpp"
#include "qel/base/rt.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/models/hub.hpp"
#include "qel/inference/models/models.hpp"
#include "qel/inference/models/system_files.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

namespace fs = std::filesystem;
using qel::testing::PyServer;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

ModelSchema local_model(const std::string& name, const std::string& repo, const std::string& file,
                        const std::string& tok) {
  ModelSchema m;
  m.id = "t/" + name;
  m.name = name;
  m.source = ModelSource{ModelSource::Local{repo, file, tok}};
  return m;
}
ModelSchema mlx_model(const std::string& name, const std::string& repo,
                      std::optional<std::string> weight = std::nullopt) {
  ModelSchema m;
  m.id = "t/" + name;
  m.name = name;
  m.source = ModelSource{ModelSource::Mlx{repo, std::move(weight)}};
  return m;
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_root_ = home_.root() / "hubfiles";
    repo("org/gguf", "w.gguf", std::string(300000, 'w'));
    repo("org/tok", "tokenizer.json", "{\"tok\":1}");
    repo("org/mlx", "config.json", "{}");
    repo("org/mlx", "tokenizer.json", "{\"t\":2}");
    repo("org/mlx", "model.safetensors.index.json",
         R"({"metadata":{},"weight_map":{"a":"m-1.safetensors","b":"m-2.safetensors","c":"m-1.safetensors","d":7}})");
    repo("org/mlx", "m-1.safetensors", "one");
    repo("org/mlx", "m-2.safetensors", "two");
    repo("org/notok", "config.json", "{}");
    repo("mlx-community/Flux-1.lite-8B-MLX-Q4", "config.json", "{}");
    repo("mlx-community/Flux-1.lite-8B-MLX-Q4", "tokenizer.json", "{}");
    repo("mlx-community/Flux-1.lite-8B-MLX-Q4", "model.safetensors", "flux");
    repo("Freepik/flux.1-lite-8B", "tokenizer_2/tokenizer.json", "{\"second\":true}");
    server_ = std::make_unique<PyServer>(qel::testing::source_dir() + "/qel-inference/tests/hub_server.py",
                                         std::vector<std::string>{hub_root_.string()});
    hub_.endpoint = server_->url();
    hub_.cache_root = home_.root() / "hf";
    hub_.progress = false;
  }
  void repo(const std::string& r, const std::string& f, const std::string& data) { write_text(hub_root_ / r / f, data); }
  std::string get(const std::string& path) {
    http::Request req;
    req.url = server_->url() + path;
    auto r = rt::block_on(http::Client::shared().fetch(req));
    return r && *r ? (*r)->body : std::string("?");
  }
  int count(const std::string& repo_id, const std::string& file) {
    return std::stoi(get("/_count?path=/" + repo_id + "/resolve/main/" + file));
  }
  std::expected<fs::path, InferenceError> pull(const UnifiedRegistry& reg, const std::string& id) {
    ModelFiles files(hub_);
    auto r = rt::block_on(files.ensure_model_files(reg, id));
    if (!r) return std::unexpected(InferenceError::inference_failed("runtime: " + r.error().message));
    return std::move(*r);
  }
  UnifiedRegistry reg(std::vector<ModelSchema> m) { return UnifiedRegistry::from_schemas(home_.models(), std::move(m)); }

  TempHome home_;
  fs::path hub_root_;
  std::unique_ptr<PyServer> server_;
  HubSettings hub_;
};

TEST_F(Downloads, GgufPullPlacesLinksAndRepeatsWithoutRequests) {
  auto r = reg({local_model("G", "org/gguf", "w.gguf", "org/tok")});
  auto capture = std::make_shared<log::CaptureSink>(log::Level::info);
  log::ScopedSink scoped(capture);
  auto folder = pull(r, "t/G");
  ASSERT_TRUE(folder.has_value()) << folder.error().to_string();
  EXPECT_EQ(*folder, home_.models() / "G");
  EXPECT_EQ(read_text(*folder / "model.gguf"), std::string(300000, 'w'));
  EXPECT_EQ(read_text(*folder / "tokenizer.json"), "{\"tok\":1}");
  EXPECT_TRUE(fs::is_symlink(*folder / "model.gguf"));
  EXPECT_EQ(capture->events_with_message("downloading model weights").size(), 1u);
  EXPECT_EQ(capture->events_with_message("downloading tokenizer").size(), 1u);
  // The hub cache has the standard layout the snapshot look-up reads.
  EXPECT_EQ(read_text(home_.root() / "hf" / "hub" / "models--org--gguf" / "refs" / "main"), "c0ffee");
  EXPECT_EQ(count("org/gguf", "w.gguf"), 1);
  ASSERT_TRUE(pull(r, "G").has_value());
  EXPECT_EQ(count("org/gguf", "w.gguf"), 1);
  EXPECT_EQ(count("org/tok", "tokenizer.json"), 1);
}

TEST_F(Downloads, GgufWithWeightsPresentFetchesOnlyTheTokenizer) {
  write_text(home_.models() / "G" / "model.gguf", "mine");
  auto r = reg({local_model("G", "org/gguf", "w.gguf", "org/tok")});
  ASSERT_TRUE(pull(r, "t/G").has_value());
  EXPECT_EQ(read_text(home_.models() / "G" / "model.gguf"), "mine");
  EXPECT_EQ(count("org/gguf", "w.gguf"), 0);
  EXPECT_EQ(count("org/tok", "tokenizer.json"), 1);
}

TEST_F(Downloads, NotLocalAndNotFound) {
  ModelSchema remote;
  remote.id = "r/x";
  remote.name = "X";
  remote.source = ModelSource{ModelSource::Ollama{"tag", "http://h"}};
  auto r = reg({remote});
  auto a = pull(r, "r/x");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().to_string(), "inference failed: model r/x is not local");
  EXPECT_FALSE(fs::exists(home_.models() / "X"));
  auto b = pull(r, "nope");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), "model not found: nope");
}

TEST_F(Downloads, MlxShardedDownloadPlacesConfigLast) {
  auto r = reg({mlx_model("M", "org/mlx")});
  auto folder = pull(r, "t/M");
  ASSERT_TRUE(folder.has_value()) << folder.error().to_string();
  EXPECT_EQ(read_text(*folder / "m-1.safetensors"), "one");
  EXPECT_EQ(read_text(*folder / "m-2.safetensors"), "two");
  EXPECT_EQ(count("org/mlx", "m-1.safetensors"), 1);
  EXPECT_TRUE(fs::exists(*folder / "config.json"));
  EXPECT_FALSE(fs::exists(*folder / "tokenizer_config.json"));  // optional, absent in the repository

  // A repository without tokenizer.json fails before the folder is marked complete.
  auto n = reg({mlx_model("N", "org/notok")});
  auto failed = pull(n, "t/N");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with("model download failed: tokenizer.json: 404")) << failed.error().to_string();
  EXPECT_FALSE(fs::exists(home_.models() / "N" / "config.json"));
  EXPECT_FALSE(fs::exists(home_.models() / "N")) << "a failed pull removes the folder it made";
}

TEST(ShardNames, ManyNamesKeepFirstOrderWithoutDuplicates) {
  // 200,000 entries over 100,000 names: a pairwise duplicate check would take
  // minutes. Its time is not checked: a bound on the clock would pass or fail
  // by the machine's speed (a sanitizer build on a loaded machine took 8 s).
  std::string index = R"({"weight_map":{)";
  for (int i = 0; i < 200000; ++i) {
    if (i) index += ",";
    index += "\"t" + std::to_string(i) + "\":\"s" + std::to_string(i % 100000) + ".safetensors\"";
  }
  index += "}}";
  auto names = shard_names(index);
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 100000u);
  std::set<std::string> distinct(names->begin(), names->end());
  EXPECT_EQ(distinct.size(), 100000u);
}

TEST_F(Downloads, HostileShardNamesAreRefused) {
  struct Case {
    std::string name;
    std::string shard_json;
  };
  int i = 0;
  for (const auto& c : std::vector<Case>{{"dot-dot", R"("../../escape.safetensors")"},
                                         {"absolute", R"("/tmp/qel-absolute.safetensors")"},
                                         {"empty", R"("")"},
                                         {"nul", R"("a\u0000b.safetensors")"},
                                         {"tab", R"("a\tb.safetensors")"},
                                         {"newline", R"("a\nb.safetensors")"},
                                         {"carriage return", R"("a\rb.safetensors")"},
                                         {"delete", R"("a\u007fb.safetensors")"},
                                         {"inner dot-dot", R"("sub/../../x.safetensors")"}}) {
    std::string repo_id = "bad/r" + std::to_string(i++);
    repo(repo_id, "config.json", "{}");
    repo(repo_id, "tokenizer.json", "{}");
    repo(repo_id, "model.safetensors.index.json", R"({"weight_map":{"x":)" + c.shard_json + "}}");
    auto r = reg({mlx_model("H" + std::to_string(i), repo_id)});
    auto got = pull(r, "t/H" + std::to_string(i));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().to_string().find("refused shard name"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(home_.models() / ("H" + std::to_string(i)) / "config.json")) << c.name;
  }
  EXPECT_FALSE(fs::exists(home_.root() / "escape.safetensors"));
  EXPECT_FALSE(fs::exists(home_.models() / "escape.safetensors"));
}

TEST_F(Downloads, InterruptedTransferLeavesNothingAndARetrySucceeds) {
  get("/_truncate?path=/org/gguf/resolve/main/w.gguf&on=1");
  auto r = reg({local_model("G", "org/gguf", "w.gguf", "org/tok")});
  auto failed = pull(r, "t/G");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with("model download failed: w.gguf: ")) << failed.error().to_string();
  EXPECT_FALSE(fs::exists(home_.models() / "G" / "model.gguf"));
  auto blobs = home_.root() / "hf" / "hub" / "models--org--gguf" / "blobs";
  if (fs::exists(blobs)) {
    EXPECT_TRUE(fs::is_empty(blobs));
  }
  get("/_truncate?path=/org/gguf/resolve/main/w.gguf&on=0");
  ASSERT_TRUE(pull(r, "t/G").has_value());
  EXPECT_EQ(read_text(home_.models() / "G" / "model.gguf").size(), 300000u);
}

TEST_F(Downloads, TwoConcurrentPullsOfOneModelFetchEachFileOnce) {
  // The hub holds the first GET of the weights until a second one arrives (or
  // 2 s pass): without the per-model lock both pulls would fetch it.
  get("/_pair?path=/org/gguf/resolve/main/w.gguf&on=1");
  auto r = reg({local_model("G", "org/gguf", "w.gguf", "org/tok")});
  qel::testing::Latch start(2);
  std::vector<std::expected<fs::path, InferenceError>> results(2, std::unexpected(InferenceError::io("unset")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      if (start.arrive_and_wait()) results[t] = pull(r, "t/G");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& res : results) ASSERT_TRUE(res.has_value()) << res.error().to_string();
  EXPECT_EQ(count("org/gguf", "w.gguf"), 1);
  EXPECT_EQ(read_text(home_.models() / "G" / "model.gguf").size(), 300000u);
}

TEST_F(Downloads, AStaleLinkIsReplacedNotWrittenThrough) {
  fs::create_directories(home_.models() / "G");
  fs::create_symlink(home_.root() / "gone" / "target", home_.models() / "G" / "model.gguf");
  auto r = reg({local_model("G", "org/gguf", "w.gguf", "org/tok")});
  ASSERT_TRUE(pull(r, "t/G").has_value());
  EXPECT_EQ(read_text(home_.models() / "G" / "model.gguf").size(), 300000u);
  EXPECT_FALSE(fs::exists(home_.root() / "gone"));
}

TEST_F(Downloads, FluxGetsItsSecondTokenizer) {
  auto r = reg({mlx_model("Flux-1.lite-8B-MLX-Q4", "mlx-community/Flux-1.lite-8B-MLX-Q4")});
  auto folder = pull(r, "Flux-1.lite-8B-MLX-Q4");
  ASSERT_TRUE(folder.has_value()) << folder.error().to_string();
  EXPECT_EQ(read_text(*folder / "tokenizer_2" / "tokenizer.json"), "{\"second\":true}");
  auto other = reg({mlx_model("Other", "org/mlx")});
  ASSERT_TRUE(pull(other, "Other").has_value());
  EXPECT_FALSE(fs::exists(home_.models() / "Other" / "tokenizer_2"));
}

TEST_F(Downloads, LocalTableByNameIgnoringCase) {
  LocalModelTable t = local_model_table(home_.models());
  t.models[3].hf_repo = "org/gguf";
  t.models[3].hf_filename = "w.gguf";
  t.models[3].tokenizer_repo = "org/tok";
  ModelFiles files(hub_);
  auto got = rt::block_on(files.download_local_model(t, "qwen3-4b"));
  ASSERT_TRUE(got && *got) << (got ? (*got).error().to_string() : got.error().message);
  EXPECT_EQ(**got, home_.models() / "Qwen3-4B");
  auto missing = rt::block_on(files.download_local_model(t, "nope"));
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->has_value());
  EXPECT_EQ(missing->error().to_string(), "model not found: nope");
}

// The folder of a model the engine loads: the registered model the text
// resolves to (id, exact name, then a name in another letter case), with its
// own files even where a table entry shares its name; a text the registry
// does not know, a table entry. Other sources and unknown names are not found.
TEST_F(Downloads, EngineLoadsTheResolvedModelsOwnFilesElseATableEntry) {
  LocalModelTable t = local_model_table(home_.models());
  t.models[3].hf_repo = "org/gguf";
  t.models[3].hf_filename = "w.gguf";
  t.models[3].tokenizer_repo = "org/tok";
  repo("org/other", "x.gguf", std::string(1000, 'o'));
  repo("org/other", "tokenizer.json", "{}");
  auto r = reg({local_model("G", "org/gguf", "w.gguf", "org/tok"), mlx_model("M", "org/mlx"),
                local_model("Qwen3-1.7B", "org/other", "x.gguf", "org/other")});
  ModelFiles files(hub_);
  auto folder = [&](const std::string& name) { return rt::block_on(files.local_model_folder(t, r, name)).value(); };
  const struct {
    const char* name;
    const char* folder;  // nullptr: model not found
    char weights;        // the byte the weights are made of
  } cases[] = {
      {"qwen3-4b", "Qwen3-4B", 'w'},   {"t/G", "G", 'w'},     {"g", "G", 'w'},        {"G", "G", 'w'},
      {"qwen3-1.7b", "Qwen3-1.7B", 'o'}, {"M", nullptr, 0},   {"t/M", nullptr, 0},    {"nope", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = folder(c.name);
    if (c.folder == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), std::string("model not found: ") + c.name);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, home_.models() / c.folder);
    EXPECT_EQ(read_text(*got / "model.gguf").substr(0, 1), std::string(1, c.weights));
  }
  // G and the table's Qwen3-4B link the one cached transfer; the registered
  // model named like the table's Qwen3-1.7B got its own repository's files.
  EXPECT_EQ(count("org/gguf", "w.gguf"), 1);
  EXPECT_EQ(count("org/other", "x.gguf"), 1);
  EXPECT_FALSE(fs::exists(home_.models() / "M"));
}

// Two models whose names differ only in case: each text reaches one model
// and that model's own folder, and a missing folder is filled from that
// model's own repository, never from the other's.
TEST_F(Downloads, NamesThatDifferInCaseKeepTheirOwnFiles) {
  repo("org/upper", "w.gguf", "UPPER");
  repo("org/lower", "w.gguf", "lower");
  auto r = reg({local_model("Tiny", "org/upper", "w.gguf", "org/tok"), local_model("tiny", "org/lower", "w.gguf", "org/tok")});
  // local_model gives the ids "t/Tiny" and "t/tiny".
  write_text(home_.models() / "tiny" / "model.gguf", "lower on disk");
  write_text(home_.models() / "tiny" / "tokenizer.json", "{}");
  LocalModelTable t = local_model_table(home_.models());
  ModelFiles files(hub_);
  auto folder = [&](const std::string& name) { return rt::block_on(files.local_model_folder(t, r, name)).value(); };
  for (const char* text : {"t/tiny", "tiny"}) {
    auto got = folder(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().to_string();
    EXPECT_EQ(*got, home_.models() / "tiny") << text;
  }
  EXPECT_EQ(count("org/upper", "w.gguf"), 0) << "the other model's repository was never asked";
  auto ambiguous = folder("TINY");
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().code, InferenceError::Code::InvalidRequest) << ambiguous.error().to_string();
  auto upper = folder("Tiny");
  ASSERT_TRUE(upper.has_value()) << upper.error().to_string();
  EXPECT_EQ(*upper, home_.models() / "Tiny");
  EXPECT_EQ(read_text(*upper / "model.gguf"), "UPPER");
  EXPECT_EQ(read_text(home_.models() / "tiny" / "model.gguf"), "lower on disk");
  EXPECT_EQ(count("org/lower", "w.gguf"), 0);
  // pull_model's road takes the same rule.
  auto pulled = pull(r, "tiny");
  ASSERT_TRUE(pulled.has_value()) << pulled.error().to_string();
  EXPECT_EQ(*pulled, home_.models() / "tiny");
}

// The download locks live in <models>/.locks, opened without following a
// link: a link put there (to a folder elsewhere) fails the download with an
// error saying so, and nothing is written where it points. A file in its
// place is refused the same way. A real folder works.
TEST_F(Downloads, TheLockFolderIsNeverALink) {
  auto r = reg({local_model("G", "org/gguf", "w.gguf", "org/tok")});
  const fs::path elsewhere = home_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path locks = home_.models() / ".locks";
  fs::create_directory_symlink(elsewhere, locks);
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "link" : "file");
    auto got = pull(r, "t/G");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().to_string().find("'" + locks.string() + "' is not a folder (a symbolic link or a file is in its "
                                           "place); the download locks are kept there and never follow a link: remove it"),
              std::string::npos)
        << got.error().to_string();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(home_.models() / "G"));
    fs::remove(locks);
    if (kind == 0) write_text(locks, "not a folder");
  }
  fs::remove(locks);
  ASSERT_TRUE(pull(r, "t/G").has_value());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(locks)));
  EXPECT_TRUE(fs::exists(locks / "G.lock"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A wait for a download lock with a limit (a registration moving a model's
// folder) takes a free lock without waiting; while a download holds it, it
// tells that it waits and ends with an error naming the lock and the time
// waited; once the download lets it go, it takes it.
TEST_F(Downloads, AWaitForADownloadLockWithALimit) {
  const fs::path models = home_.models();
  int waits = 0;
  auto free = wait_for_lock_in_lock_folder(models, "F", std::chrono::milliseconds(30), [&] { ++waits; });
  EXPECT_TRUE(free.has_value()) << free.error();
  EXPECT_EQ(waits, 0);
  auto pulling = wait_for_lock_in_lock_folder(models, "G");
  ASSERT_TRUE(pulling.has_value()) << pulling.error();
  auto late = wait_for_lock_in_lock_folder(models, "G", std::chrono::milliseconds(30), [&] { ++waits; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(waits, 1);
  const std::string lock = "'" + (models / ".locks" / "G.lock").string() + "': a download held the lock for the whole ";
  EXPECT_TRUE(late.error().starts_with(lock)) << late.error();
  EXPECT_TRUE(late.error().ends_with(" ms this call waited; try again once it ends")) << late.error();
  pulling = std::unexpected(std::string());
  // The limit only ends a hang.
  auto after = wait_for_lock_in_lock_folder(models, "G", std::chrono::seconds(60));
  EXPECT_TRUE(after.has_value()) << after.error();
}

// A model name of any length has a download lock whose file name fits the
// file system's 255 bytes. Names that leave room keep "<name>.lock" (what
// other processes of the same build take); longer ones get a name of their
// own, the same for every call, never shared by two names, never one a
// shorter name could have.
TEST_F(Downloads, EveryModelNameHasItsOwnDownloadLock) {
  const fs::path models = home_.models();
  EXPECT_EQ(download_lock_name("G"), "G.lock");
  const std::string n250(250, 'x');
  EXPECT_EQ(download_lock_name(n250), n250 + ".lock");
  const std::string prefix(240, 'p');
  std::string accents;
  for (int i = 0; i < 127; ++i) accents += "\xC3\xA9";  // "é", two bytes each
  const std::vector<std::string> long_names = {std::string(251, 'x'), std::string(255, 'x'),
                                               prefix + std::string(15, 'a'), prefix + std::string(15, 'b'),
                                               accents + "b", accents + "c"};
  std::set<std::string> seen;
  for (const auto& name : long_names) {
    SCOPED_TRACE(name.size());
    const std::string lock = download_lock_name(name);
    EXPECT_LE(lock.size(), 255u);
    EXPECT_TRUE(lock.starts_with(".")) << lock;  // no model name starts so
    EXPECT_TRUE(lock.ends_with(".lock")) << lock;
    EXPECT_FALSE(text::check_utf8(lock).has_value()) << lock;  // cut between characters
    EXPECT_EQ(download_lock_name(name), lock);
    EXPECT_TRUE(seen.insert(lock).second) << lock;
  }
  // Two names that share their first 240 bytes are held at once; the same
  // name again waits for its holder.
  const std::string& a = long_names[2];
  const std::string& b = long_names[3];
  auto held_a = wait_for_lock_in_lock_folder(models, a, std::chrono::milliseconds(30));
  ASSERT_TRUE(held_a.has_value()) << held_a.error();
  auto held_b = wait_for_lock_in_lock_folder(models, b, std::chrono::milliseconds(30));
  ASSERT_TRUE(held_b.has_value()) << held_b.error();
  auto again = wait_for_lock_in_lock_folder(models, a, std::chrono::milliseconds(30));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("'" + (models / ".locks" / download_lock_name(a)).string() +
                                        "': a download held the lock for the whole "))
      << again.error();
  EXPECT_TRUE(fs::exists(models / ".locks" / download_lock_name(b)));
}

// Whether a waiter shows on the lock file at `path` (a shared lock on its
// first byte, held while it waits).
bool shows_a_waiter(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock f {};
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  f.l_start = 0;
  f.l_len = 1;
  const bool shows = ::fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
  ::close(fd);
  return shows;
}

// A lock file removed while a waiter had it open (its holder saw no waiter
// yet) and made anew at the path by a third, who holds it: once the holder lets it go, the
// waiter does not take the removed file for the lock, which would let it run
// beside the third; it waits for the file at the path and has it once the
// third lets that go. Without and with a limit.
TEST_F(Downloads, ALockFileRemovedUnderAWaiterIsTakenAgainAtItsPath) {
  const fs::path models = home_.models();
  const fs::path path = models / ".locks" / "G.lock";
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited);
    auto holder = wait_for_lock_in_lock_folder(models, "G");
    ASSERT_TRUE(holder.has_value()) << holder.error();
    std::atomic<bool> done{false};
    std::optional<std::expected<FileLock, std::string>> waiter;
    std::thread t([&] {
      waiter = limited ? wait_for_lock_in_lock_folder(models, "G", std::chrono::seconds(60))
                       : wait_for_lock_in_lock_folder(models, "G");
      done = true;
    });
    while (!shows_a_waiter(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The removal and the new file at once: a file the third holds already
    // takes the path's place (the waiter never finds the path empty).
    auto third = wait_for_lock_in_lock_folder(models, "H");
    ASSERT_TRUE(third.has_value()) << third.error();
    ASSERT_EQ(::rename((models / ".locks" / "H.lock").c_str(), path.c_str()), 0);
    holder = std::unexpected(std::string());  // lets the removed file go
    // The waiter either took the removed file (and returns) or waits on the new one.
    while (!done && !shows_a_waiter(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(done) << "the waiter took a removed lock file while another held the file at the path";
    third = std::unexpected(std::string());
    t.join();
    ASSERT_TRUE(waiter && waiter->has_value()) << (waiter ? waiter->error() : "");
    auto beside = wait_for_lock_in_lock_folder(models, "G", std::chrono::milliseconds(0));
    EXPECT_FALSE(beside.has_value()) << "the waiter's lock is not on the file at the path";
    waiter.reset();
  }
}

// The holder of a name's lock removes its file unless another waits for it;
// the next taker makes it anew.
TEST_F(Downloads, ALockFileGoesWithItsHolderUnlessWaitedFor) {
  const fs::path models = home_.models();
  const fs::path path = models / ".locks" / "G.lock";
  auto holder = wait_for_lock_in_lock_folder(models, "G");
  ASSERT_TRUE(holder.has_value()) << holder.error();
  std::optional<std::expected<FileLock, std::string>> waiter;
  std::thread t([&] { waiter = wait_for_lock_in_lock_folder(models, "G"); });
  while (!shows_a_waiter(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  remove_download_lock_file(models, "G");
  EXPECT_TRUE(fs::exists(path));  // waited for: kept
  holder = std::unexpected(std::string());
  t.join();
  ASSERT_TRUE(waiter && waiter->has_value()) << (waiter ? waiter->error() : "");
  remove_download_lock_file(models, "G");
  EXPECT_FALSE(fs::exists(path));
  waiter.reset();
  auto again = wait_for_lock_in_lock_folder(models, "G", std::chrono::milliseconds(30));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(fs::exists(path));
}

TEST(HubFileHead, ReadsWhatTheDownloadUses) {
  const std::string url = "https://hub.example/o/m/resolve/main/w.gguf";
  struct Case {
    const char* name;
    long status;
    http::Headers headers;
    std::optional<HubFileHead> want;  // nullopt: refused with `error`
    const char* error;
  };
  const std::vector<Case> cases = {
      {"plain file", 200, {{"X-Repo-Commit", "c0ffee"}, {"ETag", "\"e1\""}, {"Content-Length", "7"}},
       HubFileHead{"c0ffee", "e1", 7, url}, ""},
      {"redirect to the content server, linked size and etag win", 302,
       {{"X-Repo-Commit", "c1"}, {"X-Linked-Etag", "W/\"abc\""}, {"ETag", "\"other\""}, {"X-Linked-Size", " 1000\t"},
        {"Content-Length", "0"}, {"Location", "/cdn/w?x=1"}},
       HubFileHead{"c1", "abc", 1000, "https://hub.example/cdn/w?x=1"}, ""},
      {"a redirect's own length is not the file's", 307, {{"Content-Length", "0"}, {"Location", "http://cdn.example/b"}},
       HubFileHead{"main", "", std::nullopt, "http://cdn.example/b"}, ""},
      {"largest size", 200, {{"Content-Length", "18446744073709551615"}},
       HubFileHead{"main", "", UINT64_MAX, url}, ""},
      {"unusable commits fall back to main", 200, {{"X-Repo-Commit", "../x"}}, HubFileHead{"main", "", std::nullopt, url}, ""},
      {"commit with a slash", 200, {{"X-Repo-Commit", "a/b"}}, HubFileHead{"main", "", std::nullopt, url}, ""},
      {"status", 404, {}, std::nullopt, "404 for https://hub.example/o/m/resolve/main/w.gguf"},
      {"negative size", 200, {{"Content-Length", "-1"}}, std::nullopt,
       "bad Content-Length \"-1\" for https://hub.example/o/m/resolve/main/w.gguf"},
      {"size with words", 302, {{"X-Linked-Size", "12 bytes"}, {"Location", "/b"}}, std::nullopt,
       "bad X-Linked-Size \"12 bytes\" for https://hub.example/o/m/resolve/main/w.gguf"},
      {"size beyond 64 bits", 200, {{"Content-Length", "18446744073709551616"}}, std::nullopt,
       "bad Content-Length \"18446744073709551616\" for https://hub.example/o/m/resolve/main/w.gguf"},
      {"empty size", 200, {{"Content-Length", ""}}, std::nullopt,
       "bad Content-Length \"\" for https://hub.example/o/m/resolve/main/w.gguf"},
      {"redirect without a location", 302, {}, std::nullopt,
       "302 without a location for https://hub.example/o/m/resolve/main/w.gguf"},
      {"redirect to a local file", 302, {{"Location", "file:///etc/passwd"}}, std::nullopt,
       "302 with a bad location \"file:///etc/passwd\" for https://hub.example/o/m/resolve/main/w.gguf"},
      {"redirect to another protocol", 301, {{"Location", "gopher://127.0.0.1:6379/_x"}}, std::nullopt,
       "301 with a bad location \"gopher://127.0.0.1:6379/_x\" for https://hub.example/o/m/resolve/main/w.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_hub_file_head(c.status, c.headers, url);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->commit, c.want->commit);
      EXPECT_EQ(got->etag, c.want->etag);
      EXPECT_EQ(got->size, c.want->size);
      EXPECT_EQ(got->download_url, c.want->download_url);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(HubFileHead, BlobNamesAreOneHarmlessFileName) {
  EXPECT_EQ(hub_blob_name(HubFileHead{"c1", "abc123", 7, ""}, "w.gguf"), "abc123");
  EXPECT_EQ(hub_blob_name(HubFileHead{"c1", "", 7, ""}, "sub/w.gguf"), "c1-sub%2Fw%2Egguf");
  EXPECT_EQ(hub_blob_name(HubFileHead{"c1", "..", 7, ""}, "w"), "%2E%2E");
  EXPECT_EQ(hub_blob_name(HubFileHead{"c1", "../../x", 7, ""}, "w"), "%2E%2E%2F%2E%2E%2Fx");
}

// The hub's limits follow the rule of every numeric setting: digits only (a
// blank or a sign leaves the default), and a time past a hundred years is a
// hundred years, never a negative time that ends every pull at once.
TEST(HubSettingsFromEnv, NumbersByTheOneRule) {
  const auto hundred_years = std::chrono::milliseconds(100ll * 365 * 24 * 3600 * 1000);
  struct Case {
    const char* value;
    std::optional<std::chrono::milliseconds> want;  // nullopt: the default
  } cases[] = {
      {"2500", std::chrono::milliseconds(2500)},
      {"18446744073709551615", hundred_years},
      {"9223372036854775807", hundred_years},
      {" -1", std::nullopt},
      {"-1", std::nullopt},
      {"0", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv connect("QEL_HTTP_CONNECT_TIMEOUT_MS", c.value);
    testing::ScopedEnv head("QEL_HTTP_HEAD_TIMEOUT_MS", c.value);
    testing::ScopedEnv bytes("QEL_HUB_LOW_SPEED_BYTES", c.value);
    testing::ScopedEnv seconds("QEL_HUB_LOW_SPEED_SECONDS", c.value);
    const HubSettings s = HubSettings::from_env();
    EXPECT_EQ(s.connect_timeout, c.want.value_or(std::chrono::milliseconds(10'000))) << c.value;
    EXPECT_EQ(s.head_timeout, c.want.value_or(std::chrono::milliseconds(150'000))) << c.value;
    EXPECT_GT(s.low_speed_bytes, 0) << c.value;
    EXPECT_GT(s.low_speed_time.count(), 0) << c.value;
    if (!c.want) {
      EXPECT_EQ(s.low_speed_bytes, 1024) << c.value;
      EXPECT_EQ(s.low_speed_time, std::chrono::seconds(60)) << c.value;
    }
  }
}

}  // namespace
}  // namespace qel::inference
