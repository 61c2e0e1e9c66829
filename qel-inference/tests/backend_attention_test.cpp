// Blocked attention against a naive one that builds the full score matrix and
// an explicit causal mask, over head layouts (plain, grouped), prompt lengths
// and offsets around the block size; and the key/value cache's reservation.
#include "qel/inference/backend/attention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace qel::inference::backend;

// Checks the attention kernel and its key/value cache with fixed random seeds. The parameterized
// test recomputes each output in double precision with a plain softmax and allows a small
// tolerance. The window test compares a packed pass over several texts with separate passes over
// each one and demands equal floats. The last test covers the cache alone: its size check, its
// last element and its position count.
struct Case {
  std::size_t heads, kv_heads, head_dim, n, offset;
};

class Attention : public testing::TestWithParam<Case> {};

TEST_P(Attention, MatchesFullScoreMatrixWithExplicitMask) {
  const Case c = GetParam();
  const std::size_t total = c.offset + c.n;
  // Two blocks and three spare positions, with only block 1 in use, so code that read the wrong
  // block or took the capacity for the length would be noticed.
  auto cache = KvCache::create(2, c.kv_heads, c.head_dim, total + 3).value();
  // The seed depends on the shape, so each case has its own data and a failure can be repeated.
  std::mt19937 rng(static_cast<unsigned>(c.heads * 1000 + c.n * 10 + c.offset));
  std::normal_distribution<float> g;
  const std::size_t block = 1;
  for (std::size_t kvh = 0; kvh < c.kv_heads; ++kvh) {
    for (std::size_t p = 0; p < total * c.head_dim; ++p) {
      cache.keys(block, kvh)[p] = g(rng);
      cache.values(block, kvh)[p] = g(rng);
    }
  }
  const std::size_t width = c.heads * c.head_dim;
  std::vector<float> q(c.n * width), out(c.n * width);
  for (auto& v : q) v = g(rng);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.head_dim)));
  ComputePool pool(3);
  attention(pool, {c.heads, c.kv_heads, c.head_dim}, cache, block, q.data(), width, c.n, c.offset, scale, out.data(),
            width);

  // Consecutive query heads share one key/value head: with 8 heads and 2 key/value heads the group
  // is 4, so heads 0 to 3 read head 0 and heads 4 to 7 read head 1.
  const std::size_t group = c.heads / c.kv_heads;
  for (std::size_t h = 0; h < c.heads; ++h) {
    const float* K = cache.keys(block, h / group);
    const float* V = cache.values(block, h / group);
    for (std::size_t i = 0; i < c.n; ++i) {
      std::vector<double> s(total);
      double mx = -INFINITY;
      for (std::size_t j = 0; j < total; ++j) {
        double d = 0;
        for (std::size_t x = 0; x < c.head_dim; ++x) d += double(q[i * width + h * c.head_dim + x]) * K[j * c.head_dim + x];
        // Row i stands at position offset + i and sees itself and everything before. With offset
        // 130, row 0 sees positions 0 to 130.
        s[j] = j > i + c.offset ? -INFINITY : d * scale;
        mx = std::max(mx, s[j]);
      }
      double sum = 0;
      // Subtracting the maximum keeps the largest exponent at 0, so exp cannot overflow; masked
      // scores of minus infinity become weight 0.
      for (auto& v : s) sum += (v = std::exp(v - mx));
      for (std::size_t x = 0; x < c.head_dim; ++x) {
        double want = 0;
        for (std::size_t j = 0; j < total; ++j) want += s[j] / sum * V[j * c.head_dim + x];
        ASSERT_NEAR(out[i * width + h * c.head_dim + x], want, 2e-5) << "head " << h << " row " << i << " dim " << x;
      }
    }
  }
}

// Besides plain heads, the cases cover groups of 4 and 2 and one key/value head shared by all 4
// query heads. The head size of 7 leaves a remainder for code that works on several floats at
// once.
INSTANTIATE_TEST_SUITE_P(Shapes, Attention,
                         testing::Values(Case{1, 1, 8, 1, 0}, Case{4, 4, 16, 5, 0}, Case{8, 2, 64, 1, 130},
                                         Case{8, 2, 64, 70, 0}, Case{6, 3, 12, 65, 64}, Case{4, 1, 128, 3, 200},
                                         Case{2, 2, 7, 129, 1}));

// Texts fed one after another in one pass, each row seeing only its own
// text's positions: the same output, bit for bit, as each text attended alone
// from position 0 of a cache of its own (lengths around the block size).
TEST(AttentionWindows, EachTextAttendsOnlyToItselfAsIfAlone) {
  const std::size_t heads = 4, kv_heads = 2, hd = 16, width = heads * hd;
  const std::size_t lengths[] = {5, 70, 1, 64, 3};
  std::size_t total = 0;
  for (const std::size_t n : lengths) total += n;
  auto cache = KvCache::create(1, kv_heads, hd, total).value();
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  for (std::size_t h = 0; h < kv_heads; ++h) {
    for (std::size_t p = 0; p < total * hd; ++p) {
      cache.keys(0, h)[p] = g(rng);
      cache.values(0, h)[p] = g(rng);
    }
  }
  std::vector<float> q(total * width), out(total * width);
  for (auto& v : q) v = g(rng);
  std::vector<std::size_t> first;
  // Gives each row the start of its own text. The size is read before the insertion, so the rows
  // get five 0s, seventy 5s, one 75, sixty-four 76s and three 140s, 143 entries in all.
  for (const std::size_t n : lengths) first.insert(first.end(), n, first.size());
  ComputePool pool(3);
  attention(pool, {heads, kv_heads, hd}, cache, 0, q.data(), width, total, 0, 0.25f, out.data(), width, kernels(),
            first);

  std::size_t start = 0;
  for (const std::size_t n : lengths) {
    // The text's keys and values are copied to the front of a cache of exactly its length, so
    // nothing from its neighbours can be reached.
    auto own = KvCache::create(1, kv_heads, hd, n).value();
    for (std::size_t h = 0; h < kv_heads; ++h) {
      std::copy_n(cache.keys(0, h) + start * hd, n * hd, own.keys(0, h));
      std::copy_n(cache.values(0, h) + start * hd, n * hd, own.values(0, h));
    }
    std::vector<float> alone(n * width);
    attention(pool, {heads, kv_heads, hd}, own, 0, q.data() + start * width, width, n, 0, 0.25f, alone.data(), width);
    for (std::size_t i = 0; i < n * width; ++i) {
      // Exact equality on purpose: a tolerance would hide a small leak from a neighbouring text.
      ASSERT_EQ(out[start * width + i], alone[i]) << "text at " << start << ", float " << i;
    }
    start += n;
  }
}

TEST(KvCacheReservation, RefusesSizesThatOverflowAndStartsEmpty) {
  // Four factors of 2^20 multiply to 2^80, beyond a 64-bit size, so creation must report an error
  // rather than wrap round to a small allocation.
  auto huge = KvCache::create(1u << 20, 1u << 20, 1u << 20, 1u << 20);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "the key/value cache for 1048576 positions is too large");
  auto c = KvCache::create(2, 2, 4, 10).value();
  EXPECT_EQ(c.positions(), 0u);
  // 10 positions of 4 floats make 40 per head, so 39 is the last index.
  c.keys(1, 1)[39] = 1.0f;  // the last float of the last row is writable
  c.values(1, 1)[39] = 2.0f;
  c.set_positions(10);
  c.clear();
  EXPECT_EQ(c.positions(), 0u);
}

}  // namespace
