// Matrix-matrix kernels: the reference set against the reference dot kernels
// (the same arithmetic, so bit for bit), and every SIMD set this CPU runs
// against the reference, over tables of weight types (Q8_0, F16, Q4_K, Q6_K)
// and shapes: row counts not a multiple of the tiles, activation row counts
// not a multiple of the group, rows longer than one staged chunk, extreme
// quants and scales; and a NaN in the activations in every set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel/inference/backend/gemm.hpp"
#include "qel/inference/backend/kernels.hpp"
#include "qel/inference/backend/quant.hpp"

namespace {

using namespace qel::inference::backend;

// Writes the half-precision form of f as two bytes. Magnitudes below 2^-14 become a signed zero,
// and there is no overflow handling, so f must stay below 65536 in magnitude; the callers here
// stay within 1.
void put_f16(std::byte* p, float f) {
  // Normal-range conversion by truncation; values are chosen in range.
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  const std::uint32_t sign = (b >> 16) & 0x8000;
  // Changes the exponent bias from 127 to 15. For 0.5f the stored exponent 126 becomes 14, and
  // with a zero mantissa the result is 14 << 10 = 0x3800.
  const int exp = static_cast<int>((b >> 23) & 0xFF) - 127 + 15;
  const std::uint16_t h =
      exp <= 0 ? static_cast<std::uint16_t>(sign)
               : static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) | ((b >> 13) & 0x3FF));
  std::memcpy(p, &h, 2);
}

// One shape: rows weight rows of cols weights, multiplied with n activation rows. For Q8_0, cols
// must be a multiple of 32, because the sizes below are computed from whole blocks.
struct GemmCase {
  GgmlType type;
  std::size_t rows, cols, n;
};

// Builds names such as the type followed by "_9x2080_n5". The type must be known to type_traits,
// as the result is dereferenced unchecked, and no two cases may give the same name.
std::string case_name(const testing::TestParamInfo<GemmCase>& info) {
  const GemmCase& c = info.param;
  return std::string(type_traits(static_cast<std::uint32_t>(c.type))->name) + "_" + std::to_string(c.rows) + "x" +
         std::to_string(c.cols) + "_n" + std::to_string(c.n);
}

class GemmHarness : public testing::TestWithParam<GemmCase> {};

// The reference products are tied to the dot kernels first and only then serve as expected values
// for the SIMD sets. The tolerance for each product is worked out in that same loop.
TEST_P(GemmHarness, ReferenceMatchesDotKernelsAndSimdSetsMatchReference) {
  const GemmCase c = GetParam();
  const bool q8 = c.type == GgmlType::kQ8_0;
  // The seed depends only on the shape, so a failing case gets the same data when run alone.
  std::mt19937 rng(static_cast<unsigned>(c.rows * 7919 + c.cols * 31 + c.n));
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);

  // Weights: random quants (every byte value, −128 and 127 included) with
  // moderate block scales, or random F16 values.
  const std::size_t row_bytes = q8 ? c.cols / 32 * 34 : c.cols * 2;
  std::vector<std::byte> w(c.rows * row_bytes);
  if (q8) {
    for (auto& b : w) b = static_cast<std::byte>(byte(rng));
    // The scales must be written after the random fill, which also covers their bytes and could
    // leave an infinity or NaN there. The result lies between 0.01 and 0.06.
    for (std::size_t i = 0; i < w.size(); i += 34) put_f16(w.data() + i, 0.01f + 0.05f * std::fabs(unit(rng)));
    // The first block of row 0 holds only the extreme quants −128 and 127.
    std::memset(w.data() + 2, 0x80, 16);
    // Bytes 2 to 17 hold −128 and 18 to 33 hold 127; both fills leave the scale in bytes 0 and 1
    // intact.
    std::memset(w.data() + 18, 0x7F, 16);
  } else {
    for (std::size_t i = 0; i < c.rows * c.cols; ++i) put_f16(w.data() + 2 * i, unit(rng));
  }

  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> x(c.n * c.cols);
  for (auto& v : x) v = gauss(rng);
  const Kernels& ref = reference_kernels();
  const std::size_t act_bytes = c.cols / 32 * sizeof(BlockQ8);
  // Stays empty for F16, whose kernel reads the floats of x directly.
  std::vector<std::byte> acts(q8 ? c.n * act_bytes : 0);
  for (std::size_t t = 0; q8 && t < c.n; ++t) {
    // Activations are always quantized by the reference set, so a difference found later comes
    // from packing or multiplying and not from quantization.
    ref.quantize_q8(x.data() + t * c.cols, reinterpret_cast<BlockQ8*>(acts.data() + t * act_bytes), c.cols);
  }

  // Outputs have two spare columns per row that no kernel may write. With
  // add, the products are added to outputs that start at 0.5.
  const std::size_t ldy = c.rows + 2;
  // Runs one kernel set and returns its n by ldy output. The NaN fill serves two checks: a product
  // that was never written stays NaN and fails its comparison, and the spare columns show whether
  // they were overwritten.
  auto run = [&](const GemmKernels& g, bool add) {
    std::vector<float> y(c.n * ldy, std::nanf(""));
    for (std::size_t t = 0; add && t < c.n; ++t) {
      std::fill_n(y.begin() + static_cast<std::ptrdiff_t>(t * ldy), c.rows, 0.5f);
    }
    if (q8) {
      std::vector<std::byte> packed(gemm_packed_q8_bytes(c.n, c.cols));
      // The set that multiplies must also pack, since the packed layout is not the same in every
      // set: the VNNI sets store the quants with an offset.
      g.pack_q8(acts.data(), act_bytes, c.n, c.cols, packed.data());
      g.q8_0(c.cols, w.data(), row_bytes, c.rows, packed.data(), c.n, y.data(), ldy, add);
    } else {
      g.f16(c.cols, w.data(), row_bytes, c.rows, x.data(), c.cols, c.n, y.data(), ldy, add);
    }
    return y;
  };

  const std::vector<float> want = run(reference_gemm_kernels(), false);
  const std::vector<float> want_added = run(reference_gemm_kernels(), true);
  const DotFn dot = dot_kernel(ref, c.type);
  // Tolerances are stored without spare columns, so they are indexed with c.rows where the outputs
  // use ldy.
  std::vector<float> tol(c.n * c.rows);
  std::vector<float> wrow(c.cols);
  for (std::size_t r = 0; r < c.rows; ++r) {
    (void)dequantize(c.type, std::span(w.data() + r * row_bytes, row_bytes), std::span(wrow));
    for (std::size_t t = 0; t < c.n; ++t) {
      const void* a = q8 ? static_cast<const void*>(acts.data() + t * act_bytes) : x.data() + t * c.cols;
      // Outputs are stored by activation row. With 7 weight rows ldy is 9, and the product of
      // weight row 3 with activation row 2 is at 2 * 9 + 3 = 21.
      ASSERT_EQ(want[t * ldy + r], dot(c.cols, w.data() + r * row_bytes, a)) << "reference, row " << r << " at " << t;
      // Equality is exact, so the reference must finish the product and add it in one step at the
      // end; accumulating from 0.5 would round differently.
      ASSERT_EQ(want_added[t * ldy + r], 0.5f + want[t * ldy + r]) << "reference adding, row " << r << " at " << t;
      // Tolerance from the magnitude of the terms (float addition order only).
      double mag = 0;
      // Large terms may cancel to a small sum while the rounding error still follows their size,
      // so absolute values are summed. A sum of 100 allows about 0.002, and the added 1e-6 keeps
      // the bound above zero when all terms vanish.
      for (std::size_t i = 0; i < c.cols; ++i) mag += std::fabs(static_cast<double>(wrow[i]) * x[t * c.cols + i]);
      tol[t * c.rows + r] = static_cast<float>(2e-5 * mag + 1e-6);
    }
  }

  for (const GemmKernels* g : {avx2_gemm_kernels(), vnni_gemm_kernels(), avx512_gemm_kernels(), avx512bw_gemm_kernels()}) {
    // A null pointer means this set is not available here; it is skipped, so the test passes with
    // the sets that remain.
    if (g == nullptr) continue;
    for (const bool add : {false, true}) {
      const std::vector<float> got = run(*g, add);
      // This ref hides the outer one: inside the loop it is the expected output, not the reference
      // kernels.
      const std::vector<float>& ref = add ? want_added : want;
      for (std::size_t t = 0; t < c.n; ++t) {
        for (std::size_t r = 0; r < c.rows; ++r) {
          ASSERT_NEAR(got[t * ldy + r], ref[t * ldy + r], tol[t * c.rows + r])
              << g->name << (add ? " adding" : "") << " row " << r << " at " << t;
        }
        EXPECT_TRUE(std::isnan(got[t * ldy + c.rows]) && std::isnan(got[t * ldy + c.rows + 1]))
            << g->name << " wrote past the rows at " << t;
      }
    }
  }
}

// Q8_0 widths are multiples of 32, which any new case must keep. F16 has no such limit, and widths
// like 7, 9, 33 and 263 leave remainders after whole groups of eight columns.
INSTANTIATE_TEST_SUITE_P(Shapes, GemmHarness,
                         testing::Values(GemmCase{GgmlType::kQ8_0, 1, 32, 1}, GemmCase{GgmlType::kQ8_0, 7, 64, 3},
                                         GemmCase{GgmlType::kQ8_0, 8, 96, 4}, GemmCase{GgmlType::kQ8_0, 9, 2080, 5},
                                         GemmCase{GgmlType::kQ8_0, 17, 256, 9},
                                         GemmCase{GgmlType::kQ8_0, 30, 1024, 33},
                                         GemmCase{GgmlType::kQ8_0, 3, 4160, 4}, GemmCase{GgmlType::kF16, 1, 1, 1},
                                         GemmCase{GgmlType::kF16, 2, 7, 3}, GemmCase{GgmlType::kF16, 3, 8, 4},
                                         GemmCase{GgmlType::kF16, 4, 9, 5}, GemmCase{GgmlType::kF16, 7, 33, 9},
                                         GemmCase{GgmlType::kF16, 13, 256, 17}, GemmCase{GgmlType::kF16, 5, 1000, 6},
                                         GemmCase{GgmlType::kF16, 16, 263, 7}, GemmCase{GgmlType::kF16, 33, 520, 13},
                                         GemmCase{GgmlType::kF16, 40, 24, 2}, GemmCase{GgmlType::kQ8_0, 41, 320, 40}),
                         case_name);

// ---- Q4_K and Q6_K tiles ----

struct KCase {
  // Must be Q4_K or Q6_K: the size calculations below treat everything that is not Q6_K as Q4_K.
  GgmlType type;
  std::size_t rows, blocks, n;  // blocks: super-blocks of 256 per row
};

std::string k_case_name(const testing::TestParamInfo<KCase>& info) {
  const KCase& c = info.param;
  return std::string(type_traits(static_cast<std::uint32_t>(c.type))->name) + "_" + std::to_string(c.rows) + "x" +
         std::to_string(c.blocks * 256) + "_n" + std::to_string(c.n);
}

// Random k-quant rows: every quant, scale and min value appears (random
// bytes), with moderate f16 super-block factors; the first super-block of
// row 0 has every quant and scale at its largest.
std::vector<std::byte> k_weights(GgmlType type, std::size_t rows, std::size_t blocks, std::mt19937& rng) {
  const bool q6 = type == GgmlType::kQ6_K;
  // Bytes per super-block of 256 weights. Q6_K has 192 of quants, 16 of scales and a 2-byte
  // factor, 210 in all; Q4_K has two 2-byte factors, 12 of scales and mins and 128 of quants, 144
  // in all.
  const std::size_t bb = q6 ? 210 : 144;
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::byte> w(rows * blocks * bb);
  for (auto& b : w) b = static_cast<std::byte>(byte(rng));
  // Replaces the random factors, which could otherwise decode to infinity or NaN. Q6_K keeps its
  // factor at the end of the super-block, Q4_K its two at the start. The smallest value, 0.001, is
  // well above the point where put_f16 writes zero.
  for (std::size_t i = 0; i < w.size(); i += bb) {
    if (q6) {
      put_f16(w.data() + i + 208, 0.001f + 0.01f * unit(rng));
    } else {
      put_f16(w.data() + i, 0.001f + 0.01f * unit(rng));
      put_f16(w.data() + i + 2, 0.001f + 0.01f * unit(rng));
    }
  }
  if (q6) {
    std::memset(w.data(), 0xFF, 192);       // quants 63
    // Ends at byte 208, just before the factor, which must survive.
    std::memset(w.data() + 192, 0x80, 16);  // scales −128
  } else {
    // Starts after the two factors and ends at 4 + 140 = 144, so the next super-block stays
    // random.
    std::memset(w.data() + 4, 0xFF, 140);  // scales and mins 63, quants 15
  }
  return w;
}

class GemmKQuant : public testing::TestWithParam<KCase> {};

// Follows the same plan as the Q8_0 and F16 test, but the k-quant kernels read the quantized
// activation rows directly, with no packing step.
TEST_P(GemmKQuant, ReferenceMatchesDotKernelsAndSimdSetsMatchReference) {
  const KCase c = GetParam();
  const std::size_t cols = c.blocks * 256;
  // Must agree with the row size k_weights uses, because both the kernels and the dot products
  // step through its buffer by this amount.
  const std::size_t wrb = c.blocks * (c.type == GgmlType::kQ6_K ? 210 : 144);
  std::mt19937 rng(static_cast<unsigned>(c.rows * 131 + c.blocks * 17 + c.n));
  const auto w = k_weights(c.type, c.rows, c.blocks, rng);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> x(c.n * cols);
  for (auto& v : x) v = gauss(rng);
  const Kernels& ref = reference_kernels();
  const std::size_t arb = act_row_bytes(ActFormat::kQ8K, cols);
  std::vector<std::byte> acts(c.n * arb);
  for (std::size_t t = 0; t < c.n; ++t) {
    ref.quantize_q8k(x.data() + t * cols, reinterpret_cast<BlockQ8K*>(acts.data() + t * arb), cols);
  }
  const std::size_t ldy = c.rows + 2;
  auto run = [&](const GemmKernels& g, bool add) {
    std::vector<float> y(c.n * ldy, std::nanf(""));
    // Only the first c.rows columns of each row start at 0.5; the two spare ones stay NaN for the
    // overrun check.
    for (std::size_t t = 0; add && t < c.n; ++t) std::fill_n(y.begin() + static_cast<std::ptrdiff_t>(t * ldy), c.rows, 0.5f);
    g.k_quant(c.type, cols, w.data(), wrb, c.rows, acts.data(), arb, c.n, y.data(), ldy, add);
    return y;
  };
  const auto want = run(reference_gemm_kernels(), false);
  const auto want_added = run(reference_gemm_kernels(), true);
  const DotFn dot = dot_kernel(ref, c.type);
  std::vector<float> wrow(cols), tol(c.n * c.rows);
  for (std::size_t r = 0; r < c.rows; ++r) {
    (void)dequantize(c.type, std::span(w.data() + r * wrb, wrb), std::span(wrow));
    for (std::size_t t = 0; t < c.n; ++t) {
      ASSERT_EQ(want[t * ldy + r], dot(cols, w.data() + r * wrb, acts.data() + t * arb)) << "row " << r << " at " << t;
      ASSERT_EQ(want_added[t * ldy + r], 0.5f + want[t * ldy + r]);
      // The magnitude uses the activations as quantized, d times the quant, since those are the
      // values the kernels multiply. Element 300 is quant 44 of super-block 1. The absolute value
      // is taken last, so the sign of d does not matter.
      const auto* blk = reinterpret_cast<const BlockQ8K*>(acts.data() + t * arb);
      double mag = 0;
      for (std::size_t i = 0; i < cols; ++i) {
        mag += std::fabs(static_cast<double>(wrow[i]) * blk[i / 256].d * blk[i / 256].qs[i % 256]);
      }
      tol[t * c.rows + r] = static_cast<float>(2e-5 * mag + 1e-6);
    }
  }
  for (const GemmKernels* g : {avx2_gemm_kernels(), vnni_gemm_kernels(), avx512_gemm_kernels(), avx512bw_gemm_kernels()}) {
    if (g == nullptr) continue;
    for (const bool add : {false, true}) {
      // Each set runs into a fresh buffer, so nothing written by an earlier set can hide a missing
      // product.
      const auto got = run(*g, add);
      const auto& expect = add ? want_added : want;
      for (std::size_t t = 0; t < c.n; ++t) {
        for (std::size_t r = 0; r < c.rows; ++r) {
          ASSERT_NEAR(got[t * ldy + r], expect[t * ldy + r], tol[t * c.rows + r])
              << g->name << (add ? " adding" : "") << " row " << r << " at " << t;
        }
        EXPECT_TRUE(std::isnan(got[t * ldy + c.rows]) && std::isnan(got[t * ldy + c.rows + 1]))
            << g->name << " wrote past the rows at " << t;
      }
    }
  }
}

// A NaN in one activation row gives NaN products for that row alone, in every
// set (the reference included).
TEST_P(GemmKQuant, ANaNActivationRowGivesNaNProductsInEverySet) {
  const KCase c = GetParam();
  const std::size_t cols = c.blocks * 256;
  const std::size_t wrb = c.blocks * (c.type == GgmlType::kQ6_K ? 210 : 144);
  std::mt19937 rng(static_cast<unsigned>(c.rows + c.blocks + c.n));
  const auto w = k_weights(c.type, c.rows, c.blocks, rng);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> x(c.n * cols);
  for (auto& v : x) v = unit(rng);
  // The middle row is spoiled: row 4 of 9, or the only row when n is 1, in which case every
  // product must be NaN.
  const std::size_t bad = c.n / 2;
  // The NaN is the last element of its row, so with several super-blocks the earlier ones are
  // finite and the NaN has to enter the sum at the very end.
  x[bad * cols + cols - 1] = std::nanf("");
  const std::size_t arb = act_row_bytes(ActFormat::kQ8K, cols);
  std::vector<std::byte> acts(c.n * arb);
  for (std::size_t t = 0; t < c.n; ++t) {
    // Integer quants cannot hold a NaN, so it can reach the products only if the quantizer passes
    // it on in the float d of its super-block.
    reference_kernels().quantize_q8k(x.data() + t * cols, reinterpret_cast<BlockQ8K*>(acts.data() + t * arb), cols);
  }
  for (const GemmKernels* g :
       {&reference_gemm_kernels(), avx2_gemm_kernels(), vnni_gemm_kernels(), avx512_gemm_kernels(),
        avx512bw_gemm_kernels()}) {
    if (g == nullptr) continue;
    // Starts from zero, not NaN, so that a product left unwritten in the spoiled row is noticed.
    // There are no spare columns, and the row stride is simply c.rows.
    std::vector<float> y(c.n * c.rows, 0.0f);
    g->k_quant(c.type, cols, w.data(), wrb, c.rows, acts.data(), arb, c.n, y.data(), c.rows, false);
    for (std::size_t t = 0; t < c.n; ++t) {
      for (std::size_t r = 0; r < c.rows; ++r) {
        // Comparing the two truth values checks both directions: the spoiled row must be NaN
        // throughout, and the other rows must have no NaN at all.
        ASSERT_EQ(std::isnan(y[t * c.rows + r]), t == bad) << g->name << " row " << r << " at " << t;
      }
    }
  }
}

// The third number is super-blocks, not columns: KCase 9, 5, 5 has 1280 columns. Both types cover
// a single product as well as row counts just above a multiple of eight, such as 9 and 17.
INSTANTIATE_TEST_SUITE_P(Shapes, GemmKQuant,
                         testing::Values(KCase{GgmlType::kQ4_K, 1, 1, 1}, KCase{GgmlType::kQ4_K, 7, 2, 3},
                                         KCase{GgmlType::kQ4_K, 8, 1, 4}, KCase{GgmlType::kQ4_K, 9, 5, 5},
                                         KCase{GgmlType::kQ4_K, 17, 8, 9}, KCase{GgmlType::kQ4_K, 33, 4, 13},
                                         KCase{GgmlType::kQ4_K, 16, 12, 2}, KCase{GgmlType::kQ6_K, 1, 1, 1},
                                         KCase{GgmlType::kQ6_K, 7, 2, 3}, KCase{GgmlType::kQ6_K, 8, 1, 4},
                                         KCase{GgmlType::kQ6_K, 9, 5, 5}, KCase{GgmlType::kQ6_K, 17, 9, 9},
                                         KCase{GgmlType::kQ6_K, 40, 3, 33}),
                         k_case_name);

// A NaN in one activation row makes that row's products NaN in every set,
// and only that row's: the other rows of its group keep their values.
TEST(GemmNaN, ANaNActivationRowGivesNaNProductsInEverySet) {
  // Nine activation rows make two full groups of four and one row left over, and 320 columns are
  // ten Q8_0 blocks.
  const std::size_t rows = 19, cols = 320, n = 9;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const std::size_t q8_row = cols / 32 * 34, f16_row = cols * 2;
  std::vector<std::byte> wq(rows * q8_row), wh(rows * f16_row);
  for (auto& b : wq) b = static_cast<std::byte>(byte(rng));
  for (std::size_t i = 0; i < wq.size(); i += 34) put_f16(wq.data() + i, 0.02f + 0.05f * std::fabs(unit(rng)));
  for (std::size_t i = 0; i < rows * cols; ++i) put_f16(wh.data() + 2 * i, unit(rng));
  std::vector<float> x(n * cols);
  for (auto& v : x) v = unit(rng);
  // Row 5 is inside the second group, rows 4 to 7, so rows 4, 6 and 7 are computed beside it and
  // must still come out finite.
  const std::size_t bad = 5;
  // Element 77 is position 13 of block 2, so finite blocks come both before and after the NaN and
  // it has to last through the rest of the sum.
  x[bad * cols + 77] = std::nanf("");
  const Kernels& ref = reference_kernels();
  const std::size_t act_bytes = cols / 32 * sizeof(BlockQ8);
  std::vector<std::byte> acts(n * act_bytes);
  for (std::size_t t = 0; t < n; ++t) {
    ref.quantize_q8(x.data() + t * cols, reinterpret_cast<BlockQ8*>(acts.data() + t * act_bytes), cols);
  }
  for (const GemmKernels* g :
       {&reference_gemm_kernels(), avx2_gemm_kernels(), vnni_gemm_kernels(), avx512_gemm_kernels(),
        avx512bw_gemm_kernels()}) {
    if (g == nullptr) continue;
    // The Q8_0 path meets the NaN only after quantization and packing, while the F16 path reads it
    // straight from x; both must give the same pattern.
    for (const bool q8 : {true, false}) {
      std::vector<float> y(n * rows, 0.0f);
      if (q8) {
        std::vector<std::byte> packed(gemm_packed_q8_bytes(n, cols));
        g->pack_q8(acts.data(), act_bytes, n, cols, packed.data());
        g->q8_0(cols, wq.data(), q8_row, rows, packed.data(), n, y.data(), rows, false);
      } else {
        g->f16(cols, wh.data(), f16_row, rows, x.data(), cols, n, y.data(), rows, false);
      }
      for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t r = 0; r < rows; ++r) {
          const float v = y[t * rows + r];
          ASSERT_EQ(std::isnan(v), t == bad) << g->name << (q8 ? " q8_0" : " f16") << " row " << r << " at " << t;
        }
      }
    }
  }
}

// The activation layout every set's pack_q8 writes: groups of four rows, per
// block the four scales then the four quant rows, rows past n zero; the
// VNNI sets store each quant plus 128.
TEST(GemmPacking, GroupsScalesAndQuantsWithZeroRowsPastTheEnd) {
  // Five rows fill one group and put a single row in the second, which leaves rows 5 to 7 as
  // padding.
  const std::size_t cols = 64, n = 5;
  std::vector<BlockQ8> rows(n * 2);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t b = 0; b < 2; ++b) {
      // Every block gets its own scale, so a swapped row or block shows up: row 3, block 1 has 31.
      rows[t * 2 + b].d = static_cast<float>(10 * t + b);
      // The values run from −31 to 85 and fit in int8. The arithmetic is unsigned and wraps below
      // zero, and the cast brings it back: row 0, block 0, j = 1 gives −1.
      for (std::size_t j = 0; j < 32; ++j) rows[t * 2 + b].qs[j] = static_cast<std::int8_t>(t * 20 + b * 5 - j);
    }
  }
  // Two groups times two blocks times 144 bytes, where 144 is four 4-byte scales plus four rows of
  // 32 quants.
  ASSERT_EQ(gemm_packed_q8_bytes(n, cols), 2u * 2u * 144u);
  for (const GemmKernels* g :
       {&reference_gemm_kernels(), avx2_gemm_kernels(), vnni_gemm_kernels(), avx512_gemm_kernels(),
        avx512bw_gemm_kernels()}) {
    if (g == nullptr) continue;
    // The expected offset is chosen by the name alone, so a set that stores shifted quants must
    // have a name ending in "vnni".
    const int offset = std::string(g->name).ends_with("vnni") ? 128 : 0;
    // The 0x55 fill differs from any correct padding, so padding rows that pack_q8 leaves
    // untouched fail the check.
    std::vector<std::byte> packed(gemm_packed_q8_bytes(n, cols), std::byte{0x55});
    g->pack_q8(reinterpret_cast<const std::byte*>(rows.data()), 2 * sizeof(BlockQ8), n, cols, packed.data());
    // Goes to 8 and not to n, so that the padding of the second group is checked too.
    for (std::size_t t = 0; t < 8; ++t) {
      for (std::size_t b = 0; b < 2; ++b) {
        // Blocks of one group follow each other before the next group starts. Row 6, block 1 is in
        // group 1, so its block begins at (1 * 2 + 1) * 144 = 432.
        const std::byte* blk = packed.data() + ((t / 4) * 2 + b) * 144;
        float d;
        std::memcpy(&d, blk + 4 * (t % 4), 4);
        EXPECT_EQ(d, t < n ? rows[t * 2 + b].d : 0.0f) << g->name << " row " << t << " block " << b;
        for (std::size_t j = 0; j < 32; ++j) {
          // A padding quant is zero before the offset, so the VNNI sets must store 128 there and
          // not a zero byte.
          const int q = t < n ? rows[t * 2 + b].qs[j] : 0;
          // The mask turns the expected value into the unsigned byte that is read back: −1 is
          // stored as 255 without the offset and as 127 with it.
          EXPECT_EQ(std::to_integer<int>(blk[16 + 32 * (t % 4) + j]), (q + offset) & 0xFF)
              << g->name << " row " << t << " block " << b << " quant " << j;
        }
      }
    }
  }
}

}  // namespace
