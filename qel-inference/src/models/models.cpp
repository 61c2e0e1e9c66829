// Model files on disk: the local model table, downloads through the hub
// cache and their placement in the models folder (models.hpp).
#include "qel/inference/models/models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/json.hpp"
#include "qel/base/log.hpp"
#include "qel/base/random.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/models/catalog.hpp"
#include "qel/inference/models/system_files.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistry = "qel_inference::registry";
constexpr const char* kModels = "qel_inference::models";
constexpr const char* kFluxRepo = "mlx-community/Flux-1.lite-8B-MLX-Q4";
constexpr const char* kFluxName = "Flux-1.lite-8B-MLX-Q4";
constexpr const char* kFluxBaseRepo = "Freepik/flux.1-lite-8B";

using Result = std::expected<void, InferenceError>;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Present: metadata readable with links followed; a dangling link is absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec)) && !ec;
}

// The models folder and what it holds are the system's own: private.
std::expected<void, InferenceError> make_dirs(const fs::path& p) {
  if (auto made = create_private_folders(p); !made) return std::unexpected(InferenceError::io(made.error()));
  return {};
}

// Copies src to dest through a temporary file in dest's folder, checks the
// length and renames it into place; never opens dest itself, so it cannot
// write through a link at dest onto the source.
std::expected<void, std::string> copy_into_place(const fs::path& src, const fs::path& dest) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno_text(errno));
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return std::unexpected(errno_text(e));
  }
  fs::path tmp = dest.string() + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(thread_rng().next_u64());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return std::unexpected(errno_text(e));
  }
  std::string err;
  uint64_t copied = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno_text(errno);
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno_text(errno);
        break;
      }
      off += w;
    }
    if (!err.empty()) break;
    copied += static_cast<uint64_t>(n);
  }
  ::close(in);
  if (err.empty() && copied != static_cast<uint64_t>(st.st_size)) {
    err = "copied " + std::to_string(copied) + " of " + std::to_string(st.st_size) + " bytes";
  }
  if (err.empty() && ::fsync(out) != 0) err = errno_text(errno);
  if (::close(out) != 0 && err.empty()) err = errno_text(errno);
  if (err.empty() && ::rename(tmp.c_str(), dest.c_str()) != 0) err = errno_text(errno);
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

// Removes the model's folder when this pull made it and did not finish, so a
// failed download leaves no empty or partial folder behind. Only used while
// the model's lock is held, so nobody else is filling the folder.
struct CreatedFolder {
  fs::path folder;
  bool created = false;
  bool finished = false;
  explicit CreatedFolder(fs::path f) : folder(std::move(f)) {
    std::error_code ec;
    created = !fs::exists(fs::symlink_status(folder, ec));
  }
  ~CreatedFolder() {
    if (!created || finished) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) QEL_WARN(kModels, "could not remove the folder of a failed download", {"path", folder.string()},
                     {"error", ec.message()});
  }
};

rt::awaitable<std::expected<FileLock, InferenceError>> lock_model(const fs::path& models_dir, const std::string& name) {
  if (auto d = make_dirs(models_dir); !d) co_return std::unexpected(d.error());
  auto acquire = rt::run_blocking([models_dir, name] { return wait_for_lock_in_lock_folder(models_dir, name); });
  auto got = co_await std::move(acquire);
  if (!got) co_return std::unexpected(InferenceError::io(got.error().message));
  if (!*got) co_return std::unexpected(InferenceError::io(got->error()));
  co_return std::move(**got);
}

// Whether a model of the user's list, or a built-in one no entry of it
// replaces, has the name `name`.
bool named_by_any(const std::vector<ModelSchema>& list, std::string_view name) {
  for (const auto& m : list) {
    if (m.name == name) return true;
  }
  for (const auto& b : builtin_catalog()) {
    if (b.name != name) continue;
    if (std::none_of(list.begin(), list.end(), [&](const ModelSchema& m) { return m.id == b.id; })) return true;
  }
  return false;
}

}  // namespace

std::expected<void, InferenceError> still_named(const UnifiedRegistry& registry, const ModelSchema& schema,
                                                bool lock_held) {
  const fs::path& path = registry.models_json_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  auto text = read_whole_file(path);
  if (!text) return {};
  auto list = json::from_str<std::vector<ModelSchema>>(*text);
  if (!list) return {};
  for (const auto& m : *list) {
    if (m.id != schema.id || m.name == schema.name) continue;
    if (lock_held && !named_by_any(*list, schema.name)) remove_download_lock_file(registry.models_dir(), schema.name);
    return std::unexpected(InferenceError::invalid_request(
        "the model " + json::quote(schema.id) + " was registered again under the name " + json::quote(m.name) +
        " after this runtime read " + path.string() + ", and its files are kept under that name now; use a "
        "runtime created since"));
  }
  return {};
}

const LocalModelSpec* LocalModelTable::find(std::string_view name) const noexcept {
  for (const auto& m : models) {
    if (equals_ascii_nocase(m.name, name)) return &m;
  }
  return nullptr;
}

LocalModelTable local_model_table(fs::path models_dir) {
  LocalModelTable t;
  t.models_dir = std::move(models_dir);
  t.models = {
      {"Qwen3-Embedding-0.6B", "Qwen/Qwen3-Embedding-0.6B-GGUF", "Qwen3-Embedding-0.6B-Q8_0.gguf",
       "Qwen/Qwen3-Embedding-0.6B", "0.6B", 639, ModelRole::Embedding},
      {"Qwen3-0.6B", "Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", "Qwen/Qwen3-0.6B", "0.6B", 650, ModelRole::Small},
      {"Qwen3-1.7B", "Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", "Qwen/Qwen3-1.7B", "1.7B", 1800, ModelRole::Medium},
      {"Qwen3-4B", "Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", "Qwen/Qwen3-4B", "4B", 2500, ModelRole::Medium},
      {"Qwen3-8B", "Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B", "8B", 4900, ModelRole::Large},
      {"Qwen3-30B-A3B", "Qwen/Qwen3-30B-A3B-GGUF", "Qwen3-30B-A3B-Q4_K_M.gguf", "Qwen/Qwen3-30B-A3B",
       "30B (3B active)", 17000, ModelRole::Expert},
      {"Qwen3-Reranker-0.6B", "Qwen/Qwen3-Reranker-0.6B-GGUF", "Qwen3-Reranker-0.6B-Q8_0.gguf",
       "Qwen/Qwen3-Reranker-0.6B", "0.6B", 639, ModelRole::Reranker},
  };
  return t;
}

std::expected<std::vector<std::string>, InferenceError> shard_names(std::string_view index_text) {
  auto doc = json::parse(index_text);
  if (!doc) return std::unexpected(InferenceError::inference_failed("parse index: " + doc.error().to_string()));
  std::vector<std::string> out;
  const auto* map = (*doc)["weight_map"].get_object();
  if (!map) return out;
  std::unordered_set<std::string_view> seen;  // views into the parsed index, alive until return
  for (const auto& [tensor, file] : *map) {
    const auto* name = file.get_string();
    if (!name) continue;
    if (!is_safe_relative_path(*name)) {
      return std::unexpected(InferenceError::inference_failed("refused shard name " + json::quote(*name) + " in index"));
    }
    if (seen.insert(*name).second) out.push_back(*name);
  }
  return out;
}

rt::awaitable<Result> ModelFiles::fetch_repo_file(std::string repo, std::string file, fs::path dest) {
  HubClient hub(hub_);
  auto got = co_await hub.get_file(repo, file);
  if (!got) co_return std::unexpected(InferenceError::download_failed(file + ": " + got.error()));
  if (present(dest)) co_return Result{};
  // A link whose target is gone is replaced, never written through.
  if (is_link(dest)) ::unlink(dest.c_str());
  std::error_code ec;
  fs::create_symlink(*got, dest, ec);
  if (!ec) co_return Result{};
  if (present(dest)) co_return Result{};  // someone else placed it meanwhile
  if (auto c = copy_into_place(*got, dest); !c) {
    co_return std::unexpected(InferenceError::download_failed("copy to " + dest.string() + ": " + c.error()));
  }
  co_return Result{};
}

rt::awaitable<Result> ModelFiles::fix_flux_tokenizer(std::string name, std::string repo, fs::path folder) {
  if (repo != kFluxRepo && name != kFluxName) co_return Result{};
  fs::path target = folder / "tokenizer_2" / "tokenizer.json";
  if (present(target)) co_return Result{};
  if (auto d = make_dirs(target.parent_path()); !d) co_return std::unexpected(d.error());
  QEL_INFO(kRegistry, "downloading missing Flux tokenizer_2/tokenizer.json from base model", {"path", target.string()});
  co_return co_await fetch_repo_file(kFluxBaseRepo, "tokenizer_2/tokenizer.json", target);
}

rt::awaitable<Result> ModelFiles::fetch_gguf(const char* target, const std::string& name, const std::string& repo,
                                             const std::string& file, const std::string& tokenizer_repo,
                                             const fs::path& folder) {
  const fs::path weights = folder / "model.gguf";
  const fs::path tokenizer = folder / "tokenizer.json";
  if (!present(weights)) {
    QEL_INFO(target, "downloading model weights", {"model", name}, {"repo", repo});
    auto r = co_await fetch_repo_file(repo, file, weights);
    if (!r) co_return r;
  }
  if (!present(tokenizer)) {
    QEL_INFO(target, "downloading tokenizer", {"model", name}, {"repo", tokenizer_repo});
    auto r = co_await fetch_repo_file(tokenizer_repo, "tokenizer.json", tokenizer);
    if (!r) co_return r;
  }
  co_return Result{};
}

rt::awaitable<Result> ModelFiles::fetch_mlx_weights(const ModelSource::Mlx& src, const fs::path& folder) {
  if (src.hf_weight_file) {
    if (!is_safe_relative_path(*src.hf_weight_file)) {
      co_return std::unexpected(InferenceError::inference_failed("refused weight file name " + json::quote(*src.hf_weight_file)));
    }
    fs::path dest = folder / *src.hf_weight_file;
    if (present(dest)) co_return Result{};
    if (auto d = make_dirs(dest.parent_path()); !d) co_return std::unexpected(d.error());
    co_return co_await fetch_repo_file(src.hf_repo, *src.hf_weight_file, dest);
  }
  if (present(folder / "model.safetensors")) co_return Result{};
  if (auto single = co_await fetch_repo_file(src.hf_repo, "model.safetensors", folder / "model.safetensors")) {
    co_return Result{};
  }
  const fs::path index = folder / "model.safetensors.index.json";
  if (auto r = co_await fetch_repo_file(src.hf_repo, "model.safetensors.index.json", index); !r) co_return r;
  auto text = read_whole_file(index);
  if (!text) co_return std::unexpected(InferenceError::io(text.error()));
  auto shards = shard_names(*text);
  if (!shards) co_return std::unexpected(shards.error());
  for (const auto& shard : *shards) {
    fs::path dest = folder / shard;
    if (present(dest)) continue;
    if (auto d = make_dirs(dest.parent_path()); !d) co_return std::unexpected(d.error());
    QEL_INFO(kRegistry, "downloading weight shard", {"file", shard});
    if (auto r = co_await fetch_repo_file(src.hf_repo, shard, dest); !r) co_return r;
  }
  co_return Result{};
}

rt::awaitable<std::expected<fs::path, InferenceError>> ModelFiles::ensure_model_files(const UnifiedRegistry& registry,
                                                                                     std::string id_or_name) {
  auto found = registry.resolve(id_or_name);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (const ModelSchema* other = registry.sharing_folder_with(**found)) {
    co_return std::unexpected(UnifiedRegistry::folder_shared_error(**found, *other));
  }
  const ModelSchema schema = **found;  // a copy: the registry is not held across waits
  const auto kind = schema.source.kind();
  if (kind != ModelSource::Kind::Local && kind != ModelSource::Kind::Mlx) {
    co_return std::unexpected(InferenceError::inference_failed("model " + id_or_name + " is not local"));
  }
  if (!is_model_folder_name(schema.name)) {
    co_return std::unexpected(InferenceError::inference_failed("model name " + json::quote(schema.name) +
                                                               " cannot name a folder"));
  }
  const fs::path folder = registry.models_dir() / schema.name;

  if (kind == ModelSource::Kind::Local) {
    const auto& src = std::get<ModelSource::Local>(schema.source.value);
    if (present(folder / "model.gguf") && present(folder / "tokenizer.json")) {
      // Files of that name, without the lock: still this model's only while
      // the list still gives it the name (another model may own it by now).
      if (auto named = still_named(registry, schema); !named) co_return std::unexpected(named.error());
      co_return folder;
    }
    auto lock = co_await lock_model(registry.models_dir(), schema.name);
    if (!lock) co_return std::unexpected(lock.error());
    if (auto named = still_named(registry, schema, true); !named) co_return std::unexpected(named.error());
    CreatedFolder made(folder);
    if (auto d = make_dirs(folder); !d) co_return std::unexpected(d.error());
    auto r = co_await fetch_gguf(kRegistry, schema.name, src.hf_repo, src.hf_filename, src.tokenizer_repo, folder);
    if (!r) co_return std::unexpected(r.error());
    made.finished = true;
    co_return folder;
  }

  const auto& src = std::get<ModelSource::Mlx>(schema.source.value);
  const fs::path config = folder / "config.json";
  auto managed = [&]() -> rt::awaitable<std::expected<fs::path, InferenceError>> {
    auto f = co_await fix_flux_tokenizer(schema.name, src.hf_repo, folder);
    if (!f) co_return std::unexpected(f.error());
    QEL_INFO(kRegistry, "using managed local MLX model", {"model", schema.name}, {"path", folder.string()});
    co_return folder;
  };
  if (present(config)) {
    if (auto named = still_named(registry, schema); !named) co_return std::unexpected(named.error());
    co_return co_await managed();
  }
  if (auto snap = find_cached_snapshot(src.hf_repo)) {
    auto f = co_await fix_flux_tokenizer(schema.name, src.hf_repo, *snap);
    if (!f) co_return std::unexpected(f.error());
    QEL_INFO(kRegistry, "using cached MLX snapshot", {"model", schema.name}, {"path", snap->string()});
    co_return *snap;
  }
  auto lock = co_await lock_model(registry.models_dir(), schema.name);
  if (!lock) co_return std::unexpected(lock.error());
  if (auto named = still_named(registry, schema, true); !named) co_return std::unexpected(named.error());
  if (present(config)) co_return co_await managed();  // finished by another holder of the lock
  CreatedFolder made(folder);
  if (auto d = make_dirs(folder); !d) co_return std::unexpected(d.error());
  QEL_INFO(kRegistry, "downloading MLX model", {"model", schema.name}, {"repo", src.hf_repo});
  if (!present(folder / "tokenizer.json")) {
    if (auto r = co_await fetch_repo_file(src.hf_repo, "tokenizer.json", folder / "tokenizer.json"); !r) {
      co_return std::unexpected(r.error());
    }
  }
  if (!present(folder / "tokenizer_config.json")) {
    auto ignored = co_await fetch_repo_file(src.hf_repo, "tokenizer_config.json", folder / "tokenizer_config.json");
    (void)ignored;  // optional file
  }
  if (auto r = co_await fetch_mlx_weights(src, folder); !r) co_return std::unexpected(r.error());
  if (auto r = co_await fix_flux_tokenizer(schema.name, src.hf_repo, folder); !r) co_return std::unexpected(r.error());
  // config.json marks the folder complete, so it is placed last.
  if (auto r = co_await fetch_repo_file(src.hf_repo, "config.json", config); !r) co_return std::unexpected(r.error());
  made.finished = true;
  co_return folder;
}

rt::awaitable<std::expected<fs::path, InferenceError>> ModelFiles::download_local_model(const LocalModelTable& table,
                                                                                       std::string name) {
  const LocalModelSpec* entry = table.find(name);
  if (!entry) co_return std::unexpected(InferenceError::model_not_found(name));
  const fs::path folder = table.models_dir / entry->name;
  if (present(folder / "model.gguf") && present(folder / "tokenizer.json")) co_return folder;
  auto lock = co_await lock_model(table.models_dir, entry->name);
  if (!lock) co_return std::unexpected(lock.error());
  CreatedFolder made(folder);
  if (auto d = make_dirs(folder); !d) co_return std::unexpected(d.error());
  auto r = co_await fetch_gguf(kModels, entry->name, entry->hf_repo, entry->hf_filename, entry->tokenizer_repo, folder);
  if (!r) co_return std::unexpected(r.error());
  made.finished = true;
  co_return folder;
}

rt::awaitable<std::expected<fs::path, InferenceError>> ModelFiles::local_model_folder(const LocalModelTable& table,
                                                                                     const UnifiedRegistry& registry,
                                                                                     std::string name) {
  auto schema = registry.resolve(name);
  if (!schema && schema.error().code == InferenceError::Code::ModelNotFound) {
    // Not registered (its catalogue entry replaced under its id): the table's own entry.
    co_return co_await download_local_model(table, std::move(name));
  }
  if (!schema) co_return std::unexpected(std::move(schema).error());
  if ((*schema)->source.kind() != ModelSource::Kind::Local) co_return std::unexpected(InferenceError::model_not_found(name));
  // That model's own files, by its id: its name may be shared with other models.
  co_return co_await ensure_model_files(registry, (*schema)->id);
}

}  // namespace qel::inference
