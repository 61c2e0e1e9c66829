/*
 * Keeps one embedding model that is loaded on first use and shared by later calls, and turns the
 * resulting vectors into JSON. A call to embed first passes through ensure_loaded, which asks the
 * folder source for the model's files and hands them to the loader, then runs the model under the
 * write lock. A failed load stores nothing, so the next call tries again.
 */
#include <cmath>

#include "qel/base/json.hpp"
#include "qel/inference/engine/embedding_slot.hpp"

namespace qel::inference {

EmbeddingSlot::EmbeddingSlot(std::string model_name, LocalDevice device, EmbeddingFolderSource folders,
                             EmbeddingModelLoader loader)
    : model_name_(std::move(model_name)),
      device_(device),
      folders_(std::move(folders)),
      loader_(std::move(loader)) {}

bool EmbeddingSlot::loaded() {
  // Never waits: while a load or an embedding holds the write lock this answers false, even if a
  // model is there.
  auto guard = lock_.try_read();
  return guard && model_ != nullptr;
}

rt::awaitable<std::expected<void, InferenceError>> EmbeddingSlot::ensure_loaded() {
  {
    auto read = co_await lock_.read();
    if (model_) co_return std::expected<void, InferenceError>{};
  }
  auto write = co_await lock_.write();
  // Checked again because another caller may have finished the load between the two locks.
  if (model_) co_return std::expected<void, InferenceError>{};
  auto folder = co_await folders_(model_name_);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  auto model = loader_(*folder, device_);
  if (!model) co_return std::unexpected(std::move(model).error());
  model_ = std::move(*model);
  co_return std::expected<void, InferenceError>{};
}

rt::awaitable<std::expected<std::vector<std::vector<float>>, InferenceError>> EmbeddingSlot::embed(
    const EmbedRequest& request) {
  const std::string instruction = request.instruction.value_or(std::string(kDefaultEmbedInstruction));
  if (auto ready = co_await ensure_loaded(); !ready) co_return std::unexpected(std::move(ready).error());
  // The write lock, not a read lock, so that one batch at a time uses the model.
  auto write = co_await lock_.write();
  co_return model_->embed_all(request.texts, request.is_query, instruction);
}

std::string embeddings_json_text(const std::vector<std::vector<float>>& vectors) {
  std::string out = "[";
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    for (size_t j = 0; j < vectors[i].size(); ++j) {
      if (j > 0) out += ',';
      json::write_f32(out, vectors[i][j]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

json::Value embeddings_value(const std::vector<std::vector<float>>& vectors) {
  json::Array outer;
  outer.reserve(vectors.size());
  for (const auto& v : vectors) {
    json::Array inner;
    inner.reserve(v.size());
    // JSON has no NaN or infinity, so such a component becomes null and the vector keeps its
    // length.
    for (float f : v) inner.push_back(std::isfinite(f) ? json::Value(f) : json::Value(nullptr));
    outer.push_back(json::Value(std::move(inner)));
  }
  return json::Value(std::move(outer));
}

}  // namespace qel::inference
