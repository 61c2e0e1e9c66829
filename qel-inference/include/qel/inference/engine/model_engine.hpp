#pragma once
// The model-management share of the inference engine: its configuration, the
// host facts, the local model table, the registry, the router with its
// breakers, and the outcome tracker (behind an asynchronous read-write lock),
// assembled once per runtime object. Generation, embedding and the other
// inference operations build on these parts elsewhere.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/rt_sync.hpp"
#include "qel/inference/models/adaptive_router.hpp"
#include "qel/inference/models/models.hpp"
#include "qel/inference/models/registry.hpp"
#include "qel/inference/request/error.hpp"
#include "qel/inference/speech/speech.hpp"

namespace qel::inference {

struct InferenceConfig {
  std::filesystem::path models_dir;  // default: $HOME/.qel/models
  std::string generation_model;
  std::string embedding_model = "Qwen3-Embedding-0.6B";
  std::string small_model = "Qwen3-0.6B";
  std::optional<std::string> generation_model_override;
  std::optional<std::string> embedding_model_override;
  std::optional<std::string> classify_model_override;
  // How long a statistics save waits for another writer's lock on the file
  // before it is skipped (the next save retries). Short: saves run inside
  // the calls they follow.
  std::chrono::milliseconds stats_lock_wait{250};

  // $HOME (or ".") / .qel / models, and the host's recommended model.
  static InferenceConfig defaults();
};

// The listing records of list_models and list_models_unified.
struct ModelInfo {
  std::string name;
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
  ModelRole role = ModelRole::Small;
  std::string param_count;
  uint64_t quantized_size_mb = 0;
  bool downloaded = false;
  static auto json_fields() {
    using M = ModelInfo;
    return json::record<M>("ModelInfo", json::field("name", &M::name), json::field("hf_repo", &M::hf_repo),
                           json::field("hf_filename", &M::hf_filename),
                           json::field("tokenizer_repo", &M::tokenizer_repo), json::field("role", &M::role),
                           json::field("param_count", &M::param_count),
                           json::field("quantized_size_mb", &M::quantized_size_mb),
                           json::field("downloaded", &M::downloaded));
  }
};

struct UnifiedModelInfo {
  std::string id;
  std::string name;
  std::string provider;
  std::vector<ModelCapability> capabilities;
  std::string param_count;
  uint64_t size_mb = 0;
  uint64_t context_length = 0;
  bool available = false;
  bool is_local = false;
  static auto json_fields() {
    using U = UnifiedModelInfo;
    return json::record<U>("UnifiedModelInfo", json::field("id", &U::id), json::field("name", &U::name),
                           json::field("provider", &U::provider), json::field("capabilities", &U::capabilities),
                           json::field("param_count", &U::param_count), json::field("size_mb", &U::size_mb),
                           json::field("context_length", &U::context_length),
                           json::field("available", &U::available), json::field("is_local", &U::is_local));
  }
};

// The failure of register_model: a bad schema (ValueError in Python) or a
// file problem (RuntimeError).
struct RegisterError {
  bool invalid_schema = false;
  std::string message;
};

class ModelEngine {
 public:
  // Cannot fail: unreadable statistics or priors files are warned about and skipped.
  explicit ModelEngine(InferenceConfig config, HubSettings hub = HubSettings::from_env());

  std::vector<ModelInfo> list_models() const;
  std::vector<UnifiedModelInfo> list_models_unified() const;
  // Deletes the model's folder in the models folder (nothing to delete is
  // success); waits up to 10 s for a download of the model running in any
  // process to end, then fails naming the model's download lock.
  std::expected<void, InferenceError> remove_model(std::string_view id_or_name) const;
  std::expected<void, RegisterError> register_model(std::string_view schema_json) const;
  rt::awaitable<RoutingDecision> route_model(std::string prompt, Rng* rng = nullptr);
  rt::awaitable<std::vector<ModelProfile>> model_stats();
  rt::awaitable<std::expected<std::filesystem::path, InferenceError>> model_pull(std::string name);
  // The folder of a local GGUF model to load (generation or embedding): a
  // built-in table entry, else a registered model with a local source;
  // missing files are fetched (ModelFiles::local_model_folder).
  rt::awaitable<std::expected<std::filesystem::path, InferenceError>> local_model_files(std::string name);

  // Saves the statistics to outcome_profiles.json, merged under the file's
  // lock with what other engines saved there since (see OutcomeTracker). A
  // lock that stays busy for stats_lock_wait skips the save with a warning.
  // Refused when the file could not be read at start nor be set aside.
  rt::awaitable<std::expected<void, std::string>> save_profiles();

  const InferenceConfig& config() const noexcept { return config_; }
  const HostInfo& host() const noexcept { return host_; }
  const LocalModelTable& local_models() const noexcept { return local_models_; }
  const UnifiedRegistry& registry() const noexcept { return registry_; }
  AdaptiveRouter& router() noexcept { return router_; }
  rt::AsyncRwLock& outcomes_lock() noexcept { return outcomes_lock_; }
  OutcomeTracker& outcomes() noexcept { return outcomes_; }  // only under outcomes_lock()
  std::filesystem::path profiles_path() const { return config_.models_dir / "outcome_profiles.json"; }
  // Transcription, synthesis and the managed speech runtime of this engine.
  SpeechEngine& speech() noexcept { return speech_; }

 private:
  InferenceConfig config_;
  HostInfo host_;
  LocalModelTable local_models_;
  UnifiedRegistry registry_;
  AdaptiveRouter router_;
  rt::AsyncRwLock outcomes_lock_;
  OutcomeTracker outcomes_;  // guarded by outcomes_lock_
  bool profiles_unreadable_ = false;  // set at construction only
  ModelFiles files_;
  SpeechEngine speech_;  // after registry_, which its resolver reads
};

}  // namespace qel::inference
