#pragma once
// EmbeddingModel: what the inference engine needs of the loaded local
// embedding model — one vector of unit length per text, as a document or as a
// query with an instruction. The tensor work lives in the backend behind this
// interface; tests put a scripted model here.
//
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
#include "qel/inference/error.hpp"
#include "qel/inference/local_text_model.hpp"
#include "qel/inference/models.hpp"
#include "qel/inference/requests.hpp"

namespace qel::inference {

inline constexpr std::string_view kDefaultEmbedInstruction = "Retrieve relevant memory facts";

class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  // A document, embedded as it is.
  virtual std::expected<std::vector<float>, InferenceError> embed(std::string_view text) = 0;
  // A query: the backend embeds "Instruct: {instruction}\nQuery: {text}".
  virtual std::expected<std::vector<float>, InferenceError> embed_query(std::string_view text,
                                                                        std::string_view instruction) = 0;
  // Every text in order: queries (embed_query with instruction) when is_query
  // is set, documents (embed) otherwise. The first failure drops every vector.
  // Embedded one by one here; a backend may run the texts together.
  virtual std::expected<std::vector<std::vector<float>>, InferenceError> embed_all(
      std::span<const std::string> texts, bool is_query, std::string_view instruction) {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
      auto v = is_query ? embed_query(text, instruction) : embed(text);
      if (!v) return std::unexpected(std::move(v).error());
      out.push_back(std::move(*v));
    }
    return out;
  }
};

// Loads the embedding model of a folder holding "model.gguf" and "tokenizer.json".
using EmbeddingModelLoader = std::function<std::expected<std::unique_ptr<EmbeddingModel>, InferenceError>(
    const std::filesystem::path& folder, LocalDevice device)>;

// The loader of the in-process backend (src/embedding_model_loader.cpp).
EmbeddingModelLoader default_embedding_model_loader();

// How the slot finds its model's folder: the table entry's files, fetched
// when missing (ModelFiles::download_local_model in the engine). Tests hand
// a folder they prepared.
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
