/*
 * Holds the known models by id and judges which of them can be used on this machine. The public
 * constructor loads the built-in catalog, refreshes availability, then registers the entries of
 * models.json, so a user entry replaces a built-in one with the same id. Availability comes from
 * files, environment variables or the schema's own flag, depending on the source, and is stored
 * until the next refresh or registration. The free functions inspect model folders and find
 * finished downloads in the Hugging Face cache.
 */
#include "qel/inference/models/registry.hpp"

#include "qel/inference/models/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "qel/base/log.hpp"
#include "qel/inference/models/catalog.hpp"
#include "qel/inference/models/models.hpp"
#include "qel/inference/models/system_files.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qel_inference::registry";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;  // follows links; any failure counts as absent
}

// A variable set to an empty string still counts as set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

bool speech_tagged(const ModelSchema& s) { return s.has_tag("speech"); }

bool has_weight_files_at(const fs::path& dir, int depth) {
  // is_directory follows links, so a link back to a parent folder would recurse without end; the
  // depth limit stops it.
  if (depth > 16) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_directory(e2) && !e2) {
      if (has_weight_files_at(it->path(), depth + 1)) return true;
      // A folder is searched but does not itself count, even if its name ends in .safetensors.
      continue;
    }
    std::string ext = it->path().extension().string();
    if (equals_ascii_nocase(ext, ".safetensors")) return true;
  }
  return false;
}

}  // namespace

// Folds only A to Z, independent of locale; other bytes, including those of UTF-8 letters, must
// match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path(".");
}

// The file sits beside the models folder: "/a/models" gives "/a/models.json". A relative "models"
// has no parent, so its file goes inside the folder.
fs::path models_json_path_for(const fs::path& models_dir) {
  fs::path parent = models_dir.parent_path();
  return parent.empty() ? models_dir / "models.json" : parent / "models.json";
}

// The two file checks come first because the weight search may walk a whole tree.
bool is_model_dir(const fs::path& dir) {
  return present(dir / "config.json") || present(dir / "model_index.json") || has_weight_files(dir);
}

bool has_weight_files(const fs::path& dir) { return has_weight_files_at(dir, 0); }

bool is_complete_snapshot(const fs::path& dir) {
  // config.json (model_index.json for a pipeline) is fetched last: without
  // it the download that filled the snapshot did not finish.
  if (!present(dir / "config.json") && !present(dir / "model_index.json")) return false;
  const fs::path index = dir / "model.safetensors.index.json";
  // Without an index there is no shard list to check, so the config file alone decides.
  if (!present(index)) return true;
  auto text = read_whole_file(index);
  // An index that cannot be read or parsed counts as an incomplete download, since its shards
  // cannot be verified.
  if (!text) return false;
  auto shards = shard_names(*text);
  if (!shards) return false;
  for (const auto& shard : *shards) {
    if (!present(dir / shard)) return false;
  }
  return true;
}

// Prefers the snapshot named by refs/main and falls back to the newest complete one. The
// repository "org/name" is looked up as the folder "models--org--name".
std::optional<fs::path> find_cached_snapshot(std::string_view hf_repo) {
  const char* hf_home = std::getenv("HF_HOME");
  fs::path root = hf_home ? fs::path(hf_home) : home_dir() / ".cache" / "huggingface";
  std::string folder = "models--";
  for (char c : hf_repo) {
    if (c == '/') {
      folder += "--";
    } else {
      folder += c;
    }
  }
  fs::path repo = root / "hub" / folder;
  {
    std::ifstream ref(repo / "refs" / "main", std::ios::binary);
    if (ref) {
      std::stringstream ss;
      ss << ref.rdbuf();
      std::string text = ss.str();
      auto b = text.find_first_not_of(" \t\r\n\v\f");
      auto e = text.find_last_not_of(" \t\r\n\v\f");
      // A ref file holding only whitespace is skipped; an empty name would point at the snapshots
      // folder itself.
      if (b != std::string::npos) {
        fs::path cand = repo / "snapshots" / text.substr(b, e - b + 1);
        if (is_model_dir(cand) && is_complete_snapshot(cand)) return cand;
      }
    }
  }
  std::error_code ec;
  fs::directory_iterator it(repo / "snapshots", ec), end;
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2) || e2 || !is_model_dir(it->path()) || !is_complete_snapshot(it->path())) continue;
    auto t = fs::last_write_time(it->path(), e2);
    if (e2) t = fs::file_time_type{};
    // Equal times are settled by the greater path, so the result does not depend on the order in
    // which the folder is listed.
    if (!best || t > best_time || (t == best_time && it->path() > *best)) {
      best = it->path();
      best_time = t;
    }
  }
  return best;
}

bool speech_runtime_present() {
  // The folder as the speech runtime itself finds it (same settings, same rules).
  const fs::path root = speech_runtime_dir();
  // Either program is enough, so true does not tell whether both speech directions work.
  return present(root / "bin" / "mlx_audio.stt.generate") || present(root / "bin" / "mlx_audio.tts.generate");
}

UnifiedRegistry::UnifiedRegistry(fs::path models_dir)
    : models_dir_(std::move(models_dir)), models_json_path_(models_json_path_for(models_dir_)) {
  for (auto& s : builtin_catalog()) {
    std::string id = s.id;
    models_.insert_or_assign(std::move(id), std::move(s));
  }
  // Runs before the user models are loaded because a refresh applies stricter rules than
  // registration: an Mlx model found only in the Hugging Face cache would be marked unavailable.
  refresh_availability();
  if (auto r = load_user_models(); !r) {
    // The file is left as it is: a later register_model refuses to rewrite it.
    QEL_WARN(kTarget, "could not load the user model registry", {"path", models_json_path_.string()},
             {"error", r.error().to_string()});
  }
}

UnifiedRegistry::UnifiedRegistry(fs::path models_dir, Empty)
    : models_dir_(std::move(models_dir)), models_json_path_(models_json_path_for(models_dir_)) {}

// Skips the catalog, models.json and the availability checks, so the schemas keep the available
// flags they came with.
UnifiedRegistry UnifiedRegistry::from_schemas(fs::path models_dir, std::vector<ModelSchema> schemas) {
  UnifiedRegistry r(std::move(models_dir), Empty{});
  for (auto& s : schemas) {
    std::string id = s.id;
    r.models_.insert_or_assign(std::move(id), std::move(s));
  }
  return r;
}

// registering is true for a schema being added and false for a refresh; it decides whether the
// schema's own flag or the Hugging Face cache is consulted for some sources.
bool UnifiedRegistry::availability(const ModelSchema& s, bool registering) const {
  using K = ModelSource::Kind;
  switch (s.source.kind()) {
    case K::Local:
      return present(models_dir_ / s.name / "model.gguf");
    case K::RemoteApi:
      return env_set(std::get<ModelSource::RemoteApi>(s.source.value).api_key_env.c_str());
    case K::Ollama:
      return registering ? s.available : true;
    case K::Mlx: {
      // Speech models depend on the runtime's programs, so their model folder is not looked at.
      if (speech_tagged(s)) return speech_runtime_present();
      if (present(models_dir_ / s.name / "config.json")) return true;
      return registering && find_cached_snapshot(std::get<ModelSource::Mlx>(s.source.value).hf_repo).has_value();
    }
    case K::VllmMlx:
      return env_set("VLLM_MLX_ENDPOINT") ? true : s.available;
    case K::Proprietary: {
      if (registering) return s.available;
      const auto& auth = std::get<ModelSource::Proprietary>(s.source.value).auth.value;
      if (auto* k = std::get_if<ProprietaryAuth::ApiKeyEnv>(&auth)) return env_set(k->env_var.c_str());
      if (auto* b = std::get_if<ProprietaryAuth::BearerTokenEnv>(&auth)) return env_set(b->env_var.c_str());
      // Authentication that does not come from an environment variable cannot be checked here and
      // counts as available.
      return true;
    }
  }
  return false;
}

void UnifiedRegistry::register_model(ModelSchema schema) {
  schema.available = availability(schema, true);
  QEL_INFO(kTarget, "registered model", {"id", schema.id}, {"name", schema.name}, {"available", schema.available});
  std::string id = schema.id;
  // The id is copied first because the schema it belongs to is moved in the same call.
  models_.insert_or_assign(std::move(id), std::move(schema));
}

void UnifiedRegistry::refresh_availability() {
  for (auto& [id, s] : models_) s.available = availability(s, false);
}

std::expected<void, InferenceError> UnifiedRegistry::load_user_models() {
  std::error_code ec;
  auto st = fs::status(models_json_path_, ec);
  // Having no user file is normal and counts as success.
  if (ec || !fs::exists(st)) return {};
  auto text = read_whole_file(models_json_path_);
  if (!text) return std::unexpected(InferenceError::io(text.error()));
  auto list = json::from_str<std::vector<ModelSchema>>(*text);
  if (!list) return std::unexpected(InferenceError::inference_failed("parse models.json: " + list.error().to_string()));
  // Reached only after the whole list has parsed, so a malformed file registers nothing.
  for (auto& s : *list) register_model(std::move(s));
  return {};
}

// Tries the id, then the exact name, then the name with case ignored. With models named "Foo" and
// "foo", the text "foo" finds one, while "FOO" matches both and returns an error listing their
// ids.
std::expected<const ModelSchema*, InferenceError> UnifiedRegistry::resolve(std::string_view text) const {
  if (const ModelSchema* s = get(text)) return s;
  std::vector<const ModelSchema*> exact, folded;
  for (const auto& [id, s] : models_) {
    if (s.name == text) exact.push_back(&s);
    if (equals_ascii_nocase(s.name, text)) folded.push_back(&s);
  }
  const auto& found = exact.empty() ? folded : exact;
  if (found.size() == 1) return found.front();
  if (found.empty()) return std::unexpected(InferenceError::model_not_found(std::string(text)));
  std::string which;
  for (const ModelSchema* s : found) {
    if (!which.empty()) which += ", ";
    which += json::quote(s->id) + " (named " + json::quote(s->name) + ")";
  }
  return std::unexpected(InferenceError::invalid_request(
      json::quote(text) + " names more than one model" + (exact.empty() ? " when case is ignored" : "") + ": " +
      which + "; give the model's id"));
}

// Compares names with case, and skips the model itself by id. Returns the first clash in the order
// of models_, or null.
const ModelSchema* UnifiedRegistry::sharing_folder_with(const ModelSchema& model) const {
  for (const auto& [id, s] : models_) {
    if (id != model.id && s.name == model.name) return &s;
  }
  return nullptr;
}

InferenceError UnifiedRegistry::folder_shared_error(const ModelSchema& model, const ModelSchema& other) {
  return InferenceError::invalid_request(
      "the model " + json::quote(model.id) + " shares its name " + json::quote(model.name) + " with the model " +
      json::quote(other.id) + ", and a model's files are kept in the models folder under its name; register one of "
      "them under another name first");
}

const ModelSchema* UnifiedRegistry::get(std::string_view id) const {
  auto it = models_.find(id);
  return it == models_.end() ? nullptr : &it->second;
}

// Where several names match, the first in the order of models_ is returned without an error,
// unlike in resolve.
const ModelSchema* UnifiedRegistry::find_by_name(std::string_view name) const {
  for (const auto& [id, s] : models_) {
    if (equals_ascii_nocase(s.name, name)) return &s;
  }
  return nullptr;
}

// Availability is not considered, so callers must check it. The pointers refer into models_, and
// registering an id again overwrites the schema behind them.
std::vector<const ModelSchema*> UnifiedRegistry::with_capability(ModelCapability c) const {
  std::vector<const ModelSchema*> out;
  for (const auto& [id, s] : models_) {
    if (s.has_capability(c)) out.push_back(&s);
  }
  return out;
}

std::vector<const ModelSchema*> UnifiedRegistry::list() const {
  std::vector<const ModelSchema*> out;
  out.reserve(models_.size());
  for (const auto& [id, s] : models_) out.push_back(&s);
  return out;
}

}  // namespace qel::inference
