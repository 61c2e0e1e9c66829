/*
 * Exercises a seeded random generator and the one each thread gets for itself. The seeded tests
 * use fixed seeds, so their statistical checks are repeatable from run to run. Exact outputs are
 * pinned first; bounded integers, floats and chances are then sampled many times for range and
 * evenness. Edge arguments such as zero, reversed bounds and NaN have defined answers.
 */
#include "qel/base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Rng, MatchesReferenceSequence) {
  // xoshiro256** with its state expanded from the seed by splitmix64.
  qel::Rng a(0);
  // A change to the seeding or the step shows here even when the output still looks random.
  EXPECT_EQ(a.next_u64(), 0x99ec5f36cb75f2b4ULL);
  EXPECT_EQ(a.next_u64(), 0xbf6e1f784956452aULL);
  EXPECT_EQ(a.next_u64(), 0x1a5f849d4933e6e0ULL);
  qel::Rng b(12345);
  EXPECT_EQ(b.next_u64(), 0xbe6a36374160d49bULL);
  EXPECT_EQ(b.next_u64(), 0x214aaa0637a688c6ULL);
}

TEST(Rng, SameSeedSameSequenceDifferentSeedDifferent) {
  qel::Rng a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const auto x = a.next_u64();
    EXPECT_EQ(x, b.next_u64());
    // Single draws of two seeds may coincide, so one difference in 100 is enough.
    differs |= x != c.next_u64();
  }
  EXPECT_TRUE(differs);
}

TEST(Rng, BelowIsInRangeAndEven) {
  qel::Rng rng(7);
  // No value lies below 0, so a zero bound answers 0.
  EXPECT_EQ(rng.below(0), 0u);
  EXPECT_EQ(rng.below(1), 0u);
  // Ten buckets, 100k draws: each should hold about 10k (±5% is over 15 sigma).
  std::vector<int> counts(10, 0);
  for (int i = 0; i < 100'000; ++i) {
    const auto v = rng.below(10);
    ASSERT_LT(v, 10u);
    ++counts[v];
  }
  for (int c : counts) EXPECT_NEAR(c, 10'000, 500);
  // A bound just above 2^63 rejects about half of the raw draws: still in range.
  const std::uint64_t big = (1ULL << 63) + 1;
  for (int i = 0; i < 1000; ++i) ASSERT_LT(rng.below(big), big);
}

TEST(Rng, BetweenCoversBothEnds) {
  qel::Rng rng(9);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto v = rng.between(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(rng.between(5, 5), 5);
  // With reversed bounds the first argument is returned.
  EXPECT_EQ(rng.between(5, 4), 5);
  (void)rng.between(INT64_MIN, INT64_MAX);  // full range: no overflow
}

TEST(Rng, FloatsStayInHalfOpenRanges) {
  qel::Rng rng(11);
  double sum = 0;
  for (int i = 0; i < 100'000; ++i) {
    const double d = rng.next_f64();
    const float f = rng.next_f32();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    ASSERT_GE(f, 0.0f);
    ASSERT_LT(f, 1.0f);
    const double u = rng.uniform(-3.0, 5.0);
    ASSERT_GE(u, -3.0);
    ASSERT_LT(u, 5.0);
    sum += d;
  }
  // The mean of 100,000 draws has a standard deviation of about 0.0009, so 0.01 leaves roughly 11
  // sigma.
  EXPECT_NEAR(sum / 100'000, 0.5, 0.01);
  const double big = std::numeric_limits<double>::max();
  for (int i = 0; i < 1000; ++i) {
    // The width of this range overflows a double, so computing high - low directly would give
    // infinity.
    const double u = rng.uniform(-big, big);
    ASSERT_TRUE(std::isfinite(u));
  }
  EXPECT_EQ(rng.uniform(2.0, 2.0), 2.0);
  // An empty range or a NaN upper bound gives the lower bound.
  EXPECT_EQ(rng.uniform(2.0, std::nan("")), 2.0);
}

TEST(Rng, ChanceEdges) {
  qel::Rng rng(13);
  int hits = 0;
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_FALSE(rng.chance(0.0));
    ASSERT_FALSE(rng.chance(-1.0));
    ASSERT_FALSE(rng.chance(std::nan("")));
    ASSERT_TRUE(rng.chance(1.0));
    hits += rng.chance(0.25);
  }
  // The standard deviation is about 43 hits, so 250 is nearly 6 sigma.
  EXPECT_NEAR(hits, 2500, 250);
}

TEST(Rng, WorksWithStandardAlgorithms) {
  std::vector<int> v(50);
  std::iota(v.begin(), v.end(), 0);
  auto w = v;
  qel::Rng rng(17);
  std::shuffle(w.begin(), w.end(), rng);
  EXPECT_NE(v, w);
  std::sort(w.begin(), w.end());
  // Equality after sorting shows that the shuffle lost and duplicated nothing.
  EXPECT_EQ(v, w);
}

TEST(ThreadRng, EachThreadHasItsOwnSeed) {
  std::uint64_t first[2];
  std::thread t1([&] { first[0] = qel::thread_rng().next_u64(); });
  std::thread t2([&] { first[1] = qel::thread_rng().next_u64(); });
  // Both joins come before the reads, so the two array elements need no lock.
  t1.join();
  t2.join();
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(&qel::thread_rng(), &qel::thread_rng());
}

}  // namespace
