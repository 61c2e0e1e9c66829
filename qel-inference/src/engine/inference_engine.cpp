// Tracked generation with its candidate loop, the local slot, and the saving
// of statistics. Streamed generation lives in generation_stream.cpp.
#include "qel/inference/engine/inference_engine.hpp"

#include <chrono>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/engine/tasks/generate.hpp"
#include "qel/inference/models/capability.hpp"
#include "qel/inference/models/system_files.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qel_inference";

// Uses the steady clock, so a change of the system time cannot make the figure jump. Fractions are
// cut off: 1.9 ms gives 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Looks for a tool of the shape {"function": {"name": "done"}}. Entries of another shape are
// skipped rather than reported.
bool offers_done_tool(const std::optional<json::Array>& tools) {
  if (!tools) return false;
  for (const json::Value& t : *tools) {
    const json::Value* fn = t.is_object() ? t.find("function") : nullptr;
    if (!fn || !fn->is_object()) continue;
    const json::Value* name = fn->find("name");
    if (name && name->get_string() && *name->get_string() == "done") return true;
  }
  return false;
}

// Judges by the error's wording: a text with "API returned 404" counts, unless
// error_names_rate_limit claims it. generate_pipeline charges the breaker a second time for such
// an error, so a change of that wording changes how breakers count.
bool is_client_error(std::string_view text) {
  return text.find("API returned 4") != std::string_view::npos && !error_names_rate_limit(text);
}

}  // namespace

// Joined to the system text of remote requests whose tools include `done`; see run_candidate.
const char* const kDoneInstruction =
    "IMPORTANT: When calling the `done` tool, the `result` field MUST contain a DETAILED summary of everything you "
    "found and did. This is the ONLY output the user sees. Do NOT just say 'completed' \u2014 include specific "
    "findings, data, and conclusions.";

// The switch names each kind and has no default, so that a compiler can warn when a new one is
// added. True sends the model to the remote backend, false to the local slot.
bool runs_remotely(const ModelSource& source) noexcept {
  switch (source.kind()) {
    case ModelSource::Kind::RemoteApi:
    case ModelSource::Kind::Proprietary:
    case ModelSource::Kind::Ollama:
    case ModelSource::Kind::VllmMlx: return true;
    case ModelSource::Kind::Local:
    case ModelSource::Kind::Mlx: return false;
  }
  return false;
}

// Takes the place of the completion token count when a reply carries no usage, as replies of the
// local model do.
uint64_t count_words(std::string_view text) { return text::split_whitespace(text).size(); }

// What run_candidate hands back for one candidate: the name to show, the reply or error, and
// whether the failure may count against the model.
struct InferenceEngine::Attempt {
  std::string display;
  std::expected<ProtocolResponse, InferenceError> result;
  // Failed before anything was sent or loaded: a name no model has, a model
  // that cannot run here (no key for it, not a model this entry runs, a
  // local kind this build has no backend for). It says nothing of how the
  // model serves.
  bool refused = false;
};

// Parts left empty get defaults: a remote backend on the shared HTTP client with limits from the
// environment, the default loaders and the CPU. The download hook and the route hook may stay
// empty and are tested before each use.
InferenceEngine::InferenceEngine(std::shared_ptr<ModelEngine> models, EngineParts parts)
    : models_(std::move(models)),
      remote_(parts.remote ? std::move(parts.remote) : std::make_shared<RemoteBackend>(http::Client::shared(), RemoteLimits::from_env())),
      loader_(parts.loader ? std::move(parts.loader) : default_local_model_loader()),
      download_(std::move(parts.download)),
      device_(parts.device.value_or(LocalDevice::Cpu)),
      route_(std::move(parts.route)) {
  // Read through the member, since the parameter has been moved from. The folder lambda below
  // keeps `this`, so the engine must outlive any use of the embedding slot and stay at its
  // address.
  const InferenceConfig& config = models_->config();
  embedding_ = std::make_unique<EmbeddingSlot>(
      config.embedding_model_override.value_or(config.embedding_model), device_,
      [this](std::string name) -> rt::awaitable<std::expected<fs::path, InferenceError>> {
        if (download_) co_return co_await download_(std::move(name));
        co_return co_await models_->local_model_files(std::move(name));
      },
      parts.embedding_loader ? std::move(parts.embedding_loader) : default_embedding_model_loader());
}

// ------------------------------------------------------------------ local slot

std::expected<InferenceEngine::LocalChoice, InferenceError> InferenceEngine::local_choice(std::string_view text) const {
  // Turns a model text into the key the slot is compared by and the name a download is asked for.
  // For a registered model the key is its id, so two models that share a name never pass for each
  // other in the slot.
  auto found = registry().resolve(text);
  if (found) {
    // A model that resolves but is of another kind, Mlx included, is refused here, before any lock
    // is taken or file fetched.
    if ((*found)->source.kind() != ModelSource::Kind::Local) {
      return std::unexpected(InferenceError::model_not_found(std::string(text)));
    }
    return LocalChoice{(*found)->id, (*found)->name};
  }
  // Other errors, such as a text that fits several models, go back to the caller instead of being
  // retried as a plain name.
  if (found.error().code != InferenceError::Code::ModelNotFound) return std::unexpected(std::move(found).error());
  // Not registered: a table entry of that name (its catalogue entry replaced
  // under its id), else a name the files step reports as not found.
  if (const LocalModelSpec* m = models_->local_models().find(text)) return LocalChoice{m->name, m->name};
  return LocalChoice{std::string(text), std::string(text)};
}

// Fetches the files first and only then gives up the held model. A failed fetch therefore leaves
// the old model usable, while a failed load leaves the slot empty.
rt::awaitable<std::expected<void, InferenceError>> InferenceEngine::load_into(LocalSlot& slot, const LocalChoice& choice) {
  // The caller holds the slot's write lock: every other user waits for the load.
  std::expected<fs::path, InferenceError> folder;
  // The download hook is given the name, the lookup through models_ the key.
  if (download_) {
    folder = co_await download_(choice.name);
  } else {
    folder = co_await models_->local_model_files(choice.key);
  }
  if (!folder) co_return std::unexpected(folder.error());
  // The model held so far goes before the next one loads: both need memory.
  slot.model.reset();
  // Cleared along with the model, so that a failed load below cannot leave a key that describes
  // nothing.
  slot.key.clear();
  slot.name.clear();
  auto model = loader_(*folder, device_);
  if (!model) co_return std::unexpected(model.error());
  slot.model = std::move(*model);
  // Set only once the model is in place: callers take a matching key together with a model as
  // proof that nothing needs loading.
  slot.key = choice.key;
  slot.name = choice.name;
  co_return std::expected<void, InferenceError>{};
}

// Loads the model without keeping the slot. Once this returns, another request may replace the
// model, so code that goes on to use it must take a lease instead.
rt::awaitable<std::expected<void, InferenceError>> InferenceEngine::ensure_local_model(std::string name) {
  auto choice = local_choice(name);
  if (!choice) co_return std::unexpected(std::move(choice).error());
  {
    auto read = co_await local_->lock.read();
    if (local_->model && local_->key == choice->key) co_return std::expected<void, InferenceError>{};
  }
  auto write = co_await local_->lock.write();
  // Another caller may have loaded the same model while this one waited for the write lock;
  // without this second look it would be loaded twice.
  if (local_->model && local_->key == choice->key) co_return std::expected<void, InferenceError>{};
  co_return co_await load_into(*local_, *choice);
}

// Gives exclusive use of the slot with the wanted model in it. The write guard travels inside the
// lease, so no one can swap or unload the model until the lease is gone; the raw model pointer
// must not be kept beyond that.
rt::awaitable<std::expected<LocalLease, InferenceError>> InferenceEngine::lease_local_model(std::string name) {
  auto choice = local_choice(name);
  if (!choice) co_return std::unexpected(std::move(choice).error());
  LocalLease lease;
  lease.slot = local_;
  lease.guard = co_await local_->lock.write();
  // Tested under the write lock itself, so the answer still holds when the pointer is taken below.
  if (!(local_->model && local_->key == choice->key)) {
    auto loaded = co_await load_into(*local_, *choice);
    if (!loaded) co_return std::unexpected(loaded.error());
  }
  lease.model = local_->model.get();
  co_return lease;
}

rt::awaitable<void> InferenceEngine::unload_local_model() {
  // Declared outside the block so that the model is destroyed after the lock is released: freeing
  // it then holds up no other user of the slot. Taking the lock waits for a running generation to
  // end.
  std::unique_ptr<LocalTextModel> dropped;
  {
    auto write = co_await local_->lock.write();
    dropped = std::move(local_->model);
    local_->key.clear();
    local_->name.clear();
  }
}

// The lease lives until the coroutine ends, which covers the whole generation. A failed lease
// returns its error with nothing generated.
rt::awaitable<std::expected<std::string, InferenceError>> InferenceEngine::run_local(const std::string& name,
                                                                                     const GenerateRequest& request) {
  auto lease = co_await lease_local_model(name);
  if (!lease) co_return std::unexpected(lease.error());
  // No suspension from here on: the generation keeps this thread and the slot.
  co_return local_generate(*lease->model, request, thread_rng());
}

// ------------------------------------------------------------- tracked generation

rt::awaitable<InferenceEngine::Attempt> InferenceEngine::run_candidate(const std::string& id,
                                                                       const GenerateRequest& request) {
  // A copy, so that the schema stays valid across the suspensions below whatever happens to the
  // registry's entry.
  std::optional<ModelSchema> schema;
  auto found = registry().resolve(id);
  if (found) schema = **found;
  // The empty error is only a starting value; each path below replaces it.
  Attempt a{schema ? schema->name : id, std::unexpected(InferenceError::inference_failed(""))};
  if (!found && found.error().code == InferenceError::Code::ModelNotFound && !models_->local_models().find(id)) {
    // Neither registered nor a table model: no model has this name.
    a.result = std::unexpected(std::move(found).error());
    a.refused = true;
    co_return a;
  }
  // A text without a schema also comes this way: it is either a name from the local model table or
  // one that failed to resolve for another reason, which local_choice then reports as a refusal.
  if (!schema || !runs_remotely(schema->source)) {
    // By id: the name may be another model's too. A model of a local kind
    // this slot cannot hold is refused before anything is loaded.
    const std::string key = schema ? schema->id : id;
    // Run here as well as inside the lease, because only at this point can a refusal be told apart
    // from a failure to load or generate.
    if (auto choice = local_choice(key); !choice) {
      a.result = std::unexpected(std::move(choice).error());
      a.refused = true;
      co_return a;
    }
    auto text = co_await run_local(key, request);
    if (!text) {
      a.result = std::unexpected(text.error());
    } else {
      a.result = ProtocolResponse{std::nullopt, std::move(*text), {}};
    }
    co_return a;
  }
  RemoteRequest rr;
  rr.prompt = request.prompt;
  if (offers_done_tool(request.tools)) {
    // The instruction follows the request's own context after a blank line. Without a context the
    // system text starts with that blank line.
    rr.system = request.context.value_or("") + "\n\n" + kDoneInstruction;
  } else {
    rr.system = request.context;
  }
  const auto& sp = schema->supported_params;
  // An empty list is read as no restriction. A list that omits Temperature makes the request carry
  // -1.0 in place of the caller's value.
  bool takes_temperature = sp.empty() || std::find(sp.begin(), sp.end(), SupportedParam::Temperature) != sp.end();
  rr.temperature = takes_temperature ? request.params.temperature : -1.0;
  rr.max_tokens = request.params.max_tokens;
  rr.budget_tokens = request.params.budget_tokens;
  rr.tools = request.tools;
  rr.images = request.images;
  rr.messages = request.messages;
  rr.cache_control = request.cache_control;
  // Set by the remote backend through the pointer. An error with the flag still false is a
  // refusal; once something was sent, the error counts against the model.
  bool sent = false;
  a.result = co_await remote_->execute_request(*schema, std::move(rr), &sent);
  a.refused = !a.result && !sent;
  co_return a;
}

// Walks the candidates in order until one answers, and settles the routed trace as success,
// failure or discarded on the way. A caller that already holds a routing decision passes it in,
// and no second choice is made.
rt::awaitable<std::expected<InferenceResult, InferenceError>> InferenceEngine::generate_pipeline(
    GenerateRequest request, std::optional<RoutingDecision> chosen) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t prompt_tokens = estimate_prompt_tokens(request);
  const UnifiedRegistry& reg = registry();

  RoutingDecision decision;
  if (chosen) {
    decision = std::move(*chosen);
  } else {
    auto made = co_await choose_model(request);
    if (!made) co_return std::unexpected(std::move(made).error());
    decision = std::move(*made);
  }
  // Only logged: the request goes on unshortened, and the model's answer or error decides.
  if (decision.needs_compaction) {
    QEL_INFO(kTarget, "prompt exceeds model context window \u2014 compaction or truncation needed",
             {"model", decision.model_name}, {"prompt_tokens", prompt_tokens},
             {"context_window", decision.context_length});
  }
  std::string trace_id;
  {
    // The trace is opened before the first attempt, under a write lock held just for this line, so
    // that other requests can use the statistics while the model works.
    auto write = co_await models_->outcomes_lock().write();
    trace_id = models_->outcomes().next_trace_id(decision.model_id, decision.task, decision.reason);
  }
  QEL_DEBUG(kTarget, "adaptive-routed generate request", {"model", decision.model_name},
            {"strategy", json::enum_name(decision.strategy)}, {"reason", decision.reason}, {"trace", trace_id});

  // A budget set by the caller is left alone. The 8000 is written into the request itself, so
  // fallbacks receive it too, although only the first model's parameters were looked at.
  if (request.params.budget_tokens == 0 && decision.complexity == TaskComplexity::Complex) {
    const ModelSchema* s = reg.get(decision.model_id);
    if (s && std::find(s->supported_params.begin(), s->supported_params.end(), SupportedParam::ExtendedThinking) !=
                 s->supported_params.end()) {
      request.params.budget_tokens = 8000;
      QEL_INFO(kTarget, "auto-enabled extended thinking for complex task", {"model", decision.model_name},
               {"budget", 8000});
    }
  }

  std::vector<std::string> candidates;
  // The chosen model comes first, then the fallbacks in the router's order. A decision for an
  // explicitly named model made by choose_model has no fallbacks, so only that model is tried.
  candidates.push_back(decision.model_id);
  candidates.insert(candidates.end(), decision.fallbacks.begin(), decision.fallbacks.end());
  CircuitBreakers& breakers = models_->router().breakers();
  std::optional<InferenceError> last_error;
  bool recorded = false;  // a failure went into the statistics
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& id = candidates[i];
    const auto attempt_start = std::chrono::steady_clock::now();
    Attempt attempt = co_await run_candidate(id, request);
    const uint64_t attempt_ms = elapsed_ms(attempt_start);
    if (attempt.result) {
      ProtocolResponse& reply = *attempt.result;
      // Two spans are kept. If the first candidate fails after 300 ms and the second answers in
      // 200 ms, the statistics get 200 for the second, while the caller sees at least 500.
      const uint64_t latency_ms = elapsed_ms(start);
      // Counts reported by the model win; otherwise words stand in for completion tokens and the
      // earlier estimate for prompt tokens.
      const uint64_t completion =
          reply.usage ? reply.usage->completion_tokens : count_words(reply.text);
      const uint64_t input = reply.usage ? reply.usage->prompt_tokens : prompt_tokens;
      {
        // The outcome belongs to the candidate that produced it: the routed
        // trace for the first, a trace of its own for a fallback.
        auto write = co_await models_->outcomes_lock().write();
        OutcomeTracker& t = models_->outcomes();
        std::string trace = i == 0 ? trace_id : t.next_trace_id(id, decision.task, "fallback");
        t.record_call(trace, attempt_ms, input, completion);
        if (i != 0) t.discard_pending(trace_id);
      }
      breakers.record_success(id);
      co_await auto_save_stats();
      InferenceResult result;
      // Must come before the next line, which moves the text away.
      result.grounding_boxes = parse_grounding_boxes(reply.text);
      result.text = std::move(reply.text);
      result.tool_calls = std::move(reply.tool_calls);
      result.usage = reply.usage;
      result.model_used = std::move(attempt.display);
      result.latency_ms = latency_ms;
      result.trace_id = std::move(trace_id);
      co_return result;
    }
    InferenceError error = std::move(attempt.result).error();
    if (attempt.refused || error.code == InferenceError::Code::InvalidRequest) {
      // Refused before anything was sent: it says nothing of the model, so
      // neither its statistics nor its breaker hear of it, and the loaded
      // local model stays.
      QEL_INFO(kTarget, "request refused before sending, trying next fallback", {"model", attempt.display},
               {"error", error.to_string()});
      // Only the first candidate has an open trace at this point. A fallback gets one only when
      // its outcome is recorded, so there is nothing to discard for it.
      if (i == 0) {
        auto write = co_await models_->outcomes_lock().write();
        models_->outcomes().discard_pending(trace_id);
      }
      last_error = std::move(error);
      continue;
    }
    const std::string text = error.to_string();
    // Used for the log line alone: the place of this id in the list, counted from one. With three
    // different candidates and the first failing, position is 1 and remaining is 2.
    size_t position = candidates.size();
    for (size_t j = 0; j < candidates.size(); ++j) {
      if (candidates[j] == id) {
        position = j + 1;
        break;
      }
    }
    QEL_WARN(kTarget, "model failed, trying next fallback immediately", {"model", attempt.display},
             {"error", text}, {"remaining", static_cast<uint64_t>(candidates.size() - position)});
    {
      auto write = co_await models_->outcomes_lock().write();
      OutcomeTracker& t = models_->outcomes();
      std::string trace = i == 0 ? trace_id : t.next_trace_id(id, decision.task, "fallback");
      t.record_failure(trace, text);
    }
    recorded = true;
    breakers.record_failure(id);
    // A client error weighs double: with the line above, one such failure is recorded twice.
    if (is_client_error(text)) breakers.record_failure(id);
    // Empties the local slot after any failure that was not a refusal, remote ones included. It
    // waits for the slot's write lock, so a generation of another request ends first.
    co_await unload_local_model();
    last_error = std::move(error);
  }
  // Refusals alone changed nothing worth rewriting the files for.
  if (recorded) co_await auto_save_stats();
  // The caller sees the error of the last candidate tried, even when that was a refusal and an
  // earlier one had failed after sending.
  co_return std::unexpected(last_error ? std::move(*last_error) : InferenceError::inference_failed("no models available"));
}

// Wraps the pipeline in a log span. The span may be null, hence the test, and on failure it keeps
// only max_tokens.
rt::awaitable<std::expected<InferenceResult, InferenceError>> InferenceEngine::generate_tracked(
    GenerateRequest request, std::optional<RoutingDecision> decision) {
  log::SpanRef span = log::new_span(log::Level::info, kTarget, "inference.generate",
                                    {{"max_tokens", request.params.max_tokens.value}});
  auto result = co_await generate_pipeline(std::move(request), std::move(decision));
  if (span && result) {
    span->record({"model", result->model_used});
    span->record({"latency_ms", result->latency_ms});
    if (result->usage) {
      span->record({"prompt_tokens", result->usage->prompt_tokens});
      span->record({"completion_tokens", result->usage->completion_tokens});
    }
  }
  co_return result;
}

// Keeps the text alone: tool calls, usage and the trace id are dropped. Callers that need those
// use generate_tracked.
rt::awaitable<std::expected<std::string, InferenceError>> InferenceEngine::generate(GenerateRequest request) {
  auto r = co_await generate_tracked(std::move(request));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::move(r->text);
}

// ------------------------------------------------------------------ statistics

rt::awaitable<void> InferenceEngine::auto_save_stats() {
  // One save at a time, each taking its copy of the statistics after the
  // previous save ended: a later save never writes older figures.
  auto guard = co_await save_mu_.lock();
  // A failure here is logged and passed over: the key statistics below are still tried, and the
  // generation's result is not affected.
  if (auto saved = co_await models_->save_profiles(); !saved) {
    QEL_DEBUG(kTarget, "auto-save outcomes failed: " + saved.error());
  }
  const fs::path& dir = config().models_dir;
  if (auto made = create_private_folders(dir); !made) {
    QEL_DEBUG(kTarget, "auto-save key pool stats failed: " + made.error());
    co_return;
  }
  // The whole file is this engine's view, so a busy lock only skips a save.
  const fs::path key_stats = dir / "key_pool_stats.json";
  // Three outcomes: an error, an empty value when the wait ran out, or the lock. The variable
  // stays in scope through the whole if chain, so the lock is still held while save_stats writes.
  auto lock = co_await lock_for_rewrite(key_stats, config().stats_lock_wait);
  if (!lock) {
    QEL_DEBUG(kTarget, "auto-save key pool stats failed: " + lock.error());
  } else if (!*lock) {
    QEL_WARN(kTarget, "statistics save skipped: another writer holds the file's lock; the next save retries",
             {"path", key_stats.string()}, {"waited_ms", static_cast<uint64_t>(config().stats_lock_wait.count())});
  } else if (auto saved = remote_->key_pool().save_stats(dir); !saved) {
    QEL_DEBUG(kTarget, "auto-save key pool stats failed: " + saved.error());
  }
}

// ------------------------------------------------------------------ resolution

std::expected<std::vector<ModelSchema>, InferenceError> InferenceEngine::resolve_model_for(
    ModelCapability c, const std::optional<std::string>& model) const {
  // The qualified name picks the free function; unqualified, the call would find this member.
  return inference::resolve_model_for(registry(), c, model);
}

std::expected<std::vector<ModelSchema>, InferenceError> InferenceEngine::resolve_capability_model(
    ModelCapability c, const std::optional<std::string>& model) const {
  return inference::resolve_capability_model(registry(), c, model);
}

}  // namespace qel::inference
