#pragma once
// The dense Qwen3 decoder on the CPU, built from a GGUF file whose matrices
// stay quantized as stored, in the bytes read from the file at load.
//
// Metadata (exact GGUF types): qwen3.attention.head_count, .head_count_kv,
// .key_length, qwen3.block_count, .embedding_length, .context_length (u32);
// qwen3.attention.layer_norm_rms_epsilon, qwen3.rope.freq_base (f32).
// Tensors: token_embd.weight (vocab × hidden), output_norm.weight, output.weight
// (token_embd.weight when absent), and per block blk.{i}.attn_q/k/v/output,
// attn_q_norm/attn_k_norm, attn_norm, ffn_norm, ffn_gate/up/down (".weight").
//
// Per block, for the n new positions at offset p:
//   h = attn_norm(x); q, k, v = h·Wqᵀ, h·Wkᵀ, h·Wvᵀ; q_norm and k_norm on each
//   head vector; rotary rotation (half-split) at positions p…p+n−1; k, v into
//   the cache; attention over the cache (causal, grouped heads);
//   x += attn·Woᵀ; m = ffn_norm(x); x += (SiLU(m·Wgateᵀ) ⊙ m·Wupᵀ)·Wdownᵀ.
// Logits = output(output_norm(x)) of the last new position only.
//
// Rotary angles t·f[j], f[j] = 1 / base^(2j / key_length) (the power in double,
// f rounded to float), are formed and rotated in F32 for every position.
// The embedding table stays quantized; rows are dequantized as tokens need them.
//
// Thread safety: forward and clear_kv_cache change the cache and need the model
// to themselves; the kernels run on the model's ComputePool.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qel/inference/backend/attention.hpp"
#include "qel/inference/backend/compute_pool.hpp"
#include "qel/inference/backend/gguf.hpp"
#include "qel/inference/backend/matmul.hpp"

namespace qel::inference::backend {

struct Qwen3Config {
  std::uint32_t head_count = 0;
  std::uint32_t head_count_kv = 0;
  std::uint32_t key_length = 0;
  std::uint32_t block_count = 0;
  std::uint32_t embedding_length = 0;
  std::uint32_t context_length = 0;
  float rms_eps = 0.0f;
  float rope_base = 0.0f;
  std::size_t vocab = 0;        // rows of the output matrix (logits per position)
  std::size_t ffn_length = 0;   // rows of ffn_gate
};

struct Qwen3Options {
  // The pool the kernels run on; null means ComputePool::shared().
  ComputePool* pool = nullptr;
  // Positions the key/value cache reserves room for; 0 means context_length.
  std::size_t max_positions = 0;
  // False for a network used only for its hidden states (an embedding model):
  // "output.weight" is then not read and forward refuses to run.
  bool with_output = true;
};

class Qwen3Model {
 public:
  // Reads the configuration and views every tensor, checking names, types and
  // shapes; errors name the key or tensor at fault ("cannot find {key} in
  // metadata", "cannot find tensor {name}", "tensor {name} has shape ...").
  static std::expected<Qwen3Model, std::string> from_gguf(std::shared_ptr<const GgufFile> file,
                                                          Qwen3Options options = {});

  Qwen3Model(Qwen3Model&&) noexcept;
  Qwen3Model& operator=(Qwen3Model&&) noexcept;
  ~Qwen3Model();

  // Feeds ids at positions offset, offset + 1, … and returns the logits of the
  // last one (config().vocab floats). offset may not exceed the positions the
  // cache holds (feeding at a smaller offset overwrites from there on). Errors:
  // no ids, an id outside the embedding table, positions beyond the context.
  std::expected<std::vector<float>, std::string> forward(std::span<const std::uint32_t> ids, std::size_t offset);
  // Feeds ids like forward and returns the final-normed hidden state of the
  // last one (config().embedding_length floats) instead of its logits.
  std::expected<std::vector<float>, std::string> forward_hidden(std::span<const std::uint32_t> ids,
                                                                std::size_t offset);
  // The final-normed hidden state of the last id of each text, every text
  // fed from position 0 in its own causal window, as forward_hidden after
  // clear_kv_cache gives it; the texts share the passes through the weights.
  // Leaves the cache empty. Errors: those of forward_hidden for any text, and
  // texts whose positions together exceed the key/value cache.
  std::expected<std::vector<std::vector<float>>, std::string> forward_hidden_texts(
      std::span<const std::span<const std::uint32_t>> texts);
  // Forgets every position fed since the last reset.
  void clear_kv_cache();
  std::size_t cached_positions() const;

  const Qwen3Config& config() const;

 private:
  struct Impl;
  explicit Qwen3Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::inference::backend
