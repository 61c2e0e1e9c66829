#pragma once
// The Qwen3 mixture-of-experts decoder ("qwen3moe" files) on the CPU. Every
// matrix, the packed expert tensors included, stays quantized as read from the
// file at load and is multiplied in place: no dequantized copy of the experts is
// ever made (at real sizes it would not fit in memory).
//
// Metadata (exact GGUF types), read in this order: qwen3moe.attention.head_count,
// .attention.head_count_kv, .attention.key_length, .block_count,
// .embedding_length, .context_length (u32); .attention.layer_norm_rms_epsilon,
// .rope.freq_base (f32) (the dense network's keys, in its order); then
// .expert_count, .expert_used_count (u32).
// Tensors: token_embd.weight, output.weight (token_embd.weight when it cannot
// be read), output_norm.weight; per block blk.{i}.attn_q/k/v/output,
// attn_q_norm/attn_k_norm, attn_norm, ffn_norm, and either the router
// ffn_gate_inp (E × hidden) with the packed experts ffn_gate_exps/ffn_up_exps
// (E × inter × hidden) and ffn_down_exps (E × hidden × inter), or, when
// expert_count is 0, the dense ffn_gate/up/down.
//
// Attention is the dense Qwen3 block's (q/k norms, half-split rotary angles in
// F32, grouped heads over the key/value cache). The sparse feed-forward, per
// position: probabilities = softmax(h·routerᵀ) in F32; the top_k experts by a
// stable descending sort (equal probabilities: lower index first); their
// probabilities divided by their sum; each chosen expert e < expert_count gives
// y_e = (SiLU(h·gate_eᵀ) ⊙ h·up_eᵀ)·down_eᵀ, and the output is Σ w_e·y_e summed
// in the chosen order in F32 (zero when no chosen index is below expert_count).
// For a prompt the positions are grouped by expert, so each expert's slices are
// read once for all the positions that chose it; every position still adds its
// experts' rows in its own chosen order.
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

#include "qel/inference/backend/compute_pool.hpp"
#include "qel/inference/backend/gguf.hpp"

namespace qel::inference::backend {

struct MoeConfig {
  std::uint32_t head_count = 0;
  std::uint32_t head_count_kv = 0;
  std::uint32_t key_length = 0;
  std::uint32_t block_count = 0;
  std::uint32_t embedding_length = 0;
  float rms_eps = 0.0f;
  std::uint32_t context_length = 0;
  float rope_base = 0.0f;
  std::uint32_t expert_count = 0;       // 0: dense feed-forward blocks
  std::uint32_t expert_used_count = 0;  // experts chosen per position
  std::size_t vocab = 0;                // rows of the output matrix
  std::size_t ffn_length = 0;           // inner width of one expert (or of the dense feed-forward)
  std::size_t router_width = 0;         // rows of the router (≥ expert_count)
};

struct MoeOptions {
  // The pool the kernels run on; null means ComputePool::shared().
  ComputePool* pool = nullptr;
  // Positions the key/value cache reserves room for; 0 means context_length.
  std::size_t max_positions = 0;
};

class MoeModelWeights {
 public:
  // Reads the configuration and views every tensor, checking names, types and
  // shapes; errors name the key or tensor at fault ("cannot find {key} in
  // metadata", "cannot find tensor {name}", "tensor {name} has shape ...").
  static std::expected<MoeModelWeights, std::string> from_gguf(std::shared_ptr<const GgufFile> file,
                                                               MoeOptions options = {});

  MoeModelWeights(MoeModelWeights&&) noexcept;
  MoeModelWeights& operator=(MoeModelWeights&&) noexcept;
  ~MoeModelWeights();

  // Feeds ids at positions offset, offset + 1, … and returns the logits of the
  // last one (config().vocab floats). offset may not exceed the positions the
  // cache holds. Errors: no ids, an id outside the embedding table, positions
  // beyond the context.
  std::expected<std::vector<float>, std::string> forward(std::span<const std::uint32_t> ids, std::size_t offset);
  // Forgets every position fed since the last reset.
  void clear_kv_cache();
  std::size_t cached_positions() const;

  const MoeConfig& config() const;

 private:
  struct Impl;
  explicit MoeModelWeights(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::inference::backend
