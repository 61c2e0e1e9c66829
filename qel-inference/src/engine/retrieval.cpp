// The engine's non-generative operations: embed, rerank and classify.
#include "qel/inference/engine/retrieval.hpp"

#include <algorithm>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "qel/base/random.hpp"
#include "qel/inference/engine/tasks/generate.hpp"
#include "qel/inference/models/router.hpp"

namespace qel::inference {

// The request is a by-value parameter, so it lives in this coroutine's frame until the slot has
// answered; the engine is only borrowed and must outlive the call.
rt::awaitable<std::expected<std::vector<std::vector<float>>, InferenceError>> embed(InferenceEngine& engine,
                                                                                     EmbedRequest request) {
  co_return co_await engine.embedding_slot().embed(request);
}

// Runs one generation per document, each awaited before the next starts, so the time grows with
// the number of documents. The first generation that fails ends the call and the scores gathered
// so far are lost. An empty document list succeeds even when no model is named, because that check
// comes first.
rt::awaitable<std::expected<RerankResult, InferenceError>> rerank(InferenceEngine& engine, RerankRequest request) {
  if (request.documents.empty()) co_return RerankResult{};
  if (!request.model) {
    co_return std::unexpected(
        InferenceError::inference_failed("no reranker model available \u2014 pull a Qwen3-Reranker model first"));
  }
  // Only ModelNotFound is reworded to name the model; other registry errors pass through
  // unchanged.
  auto found = engine.registry().resolve(*request.model);
  if (!found && found.error().code == InferenceError::Code::ModelNotFound) {
    co_return std::unexpected(InferenceError::inference_failed("rerank: unknown reranker model " + *request.model));
  }
  if (!found) co_return std::unexpected(std::move(found).error());
  // Copied because it is read again after every suspension in the loop below; a reference would
  // depend on the registry entry staying in place.
  const ModelSchema schema = **found;
  if (std::find(schema.capabilities.begin(), schema.capabilities.end(), ModelCapability::Rerank) ==
      schema.capabilities.end()) {
    co_return std::unexpected(
        InferenceError::inference_failed("model " + schema.name + " does not declare the Rerank capability"));
  }
  const std::string instruction = request.instruction.value_or(std::string(kDefaultRerankInstruction));
  std::vector<RerankedDocument> scored;
  scored.reserve(request.documents.size());
  for (size_t i = 0; i < request.documents.size(); ++i) {
    GenerateRequest g;
    g.prompt = rerank_prompt(instruction, request.query, request.documents[i]);
    g.model = schema.id;
    g.params = rerank_params();
    auto answer = co_await engine.generate(std::move(g));
    if (!answer) co_return std::unexpected(std::move(answer).error());
    // The input position travels with the score, so a result can be traced back to the request
    // after sorting.
    scored.push_back({i, rerank_score(*answer, schema.name), request.documents[i]});
  }
  // top_n comes in only here, after every document was scored, so a small value saves no
  // generation.
  co_return RerankResult{rank_documents(std::move(scored), request.top_n), schema.name};
}

// The model named in the request wins over the configured override, and the router is asked only
// when neither is set.
rt::awaitable<std::expected<std::vector<ClassifyResult>, InferenceError>> classify(InferenceEngine& engine,
                                                                                   ClassifyRequest request) {
  std::string model;
  if (request.model) {
    model = *request.model;
  } else if (engine.config().classify_model_override) {
    model = *engine.config().classify_model_override;
  } else {
    model = route_small_task(engine.models().host(), engine.models().local_models());
    QEL_DEBUG("qel_inference", "auto-routed classify request", {"model", model});
  }
  GenerateRequest g;
  g.prompt = classify_prompt(request.labels, request.text);
  g.params = classify_params();
  // The lease loads the named model when the slot is empty or holds another
  // one (also when a failed attempt elsewhere emptied it in between), and
  // keeps the slot for this one generation.
  auto lease = co_await engine.lease_local_model(model);
  if (!lease) co_return std::unexpected(std::move(lease).error());
  // This call does not suspend: it holds the thread and the lease from the prompt to the last
  // token. The generator is fetched after the await, so it belongs to the thread that now runs.
  auto answer = local_generate(*lease->model, g, thread_rng());
  // Released before the answer is checked, so the slot is freed on success and failure alike;
  // scoring needs only the text.
  lease->guard.unlock();
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return score_labels(*answer, request.labels);
}

}  // namespace qel::inference
