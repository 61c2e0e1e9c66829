#include "qel/inference/engine/model_engine.hpp"

#include "qel/base/http.hpp"
#include "qel/inference/models/capability.hpp"
#include "qel/inference/models/catalog.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "qel/base/file_replace.hpp"

#include "qel/base/log.hpp"
#include "qel/inference/models/classify.hpp"
#include "qel/inference/models/system_files.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "qel_inference";
// register_model is a blocking call; another registration holds the lock
// for a read and a rewrite of a small file.
constexpr std::chrono::milliseconds kModelsJsonLockWait{10'000};

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// The id of a model other than `id` named exactly `name`, among the user's
// models and the built-in ones that no user entry replaces.
std::optional<std::string> id_named(const std::vector<ModelSchema>& user, std::string_view name, std::string_view id) {
  for (const auto& m : user) {
    if (m.name == name && m.id != id) return m.id;
  }
  for (auto& m : builtin_catalog()) {
    if (m.name != name || m.id == id) continue;
    const bool replaced = std::any_of(user.begin(), user.end(), [&](const ModelSchema& u) { return u.id == m.id; });
    if (!replaced) return std::move(m.id);
  }
  return std::nullopt;
}

// The download locks of the names whose folders a call moves or removes, so
// that a download of any of them (in any process) never has its folder taken
// away or put in place under it: the call waits for a running one, and a
// later one waits for the call and then finds the folder's new state (and,
// after a move, the name's new owner: ModelFiles). In byte order of the
// names, so that two holders never wait for each other; until
// kModelsJsonLockWait after `since` (when the call began to wait) at the
// latest. `waiting` is logged when a download holds one.
std::expected<std::vector<FileLock>, std::string> lock_downloads(const fs::path& models_dir, const std::string& id,
                                                                 std::vector<std::string> names,
                                                                 std::chrono::steady_clock::time_point since,
                                                                 const char* waiting) {
  std::sort(names.begin(), names.end());
  if (auto made = create_private_folders(models_dir); !made) return std::unexpected(made.error());
  std::vector<FileLock> held;
  for (const auto& name : names) {
    auto got = wait_for_lock_in_lock_folder(
        models_dir, name, kModelsJsonLockWait, [&] { QEL_INFO(kTarget, waiting, {"model", id}, {"folder", name}); },
        since);
    if (!got) return std::unexpected(std::move(got).error());
    held.push_back(std::move(*got));
  }
  return held;
}

// A name as an error shows it: quoted, DEL escaped as the other control
// characters are, so that none shows raw.
std::string shown_name(std::string_view name) {
  std::string q = json::quote(name);
  for (size_t at; (at = q.find('\x7f')) != std::string::npos;) q.replace(at, 1, "\\u007f");
  return q;
}

// The user's model list as the file holds it now (empty when there is none).
// Read without its lock as well: a rewrite replaces the file whole.
std::expected<std::vector<ModelSchema>, std::string> read_models_json(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return std::vector<ModelSchema>{};
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = json::from_str<std::vector<ModelSchema>>(*text);
  if (!parsed) {
    // Rewriting would lose the user's entries: refuse and leave the file as it is.
    return std::unexpected("cannot register: " + path.string() + " holds no readable model list (" +
                           parsed.error().to_string() + "); fix or move it first");
  }
  return std::move(*parsed);
}

// The name whose folder registering `schema` over `list` moves to the new
// name: the id's former name (the user's entry's, else the built-in model's
// of that id) when it differs, is a plain folder name, no other model still
// has it (the folder is that model's too) and the new name is free (else the
// registration is refused). A new name that is no plain folder name gives the
// former one as well: its folder cannot follow, so the registration is
// refused while there is one.
std::optional<std::string> name_to_move(const std::vector<ModelSchema>& list, const ModelSchema& schema) {
  std::optional<std::string> former;
  if (auto it = std::find_if(list.begin(), list.end(), [&](const ModelSchema& m) { return m.id == schema.id; });
      it != list.end()) {
    former = it->name;
  } else {
    for (auto& m : builtin_catalog()) {
      if (m.id == schema.id) former = std::move(m.name);
    }
  }
  if (!former || *former == schema.name || !is_model_folder_name(*former) || id_named(list, *former, schema.id) ||
      id_named(list, schema.name, schema.id)) {
    return std::nullopt;
  }
  return former;
}
}  // namespace

InferenceConfig InferenceConfig::defaults() {
  InferenceConfig c;
  c.models_dir = home_dir() / ".qel" / "models";
  c.generation_model = probe_host().recommended_model;
  return c;
}

ModelEngine::ModelEngine(InferenceConfig config, HubSettings hub)
    : config_(std::move(config)),
      host_(probe_host()),
      local_models_(local_model_table(config_.models_dir)),
      registry_(config_.models_dir),
      router_(host_, RouterConfig{}),
      files_(std::move(hub)),
      speech_([this](ModelCapability c, const std::optional<std::string>& model) {
        return resolve_model_for(registry_, c, model);
      }, http::Client::shared()) {
  const fs::path profiles = profiles_path();
  if (auto loaded = outcomes_.load_profiles(profiles); !loaded) {
    // A later save must not replace it with what little we know: a file that
    // cannot be read is kept under a new name, and saves go on without it.
    // Anything else in its place (a folder) is left alone and never saved over.
    std::error_code ec;
    const bool regular = fs::is_regular_file(fs::symlink_status(profiles, ec));
    auto aside = regular ? set_aside(profiles) : std::expected<fs::path, std::string>(std::unexpected("not a file"));
    if (aside) {
      QEL_WARN(kTarget, "could not load persisted model profiles; kept the file aside and starting afresh",
               {"path", profiles.string()}, {"kept_as", aside->string()}, {"error", loaded.error()});
    } else {
      profiles_unreadable_ = true;
      QEL_WARN(kTarget, "could not load persisted model profiles", {"path", profiles.string()},
               {"error", loaded.error()});
    }
  } else if (*loaded > 0) {
    QEL_INFO(kTarget, "loaded persisted model profiles", {"loaded", *loaded});
  }
  size_t total = 0;
  for (const auto& path : benchmark_prior_paths(config_.models_dir)) {
    auto priors = load_benchmark_file(path);
    if (!priors) {
      QEL_WARN(kTarget, "failed to load benchmark priors", {"path", path.string()}, {"error", priors.error()});
      continue;
    }
    if (priors->empty()) continue;
    total += priors->size();
    set_benchmark_prior(outcomes_, *priors);
    QEL_INFO(kTarget, "loaded benchmark quality priors", {"path", path.string()}, {"loaded", priors->size()});
  }
  if (total > 0) QEL_INFO(kTarget, "applied benchmark priors to cold-start routing", {"loaded", total});
}

std::vector<ModelInfo> ModelEngine::list_models() const {
  std::vector<ModelInfo> out;
  for (const auto& m : local_models_.models) {
    if (m.role == ModelRole::Reranker) continue;  // in the table for loading only, not listed
    out.push_back(ModelInfo{m.name, m.hf_repo, m.hf_filename, m.tokenizer_repo, m.role, m.param_count,
                            m.quantized_size_mb, present(local_models_.models_dir / m.name / "model.gguf")});
  }
  return out;
}

std::vector<UnifiedModelInfo> ModelEngine::list_models_unified() const {
  std::vector<UnifiedModelInfo> out;
  for (const auto* s : registry_.list()) {
    out.push_back(UnifiedModelInfo{s->id, s->name, s->provider, s->capabilities, s->param_count,
                                   s->cost.size_mb.value_or(0), s->context_length, s->available,
                                   s->source.runs_locally()});
  }
  return out;
}

std::expected<void, InferenceError> ModelEngine::remove_model(std::string_view id_or_name) const {
  // The name becomes a folder name that is deleted with all it holds: refuse
  // anything that is not one plain name.
  auto refuse = [&](const char* why) {
    return std::unexpected(InferenceError::inference_failed("refusing to remove " + json::quote(id_or_name) + ": " + why));
  };
  if (id_or_name.empty()) return refuse("empty name");
  auto s = registry_.resolve(id_or_name);
  if (!s) return std::unexpected(std::move(s).error());
  if (const ModelSchema* other = registry_.sharing_folder_with(**s)) {
    return std::unexpected(UnifiedRegistry::folder_shared_error(**s, *other));
  }
  const std::string& name = (*s)->name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return refuse("the model's name is not a plain folder name");
  }
  if (is_runtime_file_name(name)) return refuse("the model's name is that of the runtime's own files in the models folder");
  const fs::path base = fs::weakly_canonical(registry_.models_dir());
  const fs::path folder = registry_.models_dir() / name;
  std::error_code ec;
  // No models folder: nothing to remove, and no download running there.
  if (!fs::is_directory(fs::status(registry_.models_dir(), ec))) return {};
  tidy_models_folder(registry_.models_dir(), registry_.models_json_path());
  // A download of the model (in any process) fills the folder under its
  // lock: the removal waits for it to end, and one that starts later waits
  // for the removal, then downloads into a folder of its own.
  auto lock = lock_downloads(registry_.models_dir(), (*s)->id, {name}, std::chrono::steady_clock::now(),
                             "waiting for a download to end before removing a model's files");
  if (!lock) {
    return std::unexpected(InferenceError::inference_failed("cannot remove " + json::quote((*s)->id) + ": " +
                                                            lock.error()));
  }
  // Registered again under another name since this runtime read the list
  // (its files moved there under this lock): the folder of this name holds
  // nothing of the model's now, and may be another model's.
  if (auto named = still_named(registry_, **s, true); !named) return std::unexpected(std::move(named).error());
  auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return {};
  if (fs::is_symlink(st)) {
    // A link in place of the folder: remove the link, never what it points to.
    fs::remove(folder, ec);
    if (ec) return std::unexpected(InferenceError::io(ec.message()));
    return {};
  }
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  if (ec || resolved.parent_path() != base) return refuse("the folder lies outside the models folder");
  // Away from the name at once, then deleted: a kill halfway leaves nothing
  // under the name that a later pull could take for the model's files.
  if (auto gone = discard_folder(registry_.models_dir(), folder); !gone) {
    return std::unexpected(InferenceError::io(gone.error()));
  }
  return {};
}

std::expected<void, RegisterError> ModelEngine::register_model(std::string_view schema_json) const {
  auto schema = json::from_str<ModelSchema>(schema_json);
  if (!schema) return std::unexpected(RegisterError{true, "invalid model schema: " + schema.error().to_string()});
  if (is_runtime_file_name(schema->name)) {
    // The model's folder would be that file: removing the model would delete it.
    return std::unexpected(RegisterError{true, "invalid model schema: the name " + json::quote(schema->name) +
                                                   " is taken by the runtime's own files in the models folder "
                                                   "(its statistics, locks or temporary files); choose another name"});
  }
  const fs::path path = registry_.models_json_path();
  auto fail = [](std::string message) { return std::unexpected(RegisterError{false, std::move(message)}); };
  // The folders are the system's own: made on the first write, private.
  if (auto made = create_private_folders(path.parent_path()); !made) return fail(made.error());
  tidy_models_folder(registry_.models_dir(), path);
  // A new name for a registered id: the folder of its former name goes with
  // it, so that no model given that name later takes these files for its own.
  // It moves to the new name; a folder of the new name already there (files of
  // no registered model) refuses the registration, since taking either folder
  // would lose files or give the model weights that are not its own. Left
  // alone while another model still has the former name: it is that model's too.
  // The move waits for a download of either name (its download locks) before
  // the lock on the list, so that a registration waiting for a download holds
  // nothing the others wait for. The list read without its lock tells the
  // names; under the lock it is read again, and a model given another name by
  // another process meanwhile sends the call round again, within the same time.
  const auto since = std::chrono::steady_clock::now();  // every wait of the call ends kModelsJsonLockWait after it
  std::optional<std::string> locked_former;  // the former name whose download locks are held
  std::vector<FileLock> download_locks;      // kept until the list is written, or the files moved back
  std::vector<std::string> locked_names;     // the names of download_locks
  std::optional<FileLock> lock;
  std::vector<ModelSchema> list;             // as the file holds it, once read under its lock
  bool listed = false;
  std::optional<std::string> former;
  // Before the download locks go (and the list's, which keeps the names as
  // they are): the lock files of names that no model has now go as well, so
  // that every name a model ever had does not leave one behind.
  struct UnusedLockFiles {
    const fs::path& models_dir;
    const std::vector<std::string>& names;
    const std::vector<ModelSchema>& list;
    const bool& listed;
    ~UnusedLockFiles() {
      if (!listed) return;
      for (const auto& name : names) {
        if (!id_named(list, name, {})) remove_download_lock_file(models_dir, name);
      }
    }
  } unused_lock_files{registry_.models_dir(), locked_names, list, listed};
  for (;;) {
    auto seen = read_models_json(path);
    if (!seen) return fail(seen.error());
    if (auto from = name_to_move(*seen, *schema); from && from != locked_former) {
      download_locks.clear();
      locked_names.clear();
      std::vector<std::string> names_locked{*from};
      if (is_model_folder_name(schema->name)) names_locked.push_back(schema->name);  // no lock for a name no folder has
      auto locks = lock_downloads(registry_.models_dir(), schema->id, names_locked, since,
                                  "waiting for a download to end before moving a model's files");
      if (!locks) {
        return fail("cannot register " + json::quote(schema->id) + " under the name " + json::quote(schema->name) +
                    ": " + locks.error());
      }
      download_locks = std::move(*locks);
      locked_names = std::move(names_locked);
      locked_former = std::move(from);
    }
    // One writer at a time, across processes, for the whole read-modify-write.
    auto got = lock_for_rewrite_now(path, kModelsJsonLockWait, since);
    if (!got) return fail(got.error());
    auto now = read_models_json(path);
    if (!now) return fail(now.error());
    list = std::move(*now);
    listed = true;
    former = name_to_move(list, *schema);
    if (!former || former == locked_former) {
      lock.emplace(std::move(*got));
      break;
    }
    // Renamed by another process since the first read: its former name is
    // another one now. The names locked so far that no model has now lose
    // their lock files before their locks go (the list's lock keeps them
    // unnamed meanwhile), as they would at the end of the call.
    for (const auto& name : locked_names) {
      if (!id_named(list, name, {})) remove_download_lock_file(registry_.models_dir(), name);
    }
    // A lock whose file is gone guards nothing: another process locks that
    // name afresh on a new file. The next round locks what it needs again,
    // even when the former name is the same one once more.
    download_locks.clear();
    locked_names.clear();
    locked_former.reset();
  }
  if (auto other = id_named(list, schema->name, schema->id)) {
    // The name is the model's folder: two models of one name would share
    // their files, and removing either would delete the other's.
    return std::unexpected(RegisterError{
        true, "invalid model schema: the name " + json::quote(schema->name) + " is taken by the model " +
                  json::quote(*other) + " (a model's files are kept in the models folder under its name); choose "
                  "another name, or give the id " + json::quote(*other) + " to replace that model"});
  }
  if (former && !is_model_folder_name(schema->name)) {
    // The files would stay under the former name, where the next model given
    // that name would take them for its own: the model keeps its name.
    const fs::path from = registry_.models_dir() / *former;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(from, ec))) {
      return std::unexpected(RegisterError{
          true, "invalid model schema: the name " + shown_name(schema->name) +
                    " cannot be a folder's name, and the files of the model " + json::quote(schema->id) +
                    " are kept in " + from.string() + " under its name " + json::quote(*former) +
                    "; choose a name that is not empty and has no \"/\", \"\\\" or control character, or remove "
                    "the model's files first"});
    }
    former.reset();  // no files to move
  }
  if (former) {
    const fs::path from = registry_.models_dir() / *former;
    // The files go only when the folder is known to be the model's as it is
    // listed now (one made before folders recorded their model is the
    // model's by its name, and is marked so first), and with the record
    // already in it: a kill after the move leaves them where no other model
    // takes them.
    const ModelSchema* was = nullptr;
    std::optional<ModelSchema> builtin;
    for (const auto& m : list) {
      if (m.id == schema->id) was = &m;
    }
    if (!was) {
      for (auto& m : builtin_catalog()) {
        if (m.id == schema->id) builtin = std::move(m);
      }
      if (builtin) was = &*builtin;
    }
    switch (was ? folder_ownership(from, *was) : FolderOwnership::Other) {
      case FolderOwnership::Own:
      case FolderOwnership::Absent:
        break;
      case FolderOwnership::Unmarked: {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(from, ec)) || !holds_only_record_files(from)) {
          // Files, the user's own hidden ones, or the user's link to a folder
          // elsewhere: they move with the model.
          if (auto m = mark_folder(from, *was); !m) return fail(m.error());
          break;
        }
        // Empty, left by a pull killed before it marked it: nothing to move.
        if (auto gone = discard_folder(registry_.models_dir(), from); !gone) return fail(gone.error());
        former.reset();
        break;
      }
      case FolderOwnership::Other:
        // Another's: nothing of the model's to move; left to the tidying of
        // the models folder when a killed move left it, else as it is.
        former.reset();
        break;
    }
  }
  // A folder of the new name that the model does not have yet: one a kill
  // left behind (left_by_interrupted_move) gives way, and so does one of this
  // very model when a folder moves here. Files that say nothing of their
  // model, whose record was written elsewhere (a copy the user made) or does
  // not read, or that are a model's the list no longer names so (edited by
  // other means than a registration), are nobody's to take or remove: whose
  // they are cannot be told, or they may be found nowhere else (an earlier
  // version's folder of another model looks the same as files put there by
  // hand, and so do a local model's weights put there by hand).
  if (is_model_folder_name(schema->name)) {
    const fs::path to = registry_.models_dir() / schema->name;
    std::optional<std::string> had;
    if (auto it = std::find_if(list.begin(), list.end(), [&](const ModelSchema& m) { return m.id == schema->id; });
        it != list.end()) {
      had = it->name;
    } else {
      for (auto& m : builtin_catalog()) {
        if (m.id == schema->id) had = std::move(m.name);
      }
    }
    std::error_code ec;
    if (had != schema->name && fs::is_directory(fs::status(to, ec))) {  // a link to a folder too
      const bool moving = former && fs::exists(fs::symlink_status(registry_.models_dir() / *former, ec));
      const auto there = folder_ownership(to, *schema);
      const bool linked = fs::is_symlink(fs::symlink_status(to, ec));
      const bool left = there == FolderOwnership::Other && left_by_interrupted_move(to, list);
      if (there == FolderOwnership::Unmarked || (there == FolderOwnership::Other && !left) || linked) {
        // Refused below when a folder moves here; an empty one is no harm.
        if (!moving && (linked || !holds_only_record_files(to))) {
          return fail("cannot register " + json::quote(schema->id) + " under the name " + json::quote(schema->name) +
                      ": " + to.string() + " is already there, holding files of no registered model; move or "
                      "remove " + to.string() + " first, or choose another name (files put in a model's folder "
                      "by hand go in after its registration)");
        }
      } else if (left || moving) {
        if (auto gone = discard_folder(registry_.models_dir(), to); !gone) return fail(gone.error());
      }
    }
  }
  std::optional<std::pair<fs::path, fs::path>> moved;  // (from, to)
  if (former) {
    const fs::path from = registry_.models_dir() / *former;
    const fs::path to = registry_.models_dir() / schema->name;
    std::error_code ec;
    if (former && fs::exists(fs::symlink_status(from, ec))) {
      if (fs::exists(fs::symlink_status(to, ec))) {
        return fail("cannot register " + json::quote(schema->id) + " under the name " + json::quote(schema->name) +
                    ": its files are in " + from.string() + " and " + to.string() +
                    " is already there (the files of no registered model); move or remove " + to.string() +
                    " first, or choose another name");
      } else {
        // The record says where the folder goes before it goes: what a kill
        // leaves under the new name is then known to be our move's.
        if (fs::is_directory(fs::symlink_status(from, ec))) {
          if (auto m = mark_folder_placed(from, schema->name); !m) return fail(m.error());
        }
        fs::rename(from, to, ec);
        if (ec) return fail("cannot move " + from.string() + " to " + to.string() + ": " + ec.message());
        moved.emplace(from, to);
      }
    }
  }
  // Edited apart: `list` stays what the file holds until the write is done,
  // so that a failed write removes no lock file of a name the file still has.
  std::vector<ModelSchema> edited = list;
  std::erase_if(edited, [&](const ModelSchema& m) { return m.id == schema->id; });
  edited.push_back(std::move(*schema));
  // Flushed before the rename: the user's registrations outlive a crash. The
  // file keeps its mode, owner and links; a new one is private.
  const ReplaceOptions durable{.sync = true, .new_file_mode = 0600};
  if (auto w = replace_file_content(path.string(), write_models_json(edited), durable); !w) {
    std::string message = w.error().message();
    if (moved) {
      std::error_code ec;
      fs::rename(moved->second, moved->first, ec);  // the files go back under the name the file still holds
      if (ec) {
        message += "; the model's files could not be moved back from " + moved->second.string() + " to " +
                   moved->first.string() + " (" + ec.message() + ")";
      }
    }
    return fail(std::move(message));
  }
  list = std::move(edited);
  return {};
}

rt::awaitable<RoutingDecision> ModelEngine::route_model(std::string prompt, Rng* rng) {
  if (config_.generation_model_override) {
    const std::string& o = *config_.generation_model_override;
    RoutingDecision d;
    d.model_id = o;
    d.model_name = o;
    d.task = TaskType::Generate;
    d.complexity = classify_complexity(prompt);
    d.reason = "preferred generation model override";
    d.strategy = RoutingStrategy::Explicit;
    d.predicted_quality = 0.5;
    auto s = registry_.resolve(o);
    d.context_length = s ? (*s)->context_length : 0;
    co_return d;
  }
  // Classified before the lock: a long prompt holds up nobody else.
  RouteRequest request{prompt};
  request.classified = classify_for_routing(request);
  auto guard = co_await outcomes_lock_.read();
  co_return router_.route_with_options(request, registry_, outcomes_, rng);
}

rt::awaitable<std::vector<ModelProfile>> ModelEngine::model_stats() {
  auto guard = co_await outcomes_lock_.read();
  co_return outcomes_.profiles();
}

rt::awaitable<std::expected<fs::path, InferenceError>> ModelEngine::model_pull(std::string name) {
  auto s = registry_.resolve(name);
  if (!s) co_return std::unexpected(std::move(s).error());
  tidy_models_folder(registry_.models_dir(), registry_.models_json_path());
  co_return co_await files_.ensure_model_files(registry_, (*s)->id);
}

rt::awaitable<std::expected<fs::path, InferenceError>> ModelEngine::local_model_files(std::string name) {
  co_return co_await files_.local_model_folder(local_models_, registry_, std::move(name));
}

rt::awaitable<std::expected<void, std::string>> ModelEngine::save_profiles() {
  const fs::path path = profiles_path();
  if (profiles_unreadable_) {
    QEL_WARN(kTarget, "not saving model profiles over a file that could not be read", {"path", path.string()});
    co_return std::unexpected("'" + path.string() + "' could not be read at start; not overwriting it");
  }
  if (auto made = create_private_folders(config_.models_dir); !made) co_return std::unexpected(made.error());
  // Under the file's lock: read what the file holds now (other engines save
  // there too), fold in what this one learned, write the result.
  auto lock = co_await lock_for_rewrite(path, config_.stats_lock_wait);
  if (!lock) co_return std::unexpected(lock.error());
  if (!*lock) {
    // Nothing is lost: the next save folds in these outcomes as well.
    QEL_WARN(kTarget, "statistics save skipped: another writer holds the file's lock; the next save retries",
             {"path", path.string()}, {"waited_ms", static_cast<uint64_t>(config_.stats_lock_wait.count())});
    co_return std::expected<void, std::string>{};
  }
  OutcomeTracker::SaveSnapshot snapshot;
  {
    auto guard = co_await outcomes_lock_.read();
    snapshot = outcomes_.save_snapshot();
  }
  std::vector<ModelProfile> on_disk;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    auto text = read_whole_file(path);
    if (!text) co_return std::unexpected(text.error());
    auto parsed = read_profiles_json(*text);
    if (parsed) {
      on_disk = std::move(*parsed);
    } else {
      // Spoilt since the start (by hand, or by another program): kept aside
      // as at the start, and this engine's view written in its place.
      auto aside = set_aside(path);
      if (!aside) co_return std::unexpected(aside.error());
      QEL_WARN(kTarget, "could not read the model profiles file; kept it aside", {"path", path.string()},
               {"kept_as", aside->string()}, {"error", parsed.error()});
    }
  }
  std::vector<ModelProfile> merged = merge_outcomes(on_disk, snapshot);
  if (auto w = write_profiles_json(merged, path); !w) co_return std::unexpected(w.error());
  auto guard = co_await outcomes_lock_.write();
  outcomes_.saved(merged, snapshot);
  co_return std::expected<void, std::string>{};
}

}  // namespace qel::inference
