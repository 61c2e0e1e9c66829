#pragma once
// The local embedding model: a Qwen3 decoder without an output head, run on
// the CPU from a folder holding "model.gguf" and "tokenizer.json". A text's
// vector is the final-normed hidden state of its last token, L2-normalised; a
// query is embedded through the prompt "Instruct: {instruction}\nQuery: {query}".
//
// EmbeddingModelWeights reads the dense Qwen3 keys ("qwen3." prefix, whatever
// "general.architecture" says) and tensors, without "output.weight", plus the
// optional "general.dtype": a u32 0 selects F32 as the working precision of the
// attention mask, anything else F16. The mask only holds 0 and −∞, exact in
// both. The rotary angles are always formed in F32, so positions beyond 2048
// keep their own angle (F16 positions would round them to multiples of 2).
//
// load, in this order: device check (Metal, CUDA refused before the folder is
// touched); open "model.gguf" ("open embedding model: {os text}"); read
// "tokenizer.json" ("load tokenizer: {}", Tokenization); read the GGUF file
// ("read gguf: {}"); refuse a tokenizer that can give ids past the model's
// embedding rows (Tokenization, naming both sizes); build the network ("load
// embedding weights: {}").
//
// Thread safety: encode only reads; embed, embed_texts and embed_query reset
// and refill the network's cache and need the model to themselves (the
// engine's embedding slot holds it exclusively for a whole request).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/inference/backend/model_interface.hpp"
#include "qel/inference/backend/qwen3.hpp"
#include "qel/inference/backend/tokenizer.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference::backend {

enum class EmbeddingDtype : std::uint8_t { F32, F16 };

class EmbeddingModelWeights {
 public:
  static std::expected<EmbeddingModelWeights, std::string> from_gguf(std::shared_ptr<const GgufFile> file,
                                                                     ComputePool* pool = nullptr);

  // The final-normed hidden state of the last of ids, fed at positions
  // offset, offset + 1, … (hidden() floats). Errors: no ids, an id outside the
  // embedding table, positions beyond the context length.
  std::expected<std::vector<float>, std::string> forward(std::span<const std::uint32_t> ids, std::size_t offset);
  // forward(text, 0) on an emptied cache for each text, the texts sharing the
  // passes through the weights (Qwen3Model::forward_hidden_texts).
  std::expected<std::vector<std::vector<float>>, std::string> forward_texts(
      std::span<const std::span<const std::uint32_t>> texts) {
    return net_.forward_hidden_texts(texts);
  }
  void clear_kv_cache() { net_.clear_kv_cache(); }

  std::uint32_t hidden() const { return net_.config().embedding_length; }
  EmbeddingDtype dtype() const { return dtype_; }
  const Qwen3Config& config() const { return net_.config(); }

 private:
  EmbeddingModelWeights(Qwen3Model net, EmbeddingDtype dtype) : net_(std::move(net)), dtype_(dtype) {}
  Qwen3Model net_;
  EmbeddingDtype dtype_;
};

// Token rows embed_texts runs through the network in one pass at most.
inline constexpr std::size_t kEmbedPassPositions = 512;

class EmbeddingModel final : public qel::inference::EmbeddingModel {
 public:
  static std::expected<EmbeddingModel, InferenceError> load(const std::filesystem::path& folder, LocalDevice device);

  // Token ids of text with the tokenizer file's special tokens added.
  std::expected<std::vector<std::uint32_t>, InferenceError> encode(std::string_view text) const;
  // The unit vector of text (hidden() zeros, not normalised, when the text has no tokens).
  std::expected<std::vector<float>, InferenceError> embed(std::string_view text) override;
  // embed of each text, in order; texts are run together, up to
  // kEmbedPassPositions tokens (and the context length) per pass, a longer
  // text alone, which gives
  // the vectors embed gives up to the rounding of the products. The first
  // failure drops every vector.
  std::expected<std::vector<std::vector<float>>, InferenceError> embed_texts(std::span<const std::string_view> texts);
  // embed_texts of the texts, or of their query prompts when is_query is set.
  std::expected<std::vector<std::vector<float>>, InferenceError> embed_all(std::span<const std::string> texts,
                                                                           bool is_query,
                                                                           std::string_view instruction) override;
  // embed of "Instruct: {instruction}\nQuery: {query}".
  std::expected<std::vector<float>, InferenceError> embed_query(std::string_view query,
                                                                std::string_view instruction) override;

  const EmbeddingModelWeights& weights() const { return weights_; }

 private:
  EmbeddingModel(EmbeddingModelWeights weights, Tokenizer tokenizer)
      : weights_(std::move(weights)), tokenizer_(std::move(tokenizer)) {}
  EmbeddingModelWeights weights_;
  Tokenizer tokenizer_;
};

// The prompt embed_query embeds.
std::string embedding_query_prompt(std::string_view query, std::string_view instruction);

// The loader the inference engine uses for its embedding slot.
EmbeddingModelLoader embedding_model_loader();

}  // namespace qel::inference::backend
