#pragma once
// The parts the dense Qwen3 network (qwen3.cpp) and the Qwen3
// mixture-of-experts network (moe.cpp) have in common: reading the shared
// metadata, a block's attention weights and norms, the feed checks, the token
// embedding and rotary tables, the attention half of a block and the dense
// gated feed-forward. Only the feed-forward of the sparse blocks and the
// metadata keys of the experts differ between the two networks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "qel/inference/backend/attention.hpp"
#include "qel/inference/backend/compute_pool.hpp"
#include "qel/inference/backend/gguf.hpp"
#include "qel/inference/backend/matmul.hpp"

// Assigns the value of an expected to dest, or returns its error.
#define QEL_TRY(dest, expr)                                                         \
  do {                                                                              \
    auto qel_try_result = (expr);                                                   \
    if (!qel_try_result) return std::unexpected(std::move(qel_try_result.error())); \
    dest = std::move(*qel_try_result);                                              \
  } while (0)

namespace qel::inference::backend::decoder {

// A 1-D norm weight of n floats. Errors: "cannot find tensor {name}",
// "tensor {name} has {k} elements, expected {n}".
std::expected<std::vector<float>, std::string> read_norm(const GgufFile& f, const std::string& name, std::size_t n);
// A 2-D matrix of rows × cols (rows 0: any row count). Error "tensor {name}
// has shape ({r}, {c}), expected ({rows|any}, {cols})" besides QMatrix's.
std::expected<QMatrix, std::string> read_matrix(const GgufFile& f, const std::string& name, std::size_t rows,
                                                std::size_t cols);

// Refuses head counts that cannot be grouped and odd or zero key lengths.
std::expected<void, std::string> check_heads(std::uint32_t heads, std::uint32_t kv_heads, std::uint32_t key_length);

// The sizes the shared steps need.
struct Shape {
  std::size_t hidden = 0;
  std::size_t heads = 0;
  std::size_t kv_heads = 0;
  std::size_t head_dim = 0;
  std::size_t context_length = 0;
  float rms_eps = 0.0f;
};

// Self-attention weights and the two norms of one block.
struct AttentionWeights {
  QMatrix q, k, v, o;
  std::vector<float> q_norm, k_norm, attn_norm, ffn_norm;
};
// Reads blk.{i}.attn_q/k/v/output, attn_q_norm/attn_k_norm, attn_norm and
// ffn_norm (".weight") under prefix "blk.{i}", in that order.
std::expected<AttentionWeights, std::string> read_attention(const GgufFile& f, const std::string& prefix,
                                                            const Shape& s);

// A dense gated feed-forward: x += (SiLU(h·gateᵀ) ⊙ h·upᵀ)·downᵀ.
struct FeedForward {
  QMatrix gate, up, down;
};
// Reads prefix.ffn_gate/up/down.weight; ffn_length 0 takes the gate's row
// count and stores it, later blocks must match it.
std::expected<FeedForward, std::string> read_feed_forward(const GgufFile& f, const std::string& prefix,
                                                          std::size_t hidden, std::size_t& ffn_length);

// The state of one network's forward pass that both networks keep alike: the
// embedding table, rotary frequencies, key/value cache and the scratch rows of
// the last pass (kept to avoid reallocating every step).
struct Core {
  ComputePool* pool = nullptr;
  Shape shape;
  QMatrix embd;
  std::vector<float> inv_freq;  // head_dim / 2 rotary frequencies (none without blocks)
  KvCache cache;
  std::size_t blocks = 0;

  std::vector<float> x, xn, q, k, v, att, g, u, rope_cos, rope_sin;
  Activations acts;

  // The rotary frequencies f[j] = 1 / base^(2j / head_dim) (power in double,
  // rounded to float) and a cache of min(max_positions or context, context)
  // positions; call once the block count is known.
  std::expected<void, std::string> init(std::size_t block_count, float rope_base, std::size_t max_positions);

  // Checks a feed of ids at offset (no ids, skipped positions, beyond the
  // context or the cache, ids outside the embedding table).
  std::expected<void, std::string> check_feed(std::span<const std::uint32_t> ids, std::size_t offset) const;
  // Sizes the scratch for n positions, embeds ids into x and makes the rotary
  // cos/sin rows of positions offset … offset + n − 1. With first (several
  // texts in one pass, offset 0), row i is at position i − first[i] of its
  // text, which starts at row first[i].
  void begin(std::span<const std::uint32_t> ids, std::size_t offset, std::span<const std::size_t> first = {});
  // The attention half of block l for the n positions at offset:
  // x += attention(attn_norm(x))·Woᵀ, keys and values stored in the cache;
  // leaves ffn_norm(x) in xn for the feed-forward. With first, row i attends
  // to its own text's rows first[i] … i only.
  void attention_block(const AttentionWeights& b, std::size_t l, std::size_t n, std::size_t offset,
                       std::span<const std::size_t> first = {});
  // x += (SiLU(xn·gateᵀ) ⊙ xn·upᵀ)·downᵀ over n positions.
  void dense_ffn(const FeedForward& f, std::size_t n);
  // Marks the positions up to end as held and leaves output_norm of the last
  // position's state at xn[0 … hidden).
  void finish(std::size_t n, std::size_t end, const std::vector<float>& output_norm);

  // out rows = rms_norm(in rows) · w over n rows of width floats.
  void rows_norm(const float* in, const std::vector<float>& w, float* out, std::size_t n, std::size_t width);
  // x_rows (n × m.rows) += in·mᵀ.
  void add_product(const QMatrix& m, const float* in, std::size_t n, float* x_rows);
};

// The metadata both networks have under their architecture's prefix (arch
// "qwen3" or "qwen3moe"), read in this order: {arch}.attention.head_count,
// .attention.head_count_kv, .attention.key_length, .block_count,
// .embedding_length, .context_length (u32); .attention.layer_norm_rms_epsilon,
// .rope.freq_base (f32). Fills those members of c (a Qwen3Config or a
// MoeConfig), checks the heads, sets core.shape and reads token_embd.weight
// into core.embd.
template <class Config>
std::expected<void, std::string> read_common(const GgufFile& f, const std::string& arch, Config& c, Core& core) {
  QEL_TRY(c.head_count, f.get_u32(arch + ".attention.head_count"));
  QEL_TRY(c.head_count_kv, f.get_u32(arch + ".attention.head_count_kv"));
  QEL_TRY(c.key_length, f.get_u32(arch + ".attention.key_length"));
  QEL_TRY(c.block_count, f.get_u32(arch + ".block_count"));
  QEL_TRY(c.embedding_length, f.get_u32(arch + ".embedding_length"));
  QEL_TRY(c.context_length, f.get_u32(arch + ".context_length"));
  QEL_TRY(c.rms_eps, f.get_f32(arch + ".attention.layer_norm_rms_epsilon"));
  QEL_TRY(c.rope_base, f.get_f32(arch + ".rope.freq_base"));
  if (auto heads = check_heads(c.head_count, c.head_count_kv, c.key_length); !heads) return heads;
  core.shape = {c.embedding_length, c.head_count, c.head_count_kv, c.key_length, c.context_length, c.rms_eps};
  QEL_TRY(core.embd, read_matrix(f, "token_embd.weight", 0, c.embedding_length));
  return {};
}

}  // namespace qel::inference::backend::decoder
