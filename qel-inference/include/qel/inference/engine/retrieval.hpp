#pragma once
// The engine's non-generative operations: embeddings with the local embedding
// model, reranking with a yes/no reranker model through tracked generation,
// and classification with a small local generation model.
#include <expected>
#include <vector>

#include "qel/base/rt_sync.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "qel/inference/engine/rerank.hpp"
#include "qel/inference/engine/tasks/classify.hpp"
#include "qel/inference/request/error.hpp"
#include "qel/inference/request/requests.hpp"

namespace qel::inference {

// One vector per text, in order, from the engine's embedding slot (see
// EmbeddingSlot::embed): the request's model plays no part.
rt::awaitable<std::expected<std::vector<std::vector<float>>, InferenceError>> embed(InferenceEngine& engine,
                                                                                     EmbedRequest request);

// Documents ordered by the reranker's verdicts. No documents: an empty answer
// without a model, whatever else the request holds. Otherwise the model must
// be given, registered (by name, then id) and declare the rerank capability;
// each document then gets one tracked generation, one after another, and the
// first failure fails the whole call.
rt::awaitable<std::expected<RerankResult, InferenceError>> rerank(InferenceEngine& engine, RerankRequest request);

// One local generation on the request's model (else the configured classify
// model, else a small model chosen for the host), scored against the labels.
rt::awaitable<std::expected<std::vector<ClassifyResult>, InferenceError>> classify(InferenceEngine& engine,
                                                                                   ClassifyRequest request);

}  // namespace qel::inference
