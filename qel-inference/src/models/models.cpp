// Model files on disk: the local model table, downloads through the hub
// cache and their placement in the models folder (models.hpp).
#include "qel/inference/models/models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "qel/base/file_replace.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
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
  CreatedFolder(fs::path f, bool made) : folder(std::move(f)), created(made) {}
  ~CreatedFolder() {
    if (!created || finished) return;
    if (auto gone = discard_folder(folder.parent_path(), folder); !gone) {
      QEL_WARN(kModels, "could not remove the folder of a failed download", {"path", folder.string()},
               {"error", gone.error()});
    }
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

// The record of whose files a model folder holds (kFolderOwnerFile).
struct FolderOwner {
  std::string id;
  ModelSource source;
  // The folder name the record was written for: a pull's own folder, or the
  // new name of a registration's move. A copy the user made elsewhere (a
  // backup of the folder) keeps the name of the folder it was copied from.
  std::optional<std::string> placed_as{};
  // The name a registration moves the folder from: while models.json still
  // gives the model that name, the move never reached the list (a kill), and
  // the folder is its leftover. A folder whose model the list names otherwise
  // (or not at all) since, by an edit of the user's, is the user's to keep.
  std::optional<std::string> moved_from{};
  static auto json_fields() {
    return json::record<FolderOwner>("FolderOwner", json::field("id", &FolderOwner::id),
                                     json::field("source", &FolderOwner::source),
                                     json::field("placed_as", &FolderOwner::placed_as),
                                     json::field("moved_from", &FolderOwner::moved_from));
  }
};

// A record is a few hundred bytes: a larger file is not one of ours.
constexpr uint64_t kLongestFolderRecord = 64 * 1024;

// Prefix of the hidden names a folder is renamed to before it is deleted.
constexpr std::string_view kDiscardedPrefix = ".discarded-";

struct Ownership {
  FolderOwnership kind = FolderOwnership::Absent;
  std::optional<FolderOwner> owner;  // the record, when it reads
};

Ownership read_ownership(const fs::path& folder) {
  std::error_code ec;
  // A link the user put in a model's place (the files on another disk) is
  // that folder: judged by what it holds.
  if (!fs::is_directory(fs::status(folder, ec)) || ec) return {};
  const fs::path record = folder / kFolderOwnerFile;
  if (!fs::exists(fs::symlink_status(record, ec))) {
    return {ec && ec != std::errc::no_such_file_or_directory ? FolderOwnership::Other : FolderOwnership::Unmarked, {}};
  }
  const auto size = fs::file_size(record, ec);
  if (ec || size > kLongestFolderRecord) return {FolderOwnership::Other, {}};
  auto text = read_whole_file(record);
  if (!text) return {FolderOwnership::Other, {}};
  auto owner = json::from_str<FolderOwner>(*text);
  if (!owner) return {FolderOwnership::Other, {}};
  return {FolderOwnership::Other, std::move(*owner)};
}

// The files follow the model's id: one registered again with another source
// keeps them, as it keeps its name's folder (the source is recorded to tell
// where they came from).
bool owned_by(const FolderOwner& owner, const ModelSchema& schema) { return owner.id == schema.id; }

// The user's model list now: empty when there is none, nothing when it cannot be read.
std::optional<std::vector<ModelSchema>> current_list(const fs::path& models_json) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(models_json, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    return std::vector<ModelSchema>{};
  }
  auto text = read_whole_file(models_json);
  if (!text) return std::nullopt;
  auto list = json::from_str<std::vector<ModelSchema>>(*text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// The models that have the name `name` now: the user's, and the built-in
// ones that no entry of the user's replaces.
std::vector<ModelSchema> models_named(const std::vector<ModelSchema>& list, std::string_view name) {
  std::vector<ModelSchema> out;
  for (const auto& m : list) {
    if (m.name == name) out.push_back(m);
  }
  for (auto& b : builtin_catalog()) {
    if (b.name != name) continue;
    if (std::none_of(list.begin(), list.end(), [&](const ModelSchema& m) { return m.id == b.id; })) {
      out.push_back(std::move(b));
    }
  }
  return out;
}

// The ids of the models of each name now, and the name of each model id (as
// models_named gives them), built once for a look at every folder: one pass
// stays linear in the folders.
struct Names {
  std::unordered_map<std::string, std::vector<std::string>> ids;
  std::unordered_map<std::string, std::string> of_id;
};
Names names_now(const std::vector<ModelSchema>& list) {
  Names out;
  for (const auto& m : list) {
    out.ids[m.name].push_back(m.id);
    out.of_id.emplace(m.id, m.name);
  }
  for (auto& b : builtin_catalog()) {
    if (out.of_id.contains(b.id)) continue;
    out.ids[b.name].push_back(b.id);
    out.of_id.emplace(b.id, std::move(b.name));
  }
  return out;
}

// Whether the folder `name` is one a kill left behind, as the list says now:
// a registration's move that never reached models.json (the record was
// written for this very folder, moved from the name the list still gives
// its model), or a folder unmarked under a model's name that holds nothing
// but a record's temporaries (a pull killed before it marked it). A folder
// whose record cannot be read, was written for another folder (a copy the
// user made), or names a model the list gives no name or another name than
// the one it moved from (the list edited by other means, restored or
// removed), or that holds files of the user's, is left alone: nothing says
// a kill left it.
bool left_behind(const fs::path& folder, const Names& now, const std::string& name) {
  auto o = read_ownership(folder);
  const auto named = now.ids.find(name);
  const bool has_model = named != now.ids.end() && !named->second.empty();
  switch (o.kind) {
    case FolderOwnership::Absent:
    case FolderOwnership::Own:
      return false;
    case FolderOwnership::Unmarked:
      // Empty under a model's name: a pull killed before it marked it. An
      // empty folder of no model's name is nothing of ours.
      return has_model && holds_only_record_files(folder);
    case FolderOwnership::Other:
      break;
  }
  if (!o.owner || o.owner->placed_as != name || !o.owner->moved_from || *o.owner->moved_from == name) return false;
  const auto was = now.of_id.find(o.owner->id);
  return was != now.of_id.end() && was->second == *o.owner->moved_from;
}

// Under the model's download lock: its folder, ready for its files. A folder
// of its own is kept; an unmarked one holding nothing is marked; an unmarked
// one with files (made before folders said whose they are) is taken once,
// only while the user's list gives the model this name; one whose record
// names another model is discarded, unless that is the model
// the list gives this name now (this runtime read an older list). Whether
// the call made the folder (and may remove it again when it fails).
std::expected<bool, InferenceError> take_folder(const UnifiedRegistry& registry, const ModelSchema& schema,
                                                const fs::path& folder) {
  auto mark = [&]() -> std::expected<void, InferenceError> {
    if (auto m = mark_folder(folder, schema); !m) return std::unexpected(InferenceError::io(m.error()));
    return {};
  };
  auto o = read_ownership(folder);
  if (o.kind == FolderOwnership::Other && o.owner && owned_by(*o.owner, schema)) return false;
  if (o.kind == FolderOwnership::Unmarked) {
    if (holds_no_model_files(folder)) {
      // Made by a pull killed before it marked it when it holds nothing at
      // all; one reached through the user's link, or holding the user's own
      // hidden files, is the user's: a failed download leaves it in place.
      std::error_code ec;
      const bool ours = !fs::is_symlink(fs::symlink_status(folder, ec)) && holds_only_record_files(folder);
      if (auto m = mark(); !m) return std::unexpected(m.error());
      return ours;
    }
    // Listed under this name: by the user's list, or (a model the list does
    // not hold, as this runtime was given it) while no model of the list has the name.
    auto list = current_list(registry.models_json_path());
    const auto named = list ? models_named(*list, schema.name) : std::vector<ModelSchema>{};
    const bool listed =
        std::any_of(named.begin(), named.end(), [&](const ModelSchema& m) { return m.id == schema.id; }) ||
        (list && named.empty() &&
         std::none_of(list->begin(), list->end(), [&](const ModelSchema& m) { return m.id == schema.id; }));
    if (!listed) {
      return std::unexpected(InferenceError::inference_failed(
          "the folder " + folder.string() + " holds files that are not known to be the model " +
          json::quote(schema.id) + "'s (no record of their model, and " + registry.models_json_path().string() +
          " does not give the model that name); move or remove the folder"));
    }
    if (auto m = mark(); !m) {
      // A folder the user made read-only keeps serving as it did before
      // folders said whose they are; it is taken again at the next pull.
      QEL_WARN(kRegistry, "could not record the model in a folder made before folders recorded their model",
               {"model", schema.id}, {"path", folder.string()}, {"error", m.error().text});
      return false;
    }
    QEL_WARN(kRegistry, "took a model folder made before folders recorded their model as the model's own",
             {"model", schema.id}, {"path", folder.string()});
    return false;
  }
  if (o.kind == FolderOwnership::Other) {
    if (o.owner) {
      auto list = current_list(registry.models_json_path());
      const auto named = list ? models_named(*list, schema.name) : std::vector<ModelSchema>{};
      if (std::any_of(named.begin(), named.end(), [&](const ModelSchema& m) { return owned_by(*o.owner, m); })) {
        return std::unexpected(InferenceError::invalid_request(
            "the folder " + folder.string() + " holds the files of the model " + json::quote(o.owner->id) +
            " as " + registry.models_json_path().string() + " gives it now, which this runtime read before; use a "
            "runtime created since"));
      }
    }
    if (auto gone = discard_folder(registry.models_dir(), folder); !gone) {
      return std::unexpected(InferenceError::io(gone.error()));
    }
    QEL_INFO(kRegistry, "removed a folder of the model's name holding files of another model",
             {"model", schema.id}, {"path", folder.string()}, {"owner", o.owner ? o.owner->id : std::string("unknown")});
  }
  if (auto d = make_dirs(folder); !d) return std::unexpected(d.error());
  if (auto m = mark(); !m) return std::unexpected(m.error());
  return true;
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

FolderOwnership folder_ownership(const fs::path& folder, const ModelSchema& schema) {
  auto o = read_ownership(folder);
  if (o.kind == FolderOwnership::Other && o.owner && owned_by(*o.owner, schema)) return FolderOwnership::Own;
  return o.kind;
}

std::expected<void, std::string> mark_folder(const fs::path& folder, const ModelSchema& schema,
                                             std::optional<std::string> placed_as) {
  const FolderOwner owner{schema.id, schema.source,
                          placed_as ? std::move(placed_as) : std::optional(folder.filename().string())};
  const ReplaceOptions durable{.sync = true, .new_file_mode = 0600};
  const fs::path record = folder / kFolderOwnerFile;
  if (auto w = replace_file_content(record.string(), json::to_string(owner), durable); !w) {
    return std::unexpected(w.error().message());
  }
  return {};
}

bool left_by_interrupted_move(const fs::path& folder, const std::vector<ModelSchema>& list) {
  return left_behind(folder, names_now(list), folder.filename().string());
}

std::expected<void, std::string> mark_folder_placed(const fs::path& folder, const std::string& placed_as) {
  auto o = read_ownership(folder);
  if (!o.owner) return {};  // no record to name the move in (an unmarked folder is marked first)
  o.owner->moved_from = folder.filename().string();
  o.owner->placed_as = placed_as;
  const ReplaceOptions durable{.sync = true, .new_file_mode = 0600};
  if (auto w = replace_file_content((folder / kFolderOwnerFile).string(), json::to_string(*o.owner), durable); !w) {
    return std::unexpected(w.error().message());
  }
  return {};
}

bool holds_only_record_files(const fs::path& folder) {
  std::error_code ec;
  const std::string record = kFolderOwnerFile;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(record) && !name.starts_with("." + record)) return false;  // the record, its temporaries
  }
  return !ec;
}

bool holds_no_model_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with('.')) return false;
  }
  return true;
}

std::expected<void, std::string> discard_folder(const fs::path& models_dir, const fs::path& folder) {
  const fs::path aside = models_dir / (std::string(kDiscardedPrefix) + std::to_string(thread_rng().next_u64()));
  if (::rename(folder.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("cannot remove " + folder.string() + ": " + errno_text(errno));
  }
  // Out of every model's way now; another process tidying the models folder
  // may be deleting it too, so what is gone already is no failure.
  std::error_code ec;
  fs::remove_all(aside, ec);
  return {};
}

void tidy_models_folder(const fs::path& models_dir, const fs::path& models_json) {
  std::error_code ec;
  std::optional<std::vector<ModelSchema>> list;
  Names named;
  std::vector<std::string> left;
  for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kDiscardedPrefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
      continue;
    }
    if (!is_model_folder_name(name)) continue;
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
    if (!list) {
      if (!(list = current_list(models_json))) return;  // nothing is known to be left over
      named = names_now(*list);
    }
    if (left_behind(it->path(), named, name)) left.push_back(name);
  }
  for (const auto& name : left) {
    auto lock = wait_for_lock_in_lock_folder(models_dir, name, std::chrono::milliseconds(0));
    if (!lock) continue;  // in use: the next call looks again
    auto now = current_list(models_json);
    if (!now) return;
    const fs::path folder = models_dir / name;
    if (left_behind(folder, names_now(*now), name)) {
      if (auto gone = discard_folder(models_dir, folder); gone) {
        QEL_INFO(kRegistry, "removed a model folder that an interrupted call left under a name not its model's",
                 {"path", folder.string()});
      }
    }
    if (models_named(*now, name).empty()) remove_download_lock_file(models_dir, name);
  }
  // A call killed while it held the download lock of a name no model has
  // (a rename, a removal, a pull under a name given up since) leaves its lock
  // file, which no call of that name would remove: one more at each kill.
  if (!list && !(list = current_list(models_json))) return;
  std::set<std::string> kept;
  for (const auto& m : *list) kept.insert(download_lock_name(m.name));
  remove_unused_lock_files(models_dir, kept);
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
    if (present(folder / "model.gguf") && present(folder / "tokenizer.json") &&
        folder_ownership(folder, schema) == FolderOwnership::Own) {
      // Files of that name, without the lock: still this model's only while
      // the list still gives it the name (another model may own it by now).
      if (auto named = still_named(registry, schema); !named) co_return std::unexpected(named.error());
      co_return folder;
    }
    auto lock = co_await lock_model(registry.models_dir(), schema.name);
    if (!lock) co_return std::unexpected(lock.error());
    if (auto named = still_named(registry, schema, true); !named) co_return std::unexpected(named.error());
    auto taken = take_folder(registry, schema, folder);
    if (!taken) co_return std::unexpected(taken.error());
    CreatedFolder made(folder, *taken);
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
  if (present(config) && folder_ownership(folder, schema) == FolderOwnership::Own) {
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
  auto taken = take_folder(registry, schema, folder);
  if (!taken) co_return std::unexpected(taken.error());
  if (present(config)) co_return co_await managed();  // finished by another holder of the lock
  CreatedFolder made(folder, *taken);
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
  std::error_code ec;
  CreatedFolder made(folder, !fs::exists(fs::symlink_status(folder, ec)));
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
