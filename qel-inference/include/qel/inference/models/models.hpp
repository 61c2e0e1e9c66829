#pragma once
// Model files on disk: the built-in table of local GGUF models, and the two
// download roads — a registry model by name or id (ensure_model_files: GGUF
// weights and tokenizer, or an MLX snapshot) and a table entry
// (download_local_model); local_model_folder picks the road for a model
// the engine loads. Files come from the hub client's cache and are
// placed in <models_dir>/<name>/ as links to the cached copy, or copies.
//
// Safety: one download per model at a time across threads and processes (an
// advisory lock on <models_dir>/.locks/<name>.lock, or the download_lock_name
// of a name too long for that, the lock folder opened
// without following a link; a registration that moves a model's folder to a
// new name holds the locks of both names, a removal the lock of the model's
// name while it deletes the folder, and a registry download under its
// lock first makes sure the user's model list still gives the model that
// name, as do a removal and a download that finds the files already
// there); copies go to a temporary
// name and are renamed into place after a length check, never through an
// existing link; a stale link is replaced, not written through; an MLX
// folder's completeness marker (config.json) is placed last; shard names from
// an index that would leave the folder are refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/inference/models/hub.hpp"
#include "qel/inference/models/registry.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference {

enum class ModelRole : uint8_t { Small, Medium, Large, Expert, Embedding, Reranker };
QEL_JSON_ENUM(ModelRole, "small", "medium", "large", "expert", "embedding", "reranker")

struct LocalModelSpec {
  std::string name;
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
  std::string param_count;
  uint64_t quantized_size_mb = 0;
  ModelRole role = ModelRole::Small;
};

struct LocalModelTable {
  std::filesystem::path models_dir;
  std::vector<LocalModelSpec> models;

  // The entry of that name, compared ignoring ASCII case; null when none.
  const LocalModelSpec* find(std::string_view name) const noexcept;
};

// The built-in local GGUF models, in their fixed order: the six of the model
// listing, then the catalogue's reranker (so its local source can be fetched
// and loaded like the others).
LocalModelTable local_model_table(std::filesystem::path models_dir);

class ModelFiles {
 public:
  explicit ModelFiles(HubSettings hub = HubSettings::from_env()) : hub_(std::move(hub)) {}

  // A registry model (UnifiedRegistry::resolve): its folder, or its cached snapshot.
  rt::awaitable<std::expected<std::filesystem::path, InferenceError>> ensure_model_files(
      const UnifiedRegistry& registry, std::string id_or_name);
  // A table entry by name (ASCII case ignored).
  rt::awaitable<std::expected<std::filesystem::path, InferenceError>> download_local_model(
      const LocalModelTable& table, std::string name);
  // The folder of a GGUF model the engine loads: the registry model the
  // text resolves to (UnifiedRegistry::resolve), with a local source, its own
  // files whatever other model shares its name (ensure_model_files by id);
  // a text the registry does not know, a table entry (download_local_model).
  // A model the registry lists as available and local must load as well as
  // a built-in one. Any other text: ModelNotFound carrying it; a text naming
  // several models: resolve's error.
  rt::awaitable<std::expected<std::filesystem::path, InferenceError>> local_model_folder(
      const LocalModelTable& table, const UnifiedRegistry& registry, std::string name);
  // One file of a repository placed at `dest` (kept when already present).
  rt::awaitable<std::expected<void, InferenceError>> fetch_repo_file(std::string repo, std::string file,
                                                                     std::filesystem::path dest);
  rt::awaitable<std::expected<void, InferenceError>> fix_flux_tokenizer(std::string name, std::string repo,
                                                                        std::filesystem::path folder);

 private:
  rt::awaitable<std::expected<void, InferenceError>> fetch_gguf(const char* target, const std::string& name,
                                                                const std::string& repo, const std::string& file,
                                                                const std::string& tokenizer_repo,
                                                                const std::filesystem::path& folder);
  rt::awaitable<std::expected<void, InferenceError>> fetch_mlx_weights(const ModelSource::Mlx& src,
                                                                       const std::filesystem::path& folder);
  HubSettings hub_;
};

// Whether the model still has the name this registry knows it by, as the
// user's model list says now. Another runtime may have registered it again
// under a new name since this one read the list, moving its files there: the
// folder of the former name is then no folder of this model's (another model
// may own it by now). A list that cannot be read tells nothing. Asked by a
// download and a removal under the model's download lock, which such a
// registration holds while it moves the files, and before a download hands
// back files already present. A caller that holds the lock (`lock_held`)
// has the lock file of the former name removed when no model has that name
// now, so that it does not stay behind.
std::expected<void, InferenceError> still_named(const UnifiedRegistry& registry, const ModelSchema& schema,
                                                bool lock_held = false);

// Whose files a model folder holds. Each folder a download makes, or a
// registration moves, holds ".qel-model.json" with the model's id and
// source, written (whole, by a rename) before the first file of the model
// or the move; a folder is a model's own only while that record names it.
// A registration killed between moving a folder and writing models.json
// leaves the folder under a name its model does not have: whoever is given
// that name later finds another's record there and never takes its files.
inline constexpr const char* kFolderOwnerFile = ".qel-model.json";

enum class FolderOwnership : uint8_t {
  Absent,    // no folder (or something else in its place that is not one)
  Own,       // the record names this model, with this source
  Unmarked,  // no record: a folder made before folders said whose they are, or an empty one left by a kill
  Other,     // the record names another model, or cannot be read
};
FolderOwnership folder_ownership(const std::filesystem::path& folder, const ModelSchema& schema);
// Writes the folder's record for `schema`, replacing any.
// `placed_as` is the folder name it is written for (the folder's own name
// when not given; a registration gives the name it moves the folder to).
std::expected<void, std::string> mark_folder(const std::filesystem::path& folder, const ModelSchema& schema,
                                             std::optional<std::string> placed_as = std::nullopt);
// Whether a folder holds nothing but the runtime's own hidden files (an
// owner record, temporaries): no file of any model.
bool holds_no_model_files(const std::filesystem::path& folder);
// Rewrites the folder's record, when it has one, for the folder name it is
// about to be moved to: a copy of the folder elsewhere keeps the old name.
std::expected<void, std::string> mark_folder_placed(const std::filesystem::path& folder, const std::string& placed_as);
// Whether the folder is what a registration killed after its move and
// before models.json leaves: its record was written for this very folder by
// a move from the name `list` still gives the model. Not a copy the user
// made, nor a folder of a model the list names otherwise by an edit of the
// user's (those are the user's to keep or remove).
bool left_by_interrupted_move(const std::filesystem::path& folder, const std::vector<ModelSchema>& list);
// Whether a folder holds nothing but an owner record and its temporaries.
bool holds_only_record_files(const std::filesystem::path& folder);
// Takes a folder away from its name at once (a rename to a hidden name in
// the models folder), then deletes it: a kill halfway leaves no part of it
// under the name, only the hidden folder that the next tidy_models_folder
// removes.
std::expected<void, std::string> discard_folder(const std::filesystem::path& models_dir,
                                                const std::filesystem::path& folder);
// Puts right what a killed registration, removal or download left in the
// models folder, as the user's model list says now: removes the hidden
// folders of discards, the folders a move whose models.json was never
// written left (left_by_interrupted_move), and empty unmarked folders
// under a model's name (a pull killed before it marked its folder).
// Each under the download lock of its name, taken only when free (a folder
// in use is left to the next call). Folders without a record that hold files
// (made before folders said whose they are, or by the user) are left alone.
// Done by every pull, removal and registration before its own work.
void tidy_models_folder(const std::filesystem::path& models_dir, const std::filesystem::path& models_json);

// The shard files an index's "weight_map" names (distinct, in first-seen
// order); an unsafe name is an error naming it.
std::expected<std::vector<std::string>, InferenceError> shard_names(std::string_view index_text);

}  // namespace qel::inference
