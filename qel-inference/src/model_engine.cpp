/*
 * Ties the model catalogue, the router, downloads and saved outcome profiles together behind one
 * engine object. The constructor loads profiles and then benchmark priors into outcomes_, which
 * routing reads later. route_model, model_stats and save_profiles read it under outcomes_lock_,
 * while listing, removal and registration work on the model table, the registry and the disk
 * without touching it. A profile file that fails to load sets a flag that makes save_profiles
 * refuse.
 */
#include "qel/inference/model_engine.hpp"

#include "qel/base/http.hpp"
#include "qel/inference/capability.hpp"

#include <system_error>

#include "qel/base/log.hpp"
#include "qel/inference/atomic_file.hpp"
#include "qel/inference/classify.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "qel_inference";

// A check that fails, for example on a folder that may not be read, counts as absent instead of
// throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}
}  // namespace

// The generation model depends on the machine, since it comes from probing the host, so two hosts
// can get different defaults.
InferenceConfig InferenceConfig::defaults() {
  InferenceConfig c;
  c.models_dir = home_dir() / ".qel" / "models";
  c.generation_model = probe_host().recommended_model;
  return c;
}

// The callback given to speech_ captures this and looks models up in registry_ when it is called,
// so the engine must stay at the same address for as long as speech_ can call it.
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
    // Kept untouched: a later save must not replace it with what little we know.
    profiles_unreadable_ = true;
    QEL_WARN(kTarget, "could not load persisted model profiles", {"path", profiles.string()},
             {"error", loaded.error()});
  } else if (*loaded > 0) {
    QEL_INFO(kTarget, "loaded persisted model profiles", {"loaded", *loaded});
  }
  size_t total = 0;
  // Priors go in after the saved profiles. A file that fails to load is logged and skipped, so it
  // stops neither the other files nor the start of the engine.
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

// The last field is read from disk on each call: a model counts as present once its folder under
// models_dir holds model.gguf.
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

// Accepts an id or, failing that, a name in any ASCII letter case. The checks go from the text of
// the name to the real path on disk and deletion comes last, so a refusal leaves the disk as it
// was.
std::expected<void, InferenceError> ModelEngine::remove_model(std::string_view id_or_name) const {
  // The name becomes a folder name that is deleted with all it holds: refuse
  // anything that is not one plain name.
  auto refuse = [&](const char* why) {
    return std::unexpected(InferenceError::inference_failed("refusing to remove " + json::quote(id_or_name) + ": " + why));
  };
  if (id_or_name.empty()) return refuse("empty name");
  const ModelSchema* s = registry_.get(id_or_name);
  if (!s) {
    for (const auto* m : registry_.list()) {
      if (equals_ascii_nocase(m->name, id_or_name)) {
        s = m;
        break;
      }
    }
  }
  if (!s) return std::unexpected(InferenceError::model_not_found(std::string(id_or_name)));
  const std::string& name = s->name;
  // A matching id says nothing about the name as a path: an empty name or "." would mean the
  // models folder itself, ".." its parent, and a separator could lead to some other level.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return refuse("the model's name is not a plain folder name");
  }
  const fs::path base = fs::weakly_canonical(registry_.models_dir());
  const fs::path folder = registry_.models_dir() / name;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is seen as a link even when its target is
  // gone. A folder that does not exist counts as already removed.
  auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return {};
  if (fs::is_symlink(st)) {
    // A link in place of the folder: remove the link, never what it points to.
    fs::remove(folder, ec);
    if (ec) return std::unexpected(InferenceError::io(ec.message()));
    return {};
  }
  // Both sides are resolved before they are compared, so a link higher up in the models path
  // causes no false refusal. With base /m, a folder resolving to /m/a passes because its parent is
  // /m, while /x/a is refused.
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  if (ec || resolved.parent_path() != base) return refuse("the folder lies outside the models folder");
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(InferenceError::io(ec.message()));
  return {};
}

// Adds or replaces one entry in the models file. The first field of RegisterError is true only
// when the caller's schema does not parse; lock, read, parse and write failures on the stored list
// carry false.
std::expected<void, RegisterError> ModelEngine::register_model(std::string_view schema_json) const {
  auto schema = json::from_str<ModelSchema>(schema_json);
  if (!schema) return std::unexpected(RegisterError{true, "invalid model schema: " + schema.error().to_string()});
  const fs::path path = registry_.models_json_path();
  // One writer at a time, across processes, for the whole read-modify-write.
  auto lock = FileLock::acquire(fs::path(path.string() + ".lock"));
  if (!lock) return std::unexpected(RegisterError{false, lock.error()});
  std::vector<ModelSchema> list;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!ec && fs::exists(st)) {
    auto text = read_file(path);
    if (!text) return std::unexpected(RegisterError{false, text.error()});
    auto parsed = json::from_str<std::vector<ModelSchema>>(*text);
    if (!parsed) {
      // Rewriting would lose the user's entries: refuse and leave the file as it is.
      return std::unexpected(RegisterError{false, "cannot register: " + path.string() +
                                                      " holds no readable model list (" +
                                                      parsed.error().to_string() + "); fix or move it first"});
    }
    list = std::move(*parsed);
  }
  // Dropping entries with the same id first makes a second registration replace the earlier one.
  // The replaced entry moves to the end of the list.
  std::erase_if(list, [&](const ModelSchema& m) { return m.id == schema->id; });
  list.push_back(std::move(*schema));
  if (auto w = write_file_atomically(path, write_models_json(list), false); !w) {
    return std::unexpected(RegisterError{false, w.error()});
  }
  return {};
}

// The prompt is taken by value so that the coroutine owns it while it waits for the lock. An
// override returns before the lock, as that path does not read outcomes_.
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
    // The override may be an id or a name. If neither matches, the decision still carries the
    // given text, with a context length of 0.
    const ModelSchema* s = registry_.get(o);
    if (!s) s = registry_.find_by_name(o);
    d.context_length = s ? s->context_length : 0;
    co_return d;
  }
  // The guard has to live until the router returns, because gating and scoring read the profiles
  // in outcomes_ throughout.
  auto guard = co_await outcomes_lock_.read();
  co_return router_.route(prompt, registry_, outcomes_, rng);
}

rt::awaitable<std::vector<ModelProfile>> ModelEngine::model_stats() {
  auto guard = co_await outcomes_lock_.read();
  co_return outcomes_.profiles();
}

// Tries the name first and the id second, the reverse of the override lookup in route_model, so
// the name wins if one text matches both.
rt::awaitable<std::expected<fs::path, InferenceError>> ModelEngine::model_pull(std::string name) {
  const ModelSchema* s = registry_.find_by_name(name);
  if (!s) s = registry_.get(name);
  if (!s) co_return std::unexpected(InferenceError::model_not_found(name));
  co_return co_await files_.ensure_model_files(registry_, s->id);
}

rt::awaitable<std::expected<void, std::string>> ModelEngine::save_profiles() {
  if (profiles_unreadable_) {
    co_return std::unexpected(profiles_path().string() + " could not be read at start; not overwriting it");
  }
  // The guard stays held during the write as well, so an update of outcomes_ may have to wait for
  // the disk.
  auto guard = co_await outcomes_lock_.read();
  co_return write_profiles_json(outcomes_.profiles(), profiles_path());
}

}  // namespace qel::inference
