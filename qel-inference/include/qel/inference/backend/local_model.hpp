#pragma once
// LocalModel: one text-generation model run in this process on the CPU, read
// from a folder holding "model.gguf" and "tokenizer.json".
//
// load, in this order: device check (Metal, CUDA refused before the folder is
// touched); open "model.gguf" ("open model: {os text}"); read "tokenizer.json"
// ("load tokenizer: {}", Tokenization), before the weights, so that a bad
// tokenizer is reported at once; read the GGUF file ("read gguf: {}"); refuse
// a tokenizer that can give ids past the model's embedding rows ("load
// tokenizer: the tokenizer needs a vocabulary of {} tokens, the model has {}");
// build the network chosen by "general.architecture" — the mixture-of-experts
// network for exactly "qwen3moe" ("load moe weights: {}"), the dense Qwen3
// network otherwise ("load weights: {}"). Either file is refused unless it is
// a regular file (a FIFO in its place would block the read for ever). The
// GGUF file is read into memory
// and closed when load returns; its matrices stay in memory, quantized as
// stored, for the model's life, so rewriting the file cannot disturb them.
//
// Thread safety: encode, decode and token_id only read and may run on any
// number of threads at once; forward and clear_kv_cache change the network's
// cache and need the model to themselves (the engine holds the model's slot
// for a whole generation). forward runs its kernels on ComputePool::shared().
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/inference/backend/model_interface.hpp"
#include "qel/inference/backend/moe.hpp"
#include "qel/inference/backend/qwen3.hpp"
#include "qel/inference/backend/tokenizer.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference::backend {

// The networks a local model can run: the dense Qwen3 decoder and the
// mixture-of-experts decoder of "qwen3moe" files.
using LocalWeights = std::variant<Qwen3Model, MoeModelWeights>;

class LocalModel {
 public:
  static std::expected<LocalModel, InferenceError> load(const std::filesystem::path& folder, LocalDevice device);

  // Token ids of text with the tokenizer file's special tokens added.
  std::expected<std::vector<std::uint32_t>, InferenceError> encode(std::string_view text) const;
  // The text of ids, special tokens left out.
  std::expected<std::string, InferenceError> decode(std::span<const std::uint32_t> ids) const;
  // The id of exactly this token text (added tokens first, then the vocabulary).
  std::optional<std::uint32_t> token_id(std::string_view token) const;
  // Feeds ids at positions offset, offset + 1, … and returns the F32 logits of
  // the last (shape (1, vocabulary size), flattened). Errors: "forward: {}".
  std::expected<std::vector<float>, InferenceError> forward(std::span<const std::uint32_t> ids, std::uint32_t offset);
  // Forgets every position fed since the last reset.
  void clear_kv_cache();

  LocalDevice device() const { return LocalDevice::Cpu; }
  const LocalWeights& weights() const { return weights_; }

 private:
  LocalModel(Tokenizer tokenizer, LocalWeights weights)
      : tokenizer_(std::move(tokenizer)), weights_(std::move(weights)) {}
  Tokenizer tokenizer_;
  LocalWeights weights_;
};

// The loader the inference engine uses for in-process models: LocalModel
// behind the engine's LocalTextModel interface.
LocalModelLoader local_model_loader();

}  // namespace qel::inference::backend
