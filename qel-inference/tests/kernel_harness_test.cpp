// Kernel harness: every optimised kernel against its portable reference over a
// table of weight types and sizes (odd block counts and odd vector lengths
// included), and every reference dot product against the plain float product
// of the dequantized weights and dequantized activations, which pins the
// element order of each block format to quant.cpp's dequantization.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qel/inference/backend/compute_pool.hpp"
#include "qel/inference/backend/kernels.hpp"
#include "qel/inference/backend/matmul.hpp"
#include "qel/inference/backend/quant.hpp"

namespace {

using namespace qel::inference::backend;

// Moves the exponent from bias 127 to bias 15 and keeps the top 10 mantissa bits. For 1.0f the
// bits are 0x3F800000, the exponent field 127 becomes 15, and the result is 0x3C00. There is no
// check at the upper end, so callers must stay below 65536 in magnitude.
std::uint16_t to_f16(float f) {
  // Normal-range conversion by truncation; inputs are chosen in range.
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  const std::uint32_t sign = (b >> 16) & 0x8000;
  const int exp = static_cast<int>((b >> 23) & 0xFF) - 127 + 15;
  // Magnitudes under 2^-14 would need a subnormal half and become a signed zero instead: 2^-15 has
  // exponent field 112, which gives exp 0.
  if (exp <= 0) return static_cast<std::uint16_t>(sign);
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) | ((b >> 13) & 0x3FF));
}

void put_f16(std::byte* p, float f) {
  const std::uint16_t h = to_f16(f);
  std::memcpy(p, &h, 2);
}

// Random weight bytes of n elements of type t: random quants, scale fields set
// to moderate values (random bytes there could be NaN or huge).
std::vector<std::byte> random_weights(GgmlType t, std::size_t n, std::mt19937& rng) {
  // The lookup is dereferenced unchecked, so t must be a type the traits table knows.
  const TypeTraits tr = *type_traits(static_cast<std::uint32_t>(t));
  // n must be a whole number of blocks, because the division drops a remainder. Three Q4_K blocks
  // are 768 elements and take 3 * 144 = 432 bytes.
  std::vector<std::byte> w(n / tr.block_elems * tr.block_bytes);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // The random fill has to come before the switch, which then overwrites only the scale fields of
  // block formats, or all bytes of the plain float types.
  for (auto& b : w) b = static_cast<std::byte>(byte(rng));
  const std::size_t nb = n / tr.block_elems;
  switch (t) {
    case GgmlType::kF32:
      for (std::size_t i = 0; i < n; ++i) {
        const float v = unit(rng);
        std::memcpy(w.data() + 4 * i, &v, 4);
      }
      break;
    case GgmlType::kF16:
      for (std::size_t i = 0; i < n; ++i) put_f16(w.data() + 2 * i, unit(rng));
      break;
    case GgmlType::kBF16:
      for (std::size_t i = 0; i < n; ++i) {
        const float v = unit(rng);
        std::uint32_t b;
        std::memcpy(&b, &v, 4);
        // BF16 is the upper half of a 32-bit float, so 1.0f (0x3F800000) becomes 0x3F80.
        const std::uint16_t h = static_cast<std::uint16_t>(b >> 16);
        std::memcpy(w.data() + 2 * i, &h, 2);
      }
      break;
    case GgmlType::kQ8_0:
    case GgmlType::kQ4_0:
      // The scale is the half float at the start of each block. fabs plus the offset keeps it
      // between 0.01 and 0.06, so no block degenerates to zero weights through its scale.
      for (std::size_t b = 0; b < nb; ++b) put_f16(w.data() + b * tr.block_bytes, 0.01f + 0.05f * std::fabs(unit(rng)));
      break;
    case GgmlType::kQ4_K:
    case GgmlType::kQ5_K:
      for (std::size_t b = 0; b < nb; ++b) {
        // These blocks begin with two half floats, the scale and the scale of the minimums. Both
        // must be set, or random bits in either could turn the dequantized weights into NaN.
        put_f16(w.data() + b * tr.block_bytes, 0.001f + 0.01f * std::fabs(unit(rng)));
        put_f16(w.data() + b * tr.block_bytes + 2, 0.001f + 0.01f * std::fabs(unit(rng)));
      }
      break;
    case GgmlType::kQ6_K:
      // In Q6_K the scale comes last, after 128 + 64 + 16 = 208 bytes of quants and sub-block
      // scales. Without fabs it ranges from about -0.009 to 0.011, so negative scales occur too.
      for (std::size_t b = 0; b < nb; ++b) put_f16(w.data() + b * tr.block_bytes + 208, 0.001f + 0.01f * unit(rng));
      break;
    default: break;
  }
  return w;
}

// Draws advance the caller's generator, so reordering calls in a test changes its data even though
// the seed stays the same.
std::vector<float> random_floats(std::size_t n, std::mt19937& rng, float scale = 1.0f) {
  std::normal_distribution<float> g(0.0f, scale);
  std::vector<float> x(n);
  for (auto& v : x) v = g(rng);
  return x;
}

// The activation row a dequantized to floats.
std::vector<float> dequantized_activations(ActFormat f, const std::vector<std::byte>& a, std::size_t n) {
  std::vector<float> x(n);
  if (f == ActFormat::kF32) {
    std::memcpy(x.data(), a.data(), n * 4);
  } else if (f == ActFormat::kQ8) {
    const auto* b = reinterpret_cast<const BlockQ8*>(a.data());
    // Each block of 32 values shares one scale d: element 70 is entry 6 of block 2.
    for (std::size_t i = 0; i < n; ++i) x[i] = b[i / 32].d * static_cast<float>(b[i / 32].qs[i % 32]);
  } else {
    const auto* b = reinterpret_cast<const BlockQ8K*>(a.data());
    // Same scheme with 256 values to a block, so element 300 is entry 44 of block 1. This branch
    // takes every format other than the two tested above.
    for (std::size_t i = 0; i < n; ++i) x[i] = b[i / 256].d * static_cast<float>(b[i / 256].qs[i % 256]);
  }
  return x;
}

// Counting in blocks keeps each row length a whole multiple of the block size, as random_weights
// needs: 11 blocks of Q4_K are 2816 elements.
struct DotCase {
  GgmlType type;
  std::size_t blocks;  // row length in blocks (elements for plain types)
};

// Produces names such as Q4_K_11. GoogleTest needs them unique within the suite, so dot_cases must
// not repeat a pair of type and block count.
std::string case_name(const testing::TestParamInfo<DotCase>& info) {
  return std::string(type_traits(static_cast<std::uint32_t>(info.param.type))->name) + "_" +
         std::to_string(info.param.blocks);
}

class DotHarness : public testing::TestWithParam<DotCase> {};

TEST_P(DotHarness, ReferenceMatchesDequantizedProductAndAvx2MatchesReference) {
  const DotCase c = GetParam();
  const TypeTraits tr = *type_traits(static_cast<std::uint32_t>(c.type));
  const std::size_t n = c.blocks * tr.block_elems;
  // The seed depends on length and type only, so a failing case sees the same numbers when it is
  // run alone.
  std::mt19937 rng(static_cast<unsigned>(n * 131 + static_cast<unsigned>(c.type)));
  for (int trial = 0; trial < 4; ++trial) {
    const auto w = random_weights(c.type, n, rng);
    auto x = random_floats(n, rng, trial == 3 ? 1e3f : 1.0f);
    // Forty zeros cover one 32-element block and 8 elements of the next, while a 256-element block
    // is only partly cleared. The min keeps short rows in bounds.
    if (trial == 2) std::fill(x.begin(), x.begin() + std::min<std::size_t>(n, 40), 0.0f);  // an all-zero block
    const ActFormat f = activation_format(c.type);
    const Kernels& ref = reference_kernels();
    std::vector<std::byte> act(act_row_bytes(f, n));
    quantize_row(ref, f, x.data(), act.data(), n);

    std::vector<float> wf(n);
    ASSERT_TRUE(dequantize(c.type, w, wf).has_value());
    // The exact product uses the activations read back from their quantized form, not x, so
    // rounding in quantize_row does not count as an error of the dot kernel.
    const auto af = dequantized_activations(f, act, n);
    double exact = 0.0, mag = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      exact += static_cast<double>(wf[i]) * af[i];
      mag += std::fabs(static_cast<double>(wf[i]) * af[i]);
    }
    // The tolerance follows the sum of absolute terms, since positive and negative terms can
    // cancel to a tiny result. With mag 500 it is about 0.01. The added 1e-6 leaves room when all
    // activations are zero and mag is 0.
    const double tol = 2e-5 * mag + 1e-6;
    const float r = dot_kernel(ref, c.type)(n, w.data(), act.data());
    EXPECT_NEAR(r, exact, tol) << "reference, trial " << trial;

    const Kernels* avx = avx2_kernels();
    // Without AVX2 the loop goes on to the next trial, so the reference is still checked on such
    // machines.
    if (avx == nullptr) continue;
    std::vector<std::byte> act2(act.size());
    quantize_row(*avx, f, x.data(), act2.data(), n);
    // The activation bytes must be identical, not merely close. Rows quantized by one set can
    // therefore be given to the other, as the next call does.
    EXPECT_EQ(0, std::memcmp(act.data(), act2.data(), act.size())) << "activation quantization differs";
    // Reads act, the reference's own activations, so that a difference from r can come only from
    // the dot kernel.
    const float v = dot_kernel(*avx, c.type)(n, w.data(), act.data());
    EXPECT_NEAR(v, r, tol) << "avx2, trial " << trial;
  }
}

// Checks that one call over nt activation rows gives what nt single-row reference dots give. The
// reference set's own several-row kernels go through the same check where they exist.
TEST_P(DotHarness, SeveralRowsKernelsMatchOneRowReference) {
  const DotCase c = GetParam();
  const TypeTraits tr = *type_traits(static_cast<std::uint32_t>(c.type));
  const std::size_t n = c.blocks * tr.block_elems;
  std::mt19937 rng(static_cast<unsigned>(n * 7 + static_cast<unsigned>(c.type)));
  const ActFormat f = activation_format(c.type);
  const Kernels& ref = reference_kernels();
  const auto w = random_weights(c.type, n, rng);
  std::vector<float> wf(n);
  ASSERT_TRUE(dequantize(c.type, w, wf).has_value());
  // Odd counts are included so that a kernel working on groups of rows also has to handle leftover
  // rows.
  for (std::size_t nt : {1, 2, 3, 4, 5, 7, 9}) {
    std::vector<std::vector<std::byte>> acts(nt);
    std::vector<const void*> ptrs(nt);
    std::vector<float> want(nt), tol(nt);
    for (std::size_t t = 0; t < nt; ++t) {
      // One row is 50 times larger than its neighbours, so a kernel that mixed up rows or their
      // scales would land far outside the tolerance, which is computed for each row.
      const auto x = random_floats(n, rng, t == 2 ? 50.0f : 1.0f);
      acts[t].resize(act_row_bytes(f, n));
      quantize_row(ref, f, x.data(), acts[t].data(), n);
      // The pointers stay valid because acts has its full size from the start and each inner
      // buffer is resized before its address is taken.
      ptrs[t] = acts[t].data();
      want[t] = dot_kernel(ref, c.type)(n, w.data(), ptrs[t]);
      const auto af = dequantized_activations(f, acts[t], n);
      double mag = 0;
      for (std::size_t i = 0; i < n; ++i) mag += std::fabs(double(wf[i]) * af[i]);
      tol[t] = static_cast<float>(2e-5 * mag + 1e-6);
    }
    std::vector<const Kernels*> sets = {&ref};
    if (avx2_kernels() != nullptr) sets.push_back(avx2_kernels());
    for (const Kernels* k : sets) {
      const DotRowsFn rows = dot_rows_kernel(*k, c.type);
      // A null entry means that this set has no several-row kernel for the type, which is allowed
      // and not a failure.
      if (rows == nullptr) continue;
      // Prefilled with NaN, so an output the kernel never writes fails EXPECT_NEAR instead of
      // passing by luck.
      std::vector<float> out(nt, std::nanf(""));
      rows(n, w.data(), ptrs.data(), nt, out.data());
      for (std::size_t t = 0; t < nt; ++t) EXPECT_NEAR(out[t], want[t], tol[t]) << k->name << " rows " << nt << " row " << t;
    }
  }
}

// A NaN in the activations makes the product NaN in every set and every
// kernel (one row, several rows), as the same product in floats would be;
// the quantized activations are the same bytes in every set. Without the
// NaN the same rows give finite products.
TEST_P(DotHarness, ANaNInTheActivationsMakesTheProductNaNInEverySet) {
  const DotCase c = GetParam();
  const TypeTraits tr = *type_traits(static_cast<std::uint32_t>(c.type));
  const std::size_t n = c.blocks * tr.block_elems;
  std::mt19937 rng(static_cast<unsigned>(n * 17 + static_cast<unsigned>(c.type)));
  const ActFormat f = activation_format(c.type);
  const auto w = random_weights(c.type, n, rng);
  std::vector<const Kernels*> sets = {&reference_kernels()};
  if (avx2_kernels() != nullptr) sets.push_back(avx2_kernels());
  // The first, middle and last positions put the NaN in different blocks of long rows and in the
  // tail left over by an 8-lane loop: for n = 9 the last index, 8, is the single leftover element.
  for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
    const auto clean = random_floats(n, rng);
    auto x = clean;
    x[at] = std::nanf("");
    // Holds the bytes from the first set in the list, the reference, and the later set is compared
    // with them. Emptiness serves as the flag for the first pass, which works because a row has at
    // least one element.
    std::vector<std::byte> first;
    for (const Kernels* k : sets) {
      std::vector<std::byte> act(act_row_bytes(f, n)), fine(act_row_bytes(f, n));
      quantize_row(*k, f, x.data(), act.data(), n);
      quantize_row(*k, f, clean.data(), fine.data(), n);
      if (first.empty()) {
        first = act;
      } else {
        EXPECT_EQ(0, std::memcmp(first.data(), act.data(), act.size())) << k->name << " quantizes the NaN otherwise";
      }
      EXPECT_TRUE(std::isnan(dot_kernel(*k, c.type)(n, w.data(), act.data()))) << k->name << " NaN at " << at;
      // The finite check on the same row without the NaN rules out a kernel that returns NaN for
      // everything.
      EXPECT_TRUE(std::isfinite(dot_kernel(*k, c.type)(n, w.data(), fine.data()))) << k->name;
      if (const DotRowsFn rows = dot_rows_kernel(*k, c.type)) {
        // The NaN row sits between two finite ones, so a NaN leaking into a neighbour's sum shows
        // up on either side.
        const void* acts[3] = {fine.data(), act.data(), fine.data()};
        float out[3] = {0, 0, 0};
        rows(n, w.data(), acts, 3, out);
        EXPECT_TRUE(std::isfinite(out[0]) && std::isnan(out[1]) && std::isfinite(out[2]))
            << k->name << " rows, NaN at " << at << ": " << out[0] << " " << out[1] << " " << out[2];
      }
    }
  }
}

// Gives 3 * 9 + 2 * 6 + 3 * 5 = 54 cases, and every DotHarness test runs on each of them.
std::vector<DotCase> dot_cases() {
  std::vector<DotCase> cases;
  for (GgmlType t : {GgmlType::kF32, GgmlType::kF16, GgmlType::kBF16}) {
    // Plain types count single elements, so these lengths fall on and around multiples of 8 and
    // 32. For instance 1031 is 128 groups of 8 plus 7 left over.
    for (std::size_t n : {1, 7, 8, 9, 31, 33, 100, 1024, 1031}) cases.push_back({t, n});
  }
  for (GgmlType t : {GgmlType::kQ8_0, GgmlType::kQ4_0}) {
    for (std::size_t b : {1, 2, 3, 5, 32, 33}) cases.push_back({t, b});
  }
  for (GgmlType t : {GgmlType::kQ4_K, GgmlType::kQ5_K, GgmlType::kQ6_K}) {
    for (std::size_t b : {1, 2, 3, 4, 11}) cases.push_back({t, b});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Types, DotHarness, testing::ValuesIn(dot_cases()), case_name);

// Element-wise kernels, each over lengths around the 8-lane width.
class ElementHarness : public testing::TestWithParam<std::size_t> {
 protected:
  // A skip in SetUp keeps the test body from running, and the body relies on that when it
  // dereferences avx2_kernels() unchecked.
  void SetUp() override {
    if (avx2_kernels() == nullptr) GTEST_SKIP() << "no AVX2 on this CPU";
  }
  // |a − b| within rel of |b| plus floor (the size of the inputs, where
  // cancellation makes the output small).
  static void expect_close(const std::vector<float>& a, const std::vector<float>& b, float rel, const char* what,
                           float floor = 1e-3f) {
    // ASSERT returns from this helper only, which is enough to keep the loop from reading past a
    // shorter vector; the calling test continues.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_NEAR(a[i], b[i], rel * (std::fabs(b[i]) + floor)) << what << " at " << i;
    }
  }
};

// In each block a takes the reference result and b the AVX2 result. expect_close receives b first,
// because it scales the tolerance by its second argument.
TEST_P(ElementHarness, Avx2MatchesReference) {
  const std::size_t n = GetParam();
  const Kernels& ref = reference_kernels();
  const Kernels& avx = *avx2_kernels();
  std::mt19937 rng(static_cast<unsigned>(n));
  const auto x = random_floats(n, rng, 3.0f);
  const auto w = random_floats(n, rng);
  {
    std::vector<float> a(n), b(n);
    ref.rms_norm(x.data(), w.data(), a.data(), n, 1e-6f);
    avx.rms_norm(x.data(), w.data(), b.data(), n, 1e-6f);
    expect_close(b, a, 1e-5f, "rms_norm");
  }
  {
    std::vector<float> c(n), s(n);
    for (std::size_t j = 0; j < n; ++j) {
      c[j] = std::cos(0.37f * static_cast<float>(j));
      s[j] = std::sin(0.37f * static_cast<float>(j));
    }
    // The row holds 2n values against n cosines and sines, with x as its first half and w as its
    // second.
    std::vector<float> a2(2 * n), b2(2 * n);
    std::copy(x.begin(), x.end(), a2.begin());
    std::copy(w.begin(), w.end(), a2.begin() + static_cast<std::ptrdiff_t>(n));
    // The copy must be made before the first call, since rope overwrites its input and both sets
    // have to start from equal data.
    b2 = a2;
    ref.rope(a2.data(), c.data(), s.data(), n);
    avx.rope(b2.data(), c.data(), s.data(), n);
    // A rotation adds and subtracts products of the inputs, so an output near zero still carries
    // an error of the inputs' size. The floor of 10 allows at least 1e-5 there.
    expect_close(b2, a2, 1e-6f, "rope", 10.0f);
  }
  {
    auto a = x, b = x;
    ref.silu_mul(a.data(), w.data(), n);
    avx.silu_mul(b.data(), w.data(), n);
    expect_close(b, a, 1e-5f, "silu_mul");
  }
  {
    auto a = x, b = x;
    // With a single entry n / 2 is 0, so the mask and the large value would fall on the same
    // element.
    if (n > 1) {
      a[n / 2] = b[n / 2] = -std::numeric_limits<float>::infinity();  // a masked entry
      // An 80 among values of a few units pushes the other weights down to around e^-80, which
      // tests the far low end of the exponential.
      a[0] = b[0] = 80.0f;
    }
    ref.softmax(a.data(), n);
    avx.softmax(b.data(), n);
    expect_close(b, a, 1e-5f, "softmax");
    if (n > 1) {
      // A masked entry must be exactly zero, which expect_close alone would not demand because its
      // floor accepts tiny values.
      EXPECT_EQ(b[n / 2], 0.0f);
    }
  }
  {
    const float r = ref.vec_dot(x.data(), w.data(), n), v = avx.vec_dot(x.data(), w.data(), n);
    float mag = 0.0f;
    for (std::size_t i = 0; i < n; ++i) mag += std::fabs(x[i] * w[i]);
    EXPECT_NEAR(v, r, 1e-5f * mag + 1e-6f) << "vec_dot";
    auto a = w, b = w;
    ref.axpy(0.75f, x.data(), a.data(), n);
    avx.axpy(0.75f, x.data(), b.data(), n);
    expect_close(b, a, 1e-6f, "axpy", 10.0f);
    // Works on the results of axpy, so a small difference from that step carries over into this
    // comparison.
    ref.scale(-1.5f, a.data(), n);
    avx.scale(-1.5f, b.data(), n);
    expect_close(b, a, 1e-6f, "scale", 10.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ElementHarness, testing::Values(1, 2, 7, 8, 9, 15, 16, 17, 31, 64, 127, 1000));

// Runs on any CPU because it is outside the fixture that skips. The ratio check follows from
// softmax itself: entries 3 and 1 must differ by a factor of e^(3-1), about 7.39.
TEST(SoftmaxReference, SumsToOneAndZeroesMaskedEntries) {
  std::vector<float> x = {1.0f, -std::numeric_limits<float>::infinity(), 3.0f, 0.5f};
  reference_kernels().softmax(x.data(), x.size());
  EXPECT_EQ(x[1], 0.0f);
  EXPECT_NEAR(x[0] + x[2] + x[3], 1.0f, 1e-6f);
  EXPECT_NEAR(x[2] / x[0], std::exp(2.0f), 1e-4f);
}

// Products of several matrices in one pool job, odd row and token counts,
// against the reference dot of each (row, token) pair.
TEST(MatmulHarness, JobsOverThePoolMatchPerElementReference) {
  ComputePool pool(3);
  std::mt19937 rng(7);
  // The jobs and the expected values both use this set, so the test checks how work is split and
  // where results land, not the accuracy of the kernels.
  const Kernels& k = kernels();
  for (std::size_t n_tokens : {1, 5, 33, 70}) {
    // Keeps the weight bytes, the view onto them and the output together, so the storage lives as
    // long as the job that points to it.
    struct M {
      GgmlType type;
      std::size_t rows, cols;
      std::vector<std::byte> bytes;
      QMatrix view;
      std::vector<float> y;
    };
    std::vector<M> ms;
    ms.push_back({GgmlType::kQ8_0, 45, 256, {}, {}, {}});
    ms.push_back({GgmlType::kQ4_K, 7, 256, {}, {}, {}});
    ms.push_back({GgmlType::kQ6_K, 1, 256, {}, {}, {}});
    ms.push_back({GgmlType::kF16, 13, 256, {}, {}, {}});
    const auto x = random_floats(n_tokens * 256, rng);
    Activations act;
    act.reset(x.data(), n_tokens, 256, 256);
    std::vector<MatmulJob> jobs;
    for (auto& m : ms) {
      m.bytes = random_weights(m.type, m.rows * m.cols, rng);
      // The view is taken after bytes has received its final buffer; assigning bytes again later
      // would leave the view pointing at freed memory.
      m.view = QMatrix::view(m.type, m.bytes, m.rows, m.cols).value();
      // NaN marks elements that no part of the job wrote, and the comparison below then fails on
      // them.
      m.y.assign(n_tokens * m.rows, std::nanf(""));
      act.prepare(activation_format(m.type), pool);
    }
    // Jobs hold pointers into ms and act, so ms must not grow from here until matmul returns.
    for (auto& m : ms) jobs.push_back({&m.view, &act, m.y.data(), m.rows});
    matmul(pool, jobs, k);
    for (auto& m : ms) {
      for (std::size_t t = 0; t < n_tokens; ++t) {
        for (std::size_t r = 0; r < m.rows; ++r) {
          const float want = dot_kernel(k, m.type)(m.cols, m.view.row(r), act.row(activation_format(m.type), t));
          // Output is stored token by token: with 45 rows, token 2 and row 3 is y[93]. ASSERT
          // stops at the first mismatch instead of reporting thousands.
          ASSERT_NEAR(m.y[t * m.rows + r], want, 1e-4f * (std::fabs(want) + 1.0f))
              << "tokens " << n_tokens << " row " << r << " token " << t;
        }
      }
    }
  }
}

// The messages are compared word for word, so rewording an error means changing this test as well.
TEST(QMatrixView, RefusesTypesAndShapesItCannotMultiply) {
  // Room for two Q4_K blocks of 144 bytes, 288 in all. Two rows of 256 columns fit exactly, while
  // three would need 432 bytes.
  std::vector<std::byte> bytes(144 * 2);
  EXPECT_EQ(QMatrix::view(GgmlType::kQ4_K, bytes, 2, 128).error(),
            "128 columns is not a multiple of the Q4_K block size 256");
  EXPECT_EQ(QMatrix::view(GgmlType::kQ4_K, bytes, 3, 256).error(), "288 bytes do not hold 3 rows of 256 Q4_K elements");
  EXPECT_EQ(QMatrix::view(GgmlType::kQ2_K, bytes, 1, 256).error(), "type Q2_K cannot be multiplied");
  EXPECT_TRUE(QMatrix::view(GgmlType::kQ4_K, bytes, 2, 256).has_value());
}

}  // namespace
