/*
 * Computes scaled dot-product attention over a key/value cache held in one anonymous memory
 * mapping. The cache object owns that mapping, passes it on when moved and unmaps it when
 * destroyed. An attention call splits the work into one task per head and query row, and each task
 * reads the cached keys and values and writes only its own slice of the output. The keys and
 * values of the current rows must therefore be in the cache before the call.
 */
#include "qel/inference/backend/attention.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <utility>
#include <vector>

namespace qel::inference::backend {

std::expected<KvCache, std::string> KvCache::create(std::size_t blocks, std::size_t kv_heads, std::size_t head_dim,
                                                    std::size_t capacity) {
  std::size_t floats = 0, bytes = 0;
  // The factor 2 makes room for keys and values. A product that wraps would map too little memory,
  // so every step is checked.
  if (__builtin_mul_overflow(blocks, kv_heads, &floats) || __builtin_mul_overflow(floats, 2, &floats) ||
      __builtin_mul_overflow(floats, capacity, &floats) || __builtin_mul_overflow(floats, head_dim, &floats) ||
      __builtin_mul_overflow(floats, sizeof(float), &bytes)) {
    return std::unexpected(fmt::format("the key/value cache for {} positions is too large", capacity));
  }
  KvCache c;
  c.blocks_ = blocks;
  c.kv_heads_ = kv_heads;
  c.head_dim_ = head_dim;
  c.capacity_ = capacity;
  if (bytes != 0) {
    // Anonymous pages read as zero and take physical memory only once touched, so a large capacity
    // costs little until positions are filled.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      return std::unexpected(fmt::format("cannot reserve {} bytes for the key/value cache of {} positions", bytes,
                                         capacity));
    }
    c.data_ = static_cast<float*>(p);
    c.bytes_ = bytes;
  }
  return c;
}

// The assignment unmaps a non-null data_, so data_ must already be null here.
KvCache::KvCache(KvCache&& o) noexcept { *this = std::move(o); }

KvCache& KvCache::operator=(KvCache&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(data_, bytes_);
    data_ = std::exchange(o.data_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
    blocks_ = o.blocks_;
    kv_heads_ = o.kv_heads_;
    head_dim_ = o.head_dim_;
    capacity_ = o.capacity_;
    positions_ = o.positions_;
  }
  return *this;
}

KvCache::~KvCache() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
}

namespace {

// One query vector of one head against positions [0, visible) of K and V.
void attend_row(const Kernels& k, const float* q, const float* keys, const float* values, std::size_t visible,
                std::size_t hd, float scale, float* out) {
  float scores[kKvBlock];
  float m = -std::numeric_limits<float>::infinity();
  float l = 0.0f;
  std::fill(out, out + hd, 0.0f);
  for (std::size_t j0 = 0; j0 < visible; j0 += kKvBlock) {
    const std::size_t j1 = std::min(visible, j0 + kKvBlock);
    float bm = -std::numeric_limits<float>::infinity();
    for (std::size_t j = j0; j < j1; ++j) {
      const float s = k.vec_dot(q, keys + j * hd, hd) * scale;
      scores[j - j0] = s;
      bm = std::max(bm, s);
    }
    const float nm = std::max(m, bm);
    // Sums so far are relative to the old maximum m; rescaling makes them relative to the new one,
    // keeping every exponent at or below 0. From m = 1 to 3, l and out shrink by exp(-2), about
    // 0.135.
    if (nm > m && l > 0.0f) {
      const float c = std::exp(m - nm);
      l *= c;
      k.scale(c, out, hd);
    }
    m = nm;
    for (std::size_t j = j0; j < j1; ++j) {
      const float p = std::exp(scores[j - j0] - m);
      l += p;
      k.axpy(p, values + j * hd, out, hd);
    }
  }
  if (l > 0.0f) k.scale(1.0f / l, out, hd);
}

}  // namespace

void attention(ComputePool& pool, const AttentionShape& shape, const KvCache& cache, std::size_t block,
               const float* q, std::size_t ldq, std::size_t n, std::size_t offset, float scale, float* out,
               std::size_t ldo, const Kernels& k, std::span<const std::size_t> first) {
  const std::size_t hd = shape.head_dim;
  // With 8 heads and 2 key/value heads, group is 4: heads 0-3 read pair 0, heads 4-7 pair 1.
  // kv_heads must divide heads, or kvh can run past the last pair.
  const std::size_t group = shape.heads / shape.kv_heads;
  // Tasks are (head, query row) pairs, head-major so neighbours share keys.
  const std::size_t tasks = shape.heads * n;
  const std::size_t grain = std::max<std::size_t>(1, tasks / (pool.size() * 8 + 1));
  pool.parallel_for(tasks, std::min<std::size_t>(grain, 16), [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const std::size_t h = t / n, i = t % n;
      const std::size_t kvh = h / group;
      const std::size_t f = first.empty() ? 0 : first[i];
      // Row i sees positions f to offset + i inclusive: offset 10, i 2, f 5 gives 8 positions, 5
      // to 12. An f above offset + i + 1 would wrap the unsigned count.
      attend_row(k, q + i * ldq + h * hd, cache.keys(block, kvh) + f * hd, cache.values(block, kvh) + f * hd,
                 offset + i + 1 - f, hd, scale, out + i * ldo + h * hd);
    }
  });
}

}  // namespace qel::inference::backend
