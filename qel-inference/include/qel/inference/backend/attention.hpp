#pragma once
// Causal self-attention over a preallocated key/value cache.
//
// KvCache holds, per block and key/value head, the keys and values of every
// position fed since the last reset: F32, laid out [block][kv head][position]
// [head_dim] with room for `capacity` positions. The room is reserved once as
// address space (anonymous memory, pages made on first write), so a cache for a
// long context costs memory only for the positions actually used, and appending
// a position never moves the earlier ones.
//
// attention() is blocked: each query row walks its visible positions in blocks
// of kKvBlock with a running maximum and sum (online softmax), so no n×n score
// matrix and no mask tensor exist; the causal mask is the loop bound (query row
// i at position offset + i sees positions 0 … offset + i). Grouped-query heads
// share key/value heads by index: query head h reads key/value head
// h / (heads / kv_heads), with no copy.
#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "qel/inference/backend/compute_pool.hpp"
#include "qel/inference/backend/kernels.hpp"

namespace qel::inference::backend {

class KvCache {
 public:
  KvCache() = default;
  // Reserves room for capacity positions. Error when the size overflows or the
  // address space cannot be reserved.
  static std::expected<KvCache, std::string> create(std::size_t blocks, std::size_t kv_heads, std::size_t head_dim,
                                                    std::size_t capacity);
  KvCache(KvCache&& o) noexcept;
  KvCache& operator=(KvCache&& o) noexcept;
  ~KvCache();

  // Base of the keys (values) of one block and key/value head: capacity rows of head_dim.
  float* keys(std::size_t block, std::size_t kv_head) { return base(block, kv_head, 0); }
  float* values(std::size_t block, std::size_t kv_head) { return base(block, kv_head, 1); }
  const float* keys(std::size_t block, std::size_t kv_head) const { return base(block, kv_head, 0); }
  const float* values(std::size_t block, std::size_t kv_head) const { return base(block, kv_head, 1); }

  std::size_t capacity() const { return capacity_; }
  std::size_t head_dim() const { return head_dim_; }
  std::size_t kv_heads() const { return kv_heads_; }
  // Positions held (the next position to feed). The network sets it after a pass.
  std::size_t positions() const { return positions_; }
  void set_positions(std::size_t p) { positions_ = p; }
  void clear() { positions_ = 0; }

 private:
  float* base(std::size_t block, std::size_t kv_head, std::size_t which) const {
    return data_ + ((block * kv_heads_ + kv_head) * 2 + which) * capacity_ * head_dim_;
  }
  float* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t blocks_ = 0, kv_heads_ = 0, head_dim_ = 0, capacity_ = 0, positions_ = 0;
};

struct AttentionShape {
  std::size_t heads;
  std::size_t kv_heads;  // divides heads
  std::size_t head_dim;
};

// Positions per block of the online softmax.
inline constexpr std::size_t kKvBlock = 64;

// out row i (heads·head_dim, stride ldo) = softmax(q_i·Kᵀ·scale)·V over the
// positions 0 … offset + i of block `block` of the cache, for each head; q row i
// at q + i·ldq. The cache must already hold positions up to offset + n − 1.
// With first (n entries), row i sees only positions first[i] … offset + i:
// several texts fed in one pass, each in its own causal window.
void attention(ComputePool& pool, const AttentionShape& shape, const KvCache& cache, std::size_t block,
               const float* q, std::size_t ldq, std::size_t n, std::size_t offset, float scale, float* out,
               std::size_t ldo, const Kernels& k = kernels(), std::span<const std::size_t> first = {});

}  // namespace qel::inference::backend
