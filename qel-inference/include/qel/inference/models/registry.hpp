#pragma once
// UnifiedRegistry: every model the engine knows — the built-in catalogue plus
// the user's models.json — keyed by id, each with its availability flag. Also
// the file-system probes that tell whether a model's files are present.
//
// No lock of its own: lookups need shared access, register / refresh / load
// exclusive access. Availability checks do blocking file-system calls.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/inference/models/model_schema.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference {

class UnifiedRegistry {
 public:
  // Catalogue, availability, then models.json (a failing file leaves the
  // catalogue and is reported as a warning event naming the file).
  explicit UnifiedRegistry(std::filesystem::path models_dir);
  // A registry holding exactly these schemas, availability flags as given
  // (no catalogue, no models.json): for tools and tests.
  static UnifiedRegistry from_schemas(std::filesystem::path models_dir, std::vector<ModelSchema> schemas);

  // Sets the schema's availability, emits "registered model", stores it
  // under its id (replacing an entry with that id).
  void register_model(ModelSchema schema);
  void refresh_availability();
  // Missing file: nothing. Unreadable: Io. Not a list of schemas:
  // InferenceFailed "parse models.json: {}"; nothing of the file is registered.
  std::expected<void, InferenceError> load_user_models();

  // The one model a text names, by one rule for every entry that takes a
  // model: the model with that id; else the model with exactly that name;
  // else the model whose name equals it with ASCII case ignored. None:
  // ModelNotFound carrying the text. A step that finds several models:
  // InvalidRequest naming them (ids and names), never a guess.
  std::expected<const ModelSchema*, InferenceError> resolve(std::string_view text) const;

  const ModelSchema* get(std::string_view id) const;
  // A model's files are kept in the models folder under its name: another
  // model named exactly like `model` (the first in id order) shares that
  // folder, and nothing may act on it for either (a models.json written
  // before registration refused taken names can hold such pairs). Null when
  // none. folder_shared_error is the refusal naming the other model.
  const ModelSchema* sharing_folder_with(const ModelSchema& model) const;
  static InferenceError folder_shared_error(const ModelSchema& model, const ModelSchema& other);
  // Name compared ignoring ASCII case; the first match in id order.
  const ModelSchema* find_by_name(std::string_view name) const;
  std::vector<const ModelSchema*> with_capability(ModelCapability c) const;
  // Every schema, sorted by id (byte order).
  std::vector<const ModelSchema*> list() const;

  const std::filesystem::path& models_dir() const noexcept { return models_dir_; }
  const std::filesystem::path& models_json_path() const noexcept { return models_json_path_; }

 private:
  struct Empty {};
  UnifiedRegistry(std::filesystem::path models_dir, Empty);
  bool availability(const ModelSchema& s, bool registering) const;

  std::filesystem::path models_dir_;
  std::filesystem::path models_json_path_;
  std::map<std::string, ModelSchema, std::less<>> models_;
};

// models.json beside the models folder: its parent joined with "models.json",
// or inside it when it has no parent.
std::filesystem::path models_json_path_for(const std::filesystem::path& models_dir);

// ASCII-only case-insensitive equality (other bytes compare exactly).
bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept;

// A folder that holds config.json or model_index.json, or safetensors files below it.
bool is_model_dir(const std::filesystem::path& dir);
// A *.safetensors file (extension in any ASCII case) in the folder or below
// (links followed, to a depth of 16 folders so link cycles end).
bool has_weight_files(const std::filesystem::path& dir);
// A snapshot that a finished download left: it holds config.json (or
// model_index.json) and every shard that its model.safetensors.index.json lists.
bool is_complete_snapshot(const std::filesystem::path& dir);
// A complete snapshot of the repository in the local Hugging Face hub cache
// ($HF_HOME, else ~/.cache/huggingface), by refs/main, else the newest one.
std::optional<std::filesystem::path> find_cached_snapshot(std::string_view hf_repo);
// The managed speech runtime is installed (its stt or tts entry point exists).
bool speech_runtime_present();
// $HOME, or "." when unset.
std::filesystem::path home_dir();

}  // namespace qel::inference
