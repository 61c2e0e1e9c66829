#pragma once
// EmbeddingSlot: the engine's one embedding model, loaded on first use (its
// files fetched when missing) and kept for the life of the engine; separate
// from the local generation slot, so an embedding batch and a local
// generation run at the same time.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/rt_sync.hpp"
#include "qel/inference/backend/model_interface.hpp"
#include "qel/inference/models/models.hpp"
#include "qel/inference/request/error.hpp"
#include "qel/inference/request/requests.hpp"

namespace qel::inference {

// How the slot finds its model's folder: a table entry's or a registered
// local model's files, fetched when missing (ModelEngine::local_model_files
// in the engine). Tests hand a folder they prepared.
using EmbeddingFolderSource =
    std::function<rt::awaitable<std::expected<std::filesystem::path, InferenceError>>(std::string name)>;

class EmbeddingSlot {
 public:
  EmbeddingSlot(std::string model_name, LocalDevice device, EmbeddingFolderSource folders,
                EmbeddingModelLoader loader = default_embedding_model_loader());

  // One vector per text, in order: queries (with the request's instruction or
  // the default one) when is_query is set, documents otherwise. The request's
  // model is not consulted. Loads the model first when the slot is empty (a
  // failed load leaves it empty: the next call tries again); the whole batch
  // then holds the slot exclusively. The first failure drops every vector.
  rt::awaitable<std::expected<std::vector<std::vector<float>>, InferenceError>> embed(const EmbedRequest& request);

  bool loaded();  // for tests: whether a model is held

 private:
  rt::awaitable<std::expected<void, InferenceError>> ensure_loaded();

  std::string model_name_;
  LocalDevice device_;
  EmbeddingFolderSource folders_;
  EmbeddingModelLoader loader_;
  rt::AsyncRwLock lock_;
  std::unique_ptr<EmbeddingModel> model_;  // guarded by lock_; never replaced once set
};

// The vectors as a compact JSON array of arrays; each component written at
// 32-bit precision (1 as 1.0), a component that is not finite as null.
std::string embeddings_json_text(const std::vector<std::vector<float>>& vectors);
// The same as a document value (numbers as JSON numbers, null when not finite).
json::Value embeddings_value(const std::vector<std::vector<float>>& vectors);

}  // namespace qel::inference
