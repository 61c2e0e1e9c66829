#pragma once
// InferenceEngine: the engine's generation operations on top of the model
// share (ModelEngine: registry, router with its breakers, outcome tracker):
// tracked generation with fallbacks, streamed generation, the local model
// slot, the remote backend, and the saving of statistics. Shared by reference
// count between the runtime object, the memory engine and the executor's
// built-in tools; every operation may run concurrently with the others.
//
// Locks, in the order they may be taken (never two of them held together
// except the first pair, by routing): the outcome tracker's read-write lock
// (ModelEngine), the circuit breakers' mutex; the local slot's read-write
// lock; the statistics-save mutex. No lock is held across a network exchange;
// the local slot's write lock is held for a whole local generation.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/rt_channel.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/inference/backend/model_interface.hpp"
#include "qel/inference/engine/embedding_slot.hpp"
#include "qel/inference/engine/model_engine.hpp"
#include "qel/inference/engine/tasks/grounding.hpp"
#include "qel/inference/remote/protocol.hpp"
#include "qel/inference/remote/remote.hpp"
#include "qel/inference/request/error.hpp"
#include "qel/inference/request/request.hpp"

namespace qel::inference {

struct InferenceResult {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::string model_used;  // display name of the model that answered
  uint64_t latency_ms = 0;
  std::string trace_id;
  std::optional<TokenUsage> usage;
  std::vector<GroundingBox> grounding_boxes;  // not part of any JSON form
};

// The engine's one slot for a loaded local generation model, with the name of
// the model it holds. Shared with streamed generations that outlive the call
// that started them.
struct LocalSlot {
  rt::AsyncRwLock lock;
  std::unique_ptr<LocalTextModel> model;  // guarded by lock
  // Which model `model` is, compared exactly: the registry id it was
  // resolved to, or the table name of one the registry lacks. Guarded by lock.
  std::string key;
  std::string name;  // that model's name; guarded by lock
};

// Exclusive use of the loaded local model until destruction.
struct LocalLease {
  std::shared_ptr<LocalSlot> slot;
  rt::WriteGuard guard;
  LocalTextModel* model = nullptr;
  const std::string& name() const { return slot->name; }
};

// One item of a generation stream: an event, or the failure that ended it
// (after which the stream ends).
using GenerationItem = std::expected<StreamEvent, InferenceError>;

// The receiving end of a streamed generation. The stream ends with nullopt;
// a failed stream delivers its error as the last item. Dropping it stops the
// producer at its next event.
class GenerationStream {
 public:
  using Channel = rt::Channel<GenerationItem>;
  static constexpr std::size_t kCapacity = 64;
  explicit GenerationStream(RemoteStream remote) : remote_(std::move(remote)) {}
  explicit GenerationStream(std::shared_ptr<Channel> local) : local_(std::move(local)) {}
  GenerationStream(GenerationStream&&) noexcept = default;
  GenerationStream& operator=(GenerationStream&&) noexcept = default;
  ~GenerationStream();

  rt::awaitable<std::optional<GenerationItem>> next();

 private:
  std::optional<RemoteStream> remote_;
  std::shared_ptr<Channel> local_;
};

// What a drained stream gave: the accumulated answer, and the failure that
// broke the stream off, if any (the events before it were all delivered).
struct StreamOutcome {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<InferenceError> failure;
};

// Replaceable parts, for tests and tools.
struct EngineParts {
  LocalModelLoader loader;  // empty: default_local_model_loader()
  // Places a local model's files and answers its folder, given the model's
  // name; empty: the model's own files by its id (ModelEngine::local_model_files).
  std::function<rt::awaitable<std::expected<std::filesystem::path, InferenceError>>(std::string name)> download;
  std::shared_ptr<RemoteBackend> remote;  // empty: over the shared HTTP client
  std::optional<LocalDevice> device;      // empty: the CPU
  // Replaces the adaptive router's choice for requests that name no model.
  std::function<RoutingDecision(const RouteRequest&)> route;
  EmbeddingModelLoader embedding_loader;  // empty: default_embedding_model_loader()
};

class InferenceEngine {
 public:
  explicit InferenceEngine(std::shared_ptr<ModelEngine> models, EngineParts parts = {});
  InferenceEngine(const InferenceEngine&) = delete;
  InferenceEngine& operator=(const InferenceEngine&) = delete;

  ModelEngine& models() noexcept { return *models_; }
  const std::shared_ptr<ModelEngine>& shared_models() const noexcept { return models_; }
  const UnifiedRegistry& registry() const noexcept { return models_->registry(); }
  const InferenceConfig& config() const noexcept { return models_->config(); }
  RemoteBackend& remote() noexcept { return *remote_; }
  const std::shared_ptr<LocalSlot>& local_slot() const noexcept { return local_; }
  // The embedding model's slot (retrieval.hpp's embed), apart from the local slot.
  EmbeddingSlot& embedding_slot() noexcept { return *embedding_; }

  // Tracked generation: model choice (choose_model, unless the caller made
  // it beforehand), the candidates one after another, the statistics
  // recorded for the candidate that produced each outcome, then saved. The
  // error of the last candidate when all fail.
  rt::awaitable<std::expected<InferenceResult, InferenceError>> generate_tracked(
      GenerateRequest request, std::optional<RoutingDecision> decision = std::nullopt);
  // generate_tracked's text.
  rt::awaitable<std::expected<std::string, InferenceError>> generate(GenerateRequest request);

  // The model a generation of the request is tried on first, with its
  // fallbacks: the model the request names, else the configured preferred
  // one, else a routing draw (each call draws anew). A caller that sizes
  // what goes into the request to the model's window (a memory context)
  // chooses once and hands the decision to generate_tracked. Fails only for
  // a text that names several models.
  rt::awaitable<std::expected<RoutingDecision, InferenceError>> choose_model(const GenerateRequest& request);

  // One attempt on the chosen model, no fallbacks and no statistics. Fails
  // before any event (unknown model, a load or a refused request).
  rt::awaitable<std::expected<GenerationStream, InferenceError>> generate_stream(GenerateRequest request);
  // Drains generate_stream: each event goes to on_event (its JSON text, keys
  // sorted) and into the accumulated answer. Fails only when the stream
  // cannot start; a stream broken off later reports its failure in the outcome.
  using EventSink = std::function<rt::awaitable<void>(const StreamEvent& event, std::string json)>;
  rt::awaitable<std::expected<StreamOutcome, InferenceError>> forward_stream(GenerateRequest request,
                                                                             EventSink on_event);

  // The local slot holds the model the text names (the registry's rule,
  // UnifiedRegistry::resolve, else a table entry by name), loaded (after
  // fetching its own files) when it holds none or another one.
  rt::awaitable<std::expected<void, InferenceError>> ensure_local_model(std::string name);
  // ensure_local_model and exclusive use of the model, in one step: the
  // model in the lease is always the one named.
  rt::awaitable<std::expected<LocalLease, InferenceError>> lease_local_model(std::string name);
  // Empties the local slot (after a failed attempt).
  rt::awaitable<void> unload_local_model();

  // Writes outcome_profiles.json and key_pool_stats.json into the models
  // folder. Saves run one at a time, each from a fresh copy of the
  // statistics, and each file is replaced atomically; failures are only logged.
  rt::awaitable<void> auto_save_stats();

  // Candidate models for a capability (see capability.hpp).
  std::expected<std::vector<ModelSchema>, InferenceError> resolve_model_for(
      ModelCapability c, const std::optional<std::string>& model) const;
  std::expected<std::vector<ModelSchema>, InferenceError> resolve_capability_model(
      ModelCapability c, const std::optional<std::string>& model) const;

 private:
  struct Attempt;
  struct LocalChoice {
    std::string key;   // LocalSlot::key
    std::string name;  // LocalSlot::name
  };
  std::expected<LocalChoice, InferenceError> local_choice(std::string_view text) const;
  rt::awaitable<std::expected<InferenceResult, InferenceError>> generate_pipeline(
      GenerateRequest request, std::optional<RoutingDecision> chosen);
  rt::awaitable<Attempt> run_candidate(const std::string& id, const GenerateRequest& request);
  rt::awaitable<std::expected<std::string, InferenceError>> run_local(const std::string& name,
                                                                      const GenerateRequest& request);
  rt::awaitable<std::expected<void, InferenceError>> load_into(LocalSlot& slot, const LocalChoice& choice);

  std::shared_ptr<ModelEngine> models_;
  std::shared_ptr<RemoteBackend> remote_;
  std::shared_ptr<LocalSlot> local_ = std::make_shared<LocalSlot>();
  LocalModelLoader loader_;
  std::function<rt::awaitable<std::expected<std::filesystem::path, InferenceError>>(std::string)> download_;
  LocalDevice device_ = LocalDevice::Cpu;
  std::function<RoutingDecision(const RouteRequest&)> route_;
  rt::AsyncMutex save_mu_;  // one statistics save at a time
  std::unique_ptr<EmbeddingSlot> embedding_;  // built with the engine, loads on first use
};

// Whether a model of this source runs through the remote backend: hosted
// APIs, proprietary endpoints, and OpenAI-compatible servers on this machine
// (Ollama, vLLM-MLX). Local GGUF and MLX models run in the process.
bool runs_remotely(const ModelSource& source) noexcept;

// The "done" instruction the remote path adds to the system text when the
// request offers a tool named done.
extern const char* const kDoneInstruction;

// Words of a text: maximal runs of characters without the White_Space property.
uint64_t count_words(std::string_view text);

}  // namespace qel::inference
