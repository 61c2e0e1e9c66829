#pragma once
// The two interfaces through which the inference engine uses a loaded local
// model, with the loaders that make them: the in-process backend implements
// them, tests put scripted models behind them.
//
// LocalTextModel: what the inference engine needs of a loaded local generation
// model — its tokenizer (encode, decode, token lookup) and an incremental
// forward pass over a key/value cache. The engine drives it token by token
// (chat template, sampling, stop tokens live in engine/tasks/generate.hpp); the
// tensor work lives in the backend behind this interface. Tests put a scripted
// model here.
//
// EmbeddingModel: what the inference engine needs of the loaded local
// embedding model — one vector of unit length per text, as a document or as a
// query with an instruction.
//
// Threading: a model is used by one generation at a time (the engine's local
// slot is held exclusively for a whole generation), so implementations need
// no locks of their own for these calls. forward() may use a compute pool of
// its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/inference/request/error.hpp"

namespace qel::inference {

// Where a local model runs. Only the CPU exists in this build: Metal and CUDA
// fail at load with Device "metal feature not enabled" / "cuda feature not enabled".
enum class LocalDevice : uint8_t { Cpu, Metal, Cuda };

class LocalTextModel {
 public:
  virtual ~LocalTextModel() = default;

  // Token ids of a text, special tokens recognised. Tokenization on failure.
  virtual std::expected<std::vector<uint32_t>, InferenceError> encode(std::string_view text) = 0;
  // The text of the ids, special tokens skipped. Tokenization on failure. A
  // single id may decode to an incomplete UTF-8 sequence; callers that stream
  // join pieces themselves (see Utf8Joiner in engine/tasks/generate.hpp).
  virtual std::expected<std::string, InferenceError> decode(std::span<const uint32_t> ids) = 0;
  // The id of a token text: added tokens first, then the vocabulary.
  virtual std::optional<uint32_t> token_id(std::string_view token) = 0;
  // Feeds ids at positions offset, offset+1, ... into the key/value cache and
  // returns the F32 logits of the last position (vocabulary size entries).
  virtual std::expected<std::vector<float>, InferenceError> forward(std::span<const uint32_t> ids,
                                                                    uint32_t offset) = 0;
  // Empties the key/value cache of every layer.
  virtual void clear_kv_cache() = 0;
};

// Loads the model of a folder holding "model.gguf" and "tokenizer.json".
using LocalModelLoader = std::function<std::expected<std::unique_ptr<LocalTextModel>, InferenceError>(
    const std::filesystem::path& folder, LocalDevice device)>;

// The loader of the in-process backend (src/backend/local_model_loader.cpp), which the
// engine uses unless its parts name another.
LocalModelLoader default_local_model_loader();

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

// The loader of the in-process backend (src/backend/embedding_model_loader.cpp).
EmbeddingModelLoader default_embedding_model_loader();

}  // namespace qel::inference
