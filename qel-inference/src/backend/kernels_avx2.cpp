// AVX2/FMA/F16C kernels. Same arithmetic as the reference set in kernels.cpp:
// integer block products are exact, so results differ from the reference only
// in the order of float additions. Chosen at run time by avx2_kernels().
//
// The integer products use maddubs (unsigned 8-bit × signed 8-bit, pairs
// summed to 16 bits): unsigned nibble/6-bit weights go in directly; signed
// weights go through |w| and sign(a, w). No pair sum can saturate: at most
// 128·127·2 = 32512.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "backend/kernels_internal.hpp"

// Only this file's own functions get the instruction sets; callers check the CPU first.
// clang ignores GCC's target pragma and has its own form.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif

namespace qel::inference::backend {
namespace {

// Reads one half-precision float from unaligned bytes and widens it to float. The memcpy avoids
// any alignment or aliasing assumption about the packed block that p points into. The block scales
// and the scalar tail of dot_f16 come through here.
inline float half_at(const std::byte* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// Sums the eight lanes by folding: 8 lanes to 4, 4 to 2, then 2 to 1. This fixes the order of the
// float additions, so lanes 0 to 7 are combined as ((0+4)+(2+6)) + ((1+5)+(3+7)), which can round
// differently from a left-to-right sum.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Same folding as hsum with max in place of add. It gives no reliable answer when a lane holds
// NaN, which is why abs_max32 tests for NaN before calling it.
inline float hmax(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The eight 6-bit scales and mins of a Q4_K/Q5_K super-block (same as
// unpack_scale_min_k4, kept inline here: it runs once per 256 weights).
inline void scales_mins(const std::byte* packed, std::uint8_t* sc, std::uint8_t* m) {
  // Each byte of q0 holds a 6-bit scale for groups 0–3 plus, in its top two bits, the upper bits
  // of a scale for groups 4–7; q1 does the same for mins. Each byte of q2 holds the missing low
  // nibbles: scale low, min high.
  std::uint32_t q0, q1, q2;
  std::memcpy(&q0, packed, 4);
  std::memcpy(&q1, packed + 4, 4);
  std::memcpy(&q2, packed + 8, 4);
  const std::uint32_t lo = q0 & 0x3F3F3F3Fu, mlo = q1 & 0x3F3F3F3Fu;
  // The shift by 6 runs over the whole 32-bit word, so bits of the next byte slide in; the 0x03
  // mask drops them. Example: q0 byte 0 = 0xC5 and q2 byte 0 = 0xA7 give scale 0 = 5 and scale 4 =
  // 7 | (3 << 4) = 55.
  const std::uint32_t hi = (q2 & 0x0F0F0F0Fu) | (((q0 >> 6) & 0x03030303u) << 4);
  const std::uint32_t mhi = ((q2 >> 4) & 0x0F0F0F0Fu) | (((q1 >> 6) & 0x03030303u) << 4);
  std::memcpy(sc, &lo, 4);
  std::memcpy(sc + 4, &hi, 4);
  std::memcpy(m, &mlo, 4);
  std::memcpy(m + 4, &mhi, 4);
}

// Unaligned load. Block payloads start at odd multiples of two bytes (offset 2 in a 34-byte block,
// for example), so the aligned form would fault.
inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Weight rows are streamed once per product, in order, and one thread alone
// cannot keep enough memory reads in flight to saturate it through the
// hardware prefetcher: asking for the lines kPrefetchAhead bytes ahead of the
// block in hand made single-row Q4_K/Q6_K decoding about 1.6 times faster on
// a Qwen3-0.6B file. Past the end of the matrix this touches nothing (a
// prefetch never faults).
constexpr std::size_t kPrefetchAhead = 2048;
inline void prefetch_ahead(const std::byte* w, std::size_t block_bytes) {
  // One request per 64 bytes, counted from the block start and not from a cache-line boundary. A
  // 68-byte step issues two, a 210-byte step four. Successive requests are at most 64 bytes apart
  // across blocks too, so no line in between is skipped.
  for (std::size_t o = 0; o < block_bytes; o += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(w + kPrefetchAhead + o), _MM_HINT_T0);
  }
}

// Signed 8-bit × signed 8-bit over 32 lanes, summed by fours into 8 int32 lanes.
inline __m256i mul_sum_i8(__m256i x, __m256i y) {
  // maddubs needs its first operand unsigned, so the sign of x is moved onto y: x = -3, y = 5
  // becomes 3 · -5 = -15. |-128| is the byte 0x80, which reads correctly as unsigned 128. The
  // operands are not interchangeable: y must stay within ±127, because negating -128 in 8 bits
  // gives -128 again. Callers therefore pass the weights as x and the activations as y.
  const __m256i ax = _mm256_sign_epi8(x, x);
  const __m256i sy = _mm256_sign_epi8(y, x);
  // Multiplying by ones is a way to add neighbouring 16-bit sums into 32 bits, so each result lane
  // covers four products.
  return _mm256_madd_epi16(_mm256_maddubs_epi16(ax, sy), _mm256_set1_epi16(1));
}

// e^x for 8 floats (Cephes polynomial, relative error about 2e-7; −∞ gives 0).
inline __m256 exp8(__m256 x) {
  // The clamp keeps the exponent built below within the float format. At the upper bound n is 127,
  // the largest usable power of two. At the lower bound n is -127, whose biased exponent is 0, so
  // the final factor is 0.0 and the result is exactly 0; this already happens for x below about
  // -87.7.
  x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
  x = _mm256_max_ps(x, _mm256_set1_ps(-88.3762626647949f));
  // Splits x into n·ln 2 + r, where n is the nearest integer to x / ln 2 (floor after adding 0.5).
  // That leaves |r| at about 0.35 or less, the range in which the polynomial is accurate.
  __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
  fx = _mm256_floor_ps(fx);
  // ln 2 is subtracted in two parts, 0.693359375 and -0.000212194440. The first has few
  // significant bits, so fx times it is exact, and the small second part restores the precision
  // that a single float constant would lose.
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
  __m256 y = _mm256_set1_ps(1.9875691500E-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507E-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073E-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894E-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459E-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201E-1f));
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
  // Builds 2^n straight from its bit pattern: the biased exponent n + 127 moved to bit 23 with a
  // zero mantissa. For n = 3 this is 130 << 23, the float 8.0.
  __m256i n = _mm256_cvttps_epi32(fx);
  n = _mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(n));
}

// 32 floats to 32 int8 (round half to even), already scaled.
inline __m256i round_pack(const float* x, __m256 id) {
  // The rounding mode is named explicitly, so the result does not depend on the thread's current
  // rounding setting. The conversion that follows receives whole numbers.
  const int mode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  __m256i i0 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x), id), mode));
  __m256i i1 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x + 8), id), mode));
  __m256i i2 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x + 16), id), mode));
  __m256i i3 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x + 24), id), mode));
  // The pack instructions work within each 128-bit half, so after two rounds the groups of four
  // values lie in the order 0, 2, 4, 6, 1, 3, 5, 7. The permutation at the end puts them back in
  // input order. Packing also saturates instead of wrapping.
  i0 = _mm256_packs_epi32(i0, i1);
  i2 = _mm256_packs_epi32(i2, i3);
  i0 = _mm256_packs_epi16(i0, i2);
  return _mm256_permutevar8x32_epi32(i0, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// max|x| over 32 floats; NaN when any of them is NaN (max_ps alone would
// keep or drop a NaN depending on the operand it came in).
inline float abs_max32(const float* x) {
  // Clearing the top bit of each float gives its absolute value without a branch.
  const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 x0 = _mm256_loadu_ps(x), x1 = _mm256_loadu_ps(x + 8);
  const __m256 x2 = _mm256_loadu_ps(x + 16), x3 = _mm256_loadu_ps(x + 24);
  __m256 m = _mm256_and_ps(x0, mask);
  m = _mm256_max_ps(m, _mm256_and_ps(x1, mask));
  m = _mm256_max_ps(m, _mm256_and_ps(x2, mask));
  m = _mm256_max_ps(m, _mm256_and_ps(x3, mask));
  // An unordered compare is true in a lane when either operand is NaN, so two compares cover all
  // four vectors.
  const __m256 nan = _mm256_or_ps(_mm256_cmp_ps(x0, x1, _CMP_UNORD_Q), _mm256_cmp_ps(x2, x3, _CMP_UNORD_Q));
  if (_mm256_movemask_ps(nan) != 0) return std::numeric_limits<float>::quiet_NaN();
  return hmax(m);
}

// A block holding a NaN gets the scale NaN and quants 0, as the reference.
void quantize_q8(const float* x, BlockQ8* y, std::size_t n) {
  // Works on whole blocks of 32; n should be a multiple of 32, since a remainder is neither read
  // nor written. y must have room for n / 32 blocks.
  for (std::size_t b = 0; b < n / 32; ++b, x += 32) {
    const float amax = abs_max32(x);
    if (std::isnan(amax)) {
      y[b].d = amax;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y[b].qs), _mm256_setzero_si256());
      continue;
    }
    // The largest magnitude maps to ±127, so -128 is not produced for ordinary finite input, as
    // mul_sum_i8 requires. Example: amax = 2.54 gives d = 0.02, and 1.0 is stored as 50. An
    // all-zero block has d = 0; the test then sets id to 0 instead of dividing by zero, and the
    // quants become 0.
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[b].d = d;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y[b].qs), round_pack(x, _mm256_set1_ps(id)));
  }
}

void quantize_q8k(const float* x, BlockQ8K* y, std::size_t n) {
  // One scale covers 256 values here, so the maximum over the whole block must be known before any
  // value is rounded. That is why the 32-value chunks are walked twice.
  for (std::size_t b = 0; b < n / 256; ++b, x += 256) {
    float amax = 0.0f;
    bool nan = false;
    for (std::size_t j = 0; j < 256; j += 32) {
      const float m = abs_max32(x + j);
      nan = nan || std::isnan(m);
      // The comparison is false when m is NaN, so amax keeps its value and the separate flag is
      // what records the NaN.
      amax = m > amax ? m : amax;
    }
    if (nan) {
      // Resets the whole block, so the group sums of a NaN block are not left over from earlier
      // contents of y. The NaN scale then carries through into each product that uses the block.
      y[b] = BlockQ8K{};
      y[b].d = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    const float d = amax / 127.0f;
    const __m256 id = _mm256_set1_ps(d != 0.0f ? 1.0f / d : 0.0f);
    y[b].d = d;
    for (std::size_t j = 0; j < 256; j += 32) {
      const __m256i q = round_pack(x + j, id);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y[b].qs + j), q);
      // Records the sum of each group of 16 quants. The K-type products use these to apply a
      // constant offset per group without touching the weights again. With quants within ±127 a
      // sum is at most 2032 in magnitude, well inside int16.
      int s0 = 0, s1 = 0;
      for (std::size_t k = 0; k < 16; ++k) {
        s0 += y[b].qs[j + k];
        s1 += y[b].qs[j + 16 + k];
      }
      y[b].bsums[j / 16] = static_cast<std::int16_t>(s0);
      y[b].bsums[j / 16 + 1] = static_cast<std::int16_t>(s1);
    }
  }
}

float dot_f32(std::size_t n, const std::byte* wb, const void* act) {
  const float* w = reinterpret_cast<const float*>(wb);
  const float* a = static_cast<const float*>(act);
  // Four independent accumulators let several fused multiply-adds be in flight at once; with one,
  // each step would wait for the previous result. n = 45 runs one 32-wide step, one 8-wide step
  // and five scalar steps.
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(a + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i + 8), _mm256_loadu_ps(a + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i + 16), _mm256_loadu_ps(a + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i + 24), _mm256_loadu_ps(a + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(a + i), s0);
  float s = hsum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) {
    // The tail copies each weight out of the byte buffer; the vector loads above likewise do not
    // need alignment.
    float v;
    std::memcpy(&v, wb + 4 * i, 4);
    s += v * a[i];
  }
  return s;
}

float dot_f16(std::size_t n, const std::byte* w, const void* act) {
  const float* a = static_cast<const float*>(act);
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  std::size_t i = 0;
  // Sixteen half floats fill 32 bytes, hence the second load at +16. There is no 8-wide step, so
  // up to 15 values are left to the scalar tail.
  for (; i + 16 <= n; i += 16) {
    const __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
    const __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i + 16)));
    s0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(a + i), s0);
    s1 = _mm256_fmadd_ps(w1, _mm256_loadu_ps(a + i + 8), s1);
  }
  float s = hsum(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) s += half_at(w + 2 * i) * a[i];
  return s;
}

float dot_bf16(std::size_t n, const std::byte* w, const void* act) {
  const float* a = static_cast<const float*>(act);
  __m256 s0 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // A bf16 value is the upper half of a 32-bit float, so widening is a shift by 16 with no
    // conversion: 0x3F80 becomes 0x3F800000, which is 1.0. The scalar tail does the same on
    // integers.
    const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
    s0 = _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_slli_epi32(h, 16)), _mm256_loadu_ps(a + i), s0);
  }
  float s = hsum(s0);
  for (; i < n; ++i) {
    std::uint16_t h;
    std::memcpy(&h, w + 2 * i, 2);
    std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
    float v;
    std::memcpy(&v, &bits, 4);
    s += v * a[i];
  }
  return s;
}

float dot_q8_0(std::size_t n, const std::byte* w, const void* act) {
  const BlockQ8* a = static_cast<const BlockQ8*>(act);
  const std::size_t nb = n / 32;
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t b = 0;
  // A block is 34 bytes: a half-float scale, then 32 signed weights. Two are handled per step with
  // separate accumulators, so the second block's scale is at 34 and its weights at 36. The loop
  // after this one picks up an odd last block.
  for (; b + 2 <= nb; b += 2, w += 68) {
    prefetch_ahead(w, 68);
    const __m256 p0 = _mm256_cvtepi32_ps(mul_sum_i8(load(w + 2), load(a[b].qs)));
    const __m256 p1 = _mm256_cvtepi32_ps(mul_sum_i8(load(w + 36), load(a[b + 1].qs)));
    // The integer sums are scaled by weight scale times activation scale per block, since each
    // block has its own pair; only then may blocks be added together.
    acc0 = _mm256_fmadd_ps(_mm256_set1_ps(half_at(w) * a[b].d), p0, acc0);
    acc1 = _mm256_fmadd_ps(_mm256_set1_ps(half_at(w + 34) * a[b + 1].d), p1, acc1);
  }
  for (; b < nb; ++b, w += 34) {
    const __m256 p = _mm256_cvtepi32_ps(mul_sum_i8(load(w + 2), load(a[b].qs)));
    acc0 = _mm256_fmadd_ps(_mm256_set1_ps(half_at(w) * a[b].d), p, acc0);
  }
  return hsum(_mm256_add_ps(acc0, acc1));
}

// Turns 16 bytes into 32 signed weights from -8 to 7. Low nibbles give weights 0–15 and high
// nibbles weights 16–31, so byte 0 = 0xF1 yields weight 0 = 1 - 8 = -7 and weight 16 = 15 - 8 = 7.
// The 16-bit shift drags in bits from the neighbouring byte, which the mask removes.
inline __m256i unpack_q4_0(const std::byte* qs) {
  const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i m = _mm_set1_epi8(0x0F);
  const __m256i v = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(q, 4), m), _mm_and_si128(q, m));
  return _mm256_sub_epi8(v, _mm256_set1_epi8(8));
}

float dot_q4_0(std::size_t n, const std::byte* w, const void* act) {
  const BlockQ8* a = static_cast<const BlockQ8*>(act);
  const std::size_t nb = n / 32;
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t b = 0;
  // Same scheme as dot_q8_0 with 18-byte blocks: a 2-byte scale and 16 bytes of nibbles, so the
  // second block's nibbles begin at 18 + 2 = 20.
  for (; b + 2 <= nb; b += 2, w += 36) {
    const __m256 p0 = _mm256_cvtepi32_ps(mul_sum_i8(unpack_q4_0(w + 2), load(a[b].qs)));
    const __m256 p1 = _mm256_cvtepi32_ps(mul_sum_i8(unpack_q4_0(w + 20), load(a[b + 1].qs)));
    acc0 = _mm256_fmadd_ps(_mm256_set1_ps(half_at(w) * a[b].d), p0, acc0);
    acc1 = _mm256_fmadd_ps(_mm256_set1_ps(half_at(w + 18) * a[b + 1].d), p1, acc1);
  }
  for (; b < nb; ++b, w += 18) {
    const __m256 p = _mm256_cvtepi32_ps(mul_sum_i8(unpack_q4_0(w + 2), load(a[b].qs)));
    acc0 = _mm256_fmadd_ps(_mm256_set1_ps(half_at(w) * a[b].d), p, acc0);
  }
  return hsum(_mm256_add_ps(acc0, acc1));
}

// Σ_j m[j]·(bsums[2j] + bsums[2j+1]).
inline int mins_dot(const std::uint8_t* m, const std::int16_t* bsums) {
  const __m256i bs = load(bsums);
  const __m128i m8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(m));
  // Each min repeated for its two groups of 16: bytes m0 m0 m1 m1 ... widened to 16 bits.
  const __m128i mm = _mm_unpacklo_epi8(m8, m8);
  // Widened unsigned, as mins run from 0 to 63. The total stays within 63 · 2032 · 16 = 2048256,
  // below 2^24, so converting it to float in the callers is exact.
  const __m256i m16 = _mm256_cvtepu8_epi16(mm);
  const __m256i p = _mm256_madd_epi16(bs, m16);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// A weight is d · scale · q - dmin · min, with scale and min fixed per group of 32. The row
// product therefore splits into a scaled integer sum over q · a, and a correction that needs just
// the activation sums per group, which mins_dot supplies.
template <bool kFive>
float dot_q45_k(std::size_t n, const std::byte* w, const void* act) {
  const BlockQ8K* a = static_cast<const BlockQ8K*>(act);
  // Super-block layout: two half floats, 12 bytes of packed scales and mins, then 128 bytes of
  // nibbles. With kFive, 32 bytes of fifth bits sit in front of the nibbles, giving 176 bytes
  // instead of 144 and a nibble start of 48 instead of 16.
  constexpr std::size_t kBytes = kFive ? 176 : 144;
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256 acc = _mm256_setzero_ps();
  float accm = 0.0f;
  for (std::size_t b = 0; b < n / 256; ++b, w += kBytes) {
    prefetch_ahead(w, kBytes);
    alignas(16) std::uint8_t sc[8], m[8];
    scales_mins(w + 4, sc, m);
    const std::byte* ql = w + (kFive ? 48 : 16);
    __m256i qh;
    if constexpr (kFive) qh = load(w + 16);
    __m256i sumi = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      // Each 32-byte chunk carries 64 weights: the low nibbles are group 2c, the high nibbles
      // group 2c + 1. The activations are in plain order, so the two groups meet quants 64c and
      // 64c + 32 onward.
      const __m256i q = load(ql + 32 * c);
      __m256i lo = _mm256_and_si256(q, low4);
      __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
      if constexpr (kFive) {
        // Byte j of qh holds the fifth bits of weight j of all eight groups, one bit per group.
        // Chunk c uses bits 2c and 2c + 1; for c = 1 the masks are 4 and 8. Where the bit is set,
        // 16 is added to the nibble, giving a value from 0 to 31.
        const __m256i bl = _mm256_set1_epi8(static_cast<char>(1 << (2 * c)));
        const __m256i bh = _mm256_set1_epi8(static_cast<char>(2 << (2 * c)));
        const __m256i sixteen = _mm256_set1_epi8(16);
        lo = _mm256_or_si256(lo, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, bl), bl), sixteen));
        hi = _mm256_or_si256(hi, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, bh), bh), sixteen));
      }
      const __m256i plo = _mm256_maddubs_epi16(lo, load(a[b].qs + 64 * c));
      const __m256i phi = _mm256_maddubs_epi16(hi, load(a[b].qs + 64 * c + 32));
      // Scales are at most 63, so a 32-bit lane collects at most 8 · 4 · 31 · 127 · 63 = 7936992
      // over the super-block. That neither overflows nor loses bits when converted to float.
      sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(plo, _mm256_set1_epi16(sc[2 * c])));
      sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(phi, _mm256_set1_epi16(sc[2 * c + 1])));
    }
    const float d = half_at(w) * a[b].d;
    const float dmin = half_at(w + 2) * a[b].d;
    acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    accm += dmin * static_cast<float>(mins_dot(m, a[b].bsums));
  }
  return hsum(acc) - accm;
}

float dot_q5_k(std::size_t n, const std::byte* w, const void* act) { return dot_q45_k<true>(n, w, act); }

// ---- single-row Q4_K and Q6_K products (the decode path) ----
// Scales stay in vector registers: each super-block's scales are widened to
// 16 bits once, and the scale of a group is spread over a register with one
// byte shuffle instead of a scalar load and broadcast per group. The mins
// (Q4_K) go into a vector accumulator, summed across lanes once per row.

// A byte shuffle that fills every 16-bit lane with lane `word` of its
// 128-bit half.
inline __m256i word_spread(int word) {
  // Both byte indices of a 16-bit lane are set: word 3 gives 0x0706, that is bytes 6 and 7. The
  // shuffle looks only within its own 128-bit half, so the source must hold the same eight words
  // in both halves.
  return _mm256_set1_epi16(static_cast<short>(((2 * word + 1) << 8) | (2 * word)));
}

// The 12 packed scale/min bytes of a Q4_K/Q5_K super-block (at p, read as 16
// bytes) to sixteen bytes: the eight 6-bit scales, then the eight 6-bit mins.
// Packed as dwords a, b, c: scales 0–3 = a & 63, mins 0–3 = b & 63, scales
// 4–7 = (c & 15) | (a >> 6) << 4, mins 4–7 = (c >> 4) | (b >> 6) << 4.
inline __m128i unpack_scales_mins(const std::byte* p) {
  // Reads four bytes more than the 12 it uses. At offset 4 of a super-block these are the first
  // bytes of what follows the packed area, so the load stays within the block.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Dwords a, c, b, c; the last one shifted so that c's high nibbles come low.
  const __m128i low = _mm_srlv_epi32(_mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9,
                                                                         10, 11)),
                                     _mm_setr_epi32(0, 0, 0, 4));
  const __m128i low_mask = _mm_setr_epi32(0x3F3F3F3F, 0x0F0F0F0F, 0x3F3F3F3F, 0x0F0F0F0F);
  // Top two bits of a (for scales 4–7) and of b (mins 4–7) moved to bits 4–5.
  const __m128i top = _mm_shuffle_epi8(v, _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7));
  // Shifting right by 2 brings bits 6–7 to 4–5, and 0x30 removes what crossed over from the
  // neighbouring byte. The lanes for groups 0–3 were filled with zeros by the -1 indices, so the
  // OR leaves those entries unchanged.
  return _mm_or_si128(_mm_and_si128(low, low_mask),
                      _mm_and_si128(_mm_srli_epi32(top, 2), _mm_set1_epi8(0x30)));
}

float dot_q4_k(std::size_t n, const std::byte* w, const void* act) {
  const BlockQ8K* a = static_cast<const BlockQ8K*>(act);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  // Each min repeated for its two groups of 16 (bytes 8–15 of the unpacked scales).
  const __m128i min_pairs = _mm_setr_epi8(8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15);
  // Computes the same split as dot_q45_k, but the min correction is kept in eight lanes and
  // subtracted before the one horizontal sum. The float additions thus happen in another order
  // than in rows_q45_k_n, and the two may differ in the last bits for the same row.
  __m256 acc = _mm256_setzero_ps(), accm = _mm256_setzero_ps();
  for (std::size_t b = 0; b < n / 256; ++b, w += 144) {
    prefetch_ahead(w, 144);
    const BlockQ8K& ab = a[b];
    const __m128i sm = unpack_scales_mins(w + 4);
    const __m256i scales = _mm256_broadcastsi128_si256(_mm_cvtepu8_epi16(sm));  // sc[0..7] in both halves
    // Σ_j m[j]·(bsums[2j] + bsums[2j+1]) as eight 32-bit partial sums.
    const __m256i mins = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_shuffle_epi8(sm, min_pairs)), load(ab.bsums));

    const std::byte* ql = w + 16;
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m256i q = load(ql + 32 * c);
      const __m256i qlo = _mm256_and_si256(q, low4);
      const __m256i qhi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
      const __m256i plo = _mm256_maddubs_epi16(qlo, load(ab.qs + 64 * c));
      const __m256i phi = _mm256_maddubs_epi16(qhi, load(ab.qs + 64 * c + 32));
      // The pair sums are multiplied by the group's scale and added in pairs in the same
      // instruction. Low-nibble and high-nibble groups go to separate accumulators, which are
      // joined after the loop.
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(plo, _mm256_shuffle_epi8(scales, word_spread(2 * c))));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(phi, _mm256_shuffle_epi8(scales, word_spread(2 * c + 1))));
    }
    // Both factors include the activation scale, because the quants and their group sums are in
    // the same integer units.
    const float d = half_at(w) * ab.d;
    const float dmin = half_at(w + 2) * ab.d;
    acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(_mm256_add_epi32(s0, s1)), acc);
    accm = _mm256_fmadd_ps(_mm256_set1_ps(dmin), _mm256_cvtepi32_ps(mins), accm);
  }
  return hsum(_mm256_sub_ps(acc, accm));
}

float dot_q6_k(std::size_t n, const std::byte* w, const void* act) {
  const BlockQ8K* a = static_cast<const BlockQ8K*>(act);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i bits45 = _mm256_set1_epi8(0x30);
  // Chunk k of a half covers groups 2k (low 128-bit lane) and 2k + 1 (high lane).
  const __m256i spread[4] = {_mm256_set_m128i(_mm_set1_epi16(0x0302), _mm_set1_epi16(0x0100)),
                             _mm256_set_m128i(_mm_set1_epi16(0x0706), _mm_set1_epi16(0x0504)),
                             _mm256_set_m128i(_mm_set1_epi16(0x0B0A), _mm_set1_epi16(0x0908)),
                             _mm256_set_m128i(_mm_set1_epi16(0x0F0E), _mm_set1_epi16(0x0D0C))};
  __m256 acc = _mm256_setzero_ps();
  // A super-block is 210 bytes: 128 of low nibbles, 64 holding the upper two bits, 16 signed
  // scales at 192 and a half-float scale at 208. Weights are stored as 0 to 63 and stand for -32
  // to 31. The unsigned form goes straight into maddubs, and the offset is taken off at the end of
  // the block.
  for (std::size_t b = 0; b < n / 256; ++b, w += 210) {
    prefetch_ahead(w, 210);
    const BlockQ8K& ab = a[b];
    const __m256i s16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 192)));
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      // The eight scales of this half (groups 8h … 8h + 7) in both 128-bit lanes.
      const __m256i sc = h == 0 ? _mm256_permute2x128_si256(s16, s16, 0x00) : _mm256_permute2x128_si256(s16, s16, 0x11);
      // Each half covers 128 weights: two 32-byte nibble vectors give four chunks of 32, and one
      // vector of qh gives the upper bits of all four. Groups have 16 weights, so one chunk spans
      // two scales, one per 128-bit lane.
      const __m256i ql0 = load(w + 64 * h);
      const __m256i ql1 = load(w + 64 * h + 32);
      const __m256i qh = load(w + 128 + 32 * h);
      // Bits 4–5 of each weight from its two bits of qh (shifts within 16-bit
      // lanes: the mask keeps only bits that came from the same byte).
      const __m256i q0 = _mm256_or_si256(_mm256_and_si256(ql0, low4), _mm256_and_si256(_mm256_slli_epi16(qh, 4), bits45));
      // Chunks 0 to 3 take bits 0–1, 2–3, 4–5 and 6–7 of each qh byte. A byte of 0b11100100
      // therefore adds 0, 16, 32 and 48 to the four weights that share it.
      const __m256i q1 = _mm256_or_si256(_mm256_and_si256(ql1, low4), _mm256_and_si256(_mm256_slli_epi16(qh, 2), bits45));
      const __m256i q2 =
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4), _mm256_and_si256(qh, bits45));
      const __m256i q3 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4),
                                         _mm256_and_si256(_mm256_srli_epi16(qh, 2), bits45));
      const std::int8_t* aq = ab.qs + 128 * h;
      const __m256i p0 = _mm256_madd_epi16(_mm256_maddubs_epi16(q0, load(aq)), _mm256_shuffle_epi8(sc, spread[0]));
      const __m256i p1 = _mm256_madd_epi16(_mm256_maddubs_epi16(q1, load(aq + 32)), _mm256_shuffle_epi8(sc, spread[1]));
      const __m256i p2 = _mm256_madd_epi16(_mm256_maddubs_epi16(q2, load(aq + 64)), _mm256_shuffle_epi8(sc, spread[2]));
      const __m256i p3 = _mm256_madd_epi16(_mm256_maddubs_epi16(q3, load(aq + 96)), _mm256_shuffle_epi8(sc, spread[3]));
      s0 = _mm256_add_epi32(s0, _mm256_add_epi32(p0, p1));
      s1 = _mm256_add_epi32(s1, _mm256_add_epi32(p2, p3));
    }
    // The −32 offset of every weight: 32·Σ_g scales[g]·bsums[g].
    const __m256i off = _mm256_madd_epi16(s16, load(ab.bsums));
    // The lanes of off hold pairs of groups and do not line up with those of s0 and s1. That is
    // fine because all lanes of a block get the same factor and end in one horizontal sum, so only
    // the total counts. The shift by 5 is the multiplication by 32.
    const __m256i sumi = _mm256_sub_epi32(_mm256_add_epi32(s0, s1), _mm256_slli_epi32(off, 5));
    acc = _mm256_fmadd_ps(_mm256_set1_ps(half_at(w + 208) * ab.d), _mm256_cvtepi32_ps(sumi), acc);
  }
  return hsum(acc);
}

// ---- one weight row against up to kMaxDotRows activation rows ----

template <int NT>
void rows_q8_0_n(std::size_t n, const std::byte* w, const void* const* acts, float* out) {
  __m256 acc[NT];
  for (int t = 0; t < NT; ++t) acc[t] = _mm256_setzero_ps();
  for (std::size_t b = 0; b < n / 32; ++b, w += 34) {
    const __m256i wv = load(w + 2);
    const __m256i aw = _mm256_sign_epi8(wv, wv);
    const float dw = half_at(w);
    for (int t = 0; t < NT; ++t) {
      const BlockQ8& a = static_cast<const BlockQ8*>(acts[t])[b];
      const __m256i p = _mm256_maddubs_epi16(aw, _mm256_sign_epi8(load(a.qs), wv));
      const __m256 pf = _mm256_cvtepi32_ps(_mm256_madd_epi16(p, _mm256_set1_epi16(1)));
      acc[t] = _mm256_fmadd_ps(_mm256_set1_ps(dw * a.d), pf, acc[t]);
    }
  }
  for (int t = 0; t < NT; ++t) out[t] = hsum(acc[t]);
}

template <int NT>
void rows_q4_0_n(std::size_t n, const std::byte* w, const void* const* acts, float* out) {
  __m256 acc[NT];
  for (int t = 0; t < NT; ++t) acc[t] = _mm256_setzero_ps();
  for (std::size_t b = 0; b < n / 32; ++b, w += 18) {
    // The nibble unpacking is the part worth sharing between rows here; after it the steps match
    // rows_q8_0_n.
    const __m256i wv = unpack_q4_0(w + 2);
    const __m256i aw = _mm256_sign_epi8(wv, wv);
    const float dw = half_at(w);
    for (int t = 0; t < NT; ++t) {
      const BlockQ8& a = static_cast<const BlockQ8*>(acts[t])[b];
      const __m256i p = _mm256_maddubs_epi16(aw, _mm256_sign_epi8(load(a.qs), wv));
      const __m256 pf = _mm256_cvtepi32_ps(_mm256_madd_epi16(p, _mm256_set1_epi16(1)));
      acc[t] = _mm256_fmadd_ps(_mm256_set1_ps(dw * a.d), pf, acc[t]);
    }
  }
  for (int t = 0; t < NT; ++t) out[t] = hsum(acc[t]);
}

// Multi-row form of dot_q45_k with the same block layout. Scales, mins and unpacked weights are
// prepared once per super-block, while each row keeps its own integer sum, float accumulator and
// min correction.
template <int NT, bool kFive>
void rows_q45_k_n(std::size_t n, const std::byte* w, const void* const* acts, float* out) {
  constexpr std::size_t kBytes = kFive ? 176 : 144;
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256 acc[NT];
  float accm[NT];
  for (int t = 0; t < NT; ++t) {
    acc[t] = _mm256_setzero_ps();
    accm[t] = 0.0f;
  }
  for (std::size_t b = 0; b < n / 256; ++b, w += kBytes) {
    alignas(16) std::uint8_t sc[8], m[8];
    scales_mins(w + 4, sc, m);
    const std::byte* ql = w + (kFive ? 48 : 16);
    __m256i qh;
    if constexpr (kFive) qh = load(w + 16);
    // The integer sums restart at each super-block because they are multiplied by that block's d.
    // Only acc and accm live across blocks.
    __m256i sumi[NT];
    for (int t = 0; t < NT; ++t) sumi[t] = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m256i q = load(ql + 32 * c);
      __m256i lo = _mm256_and_si256(q, low4);
      __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
      if constexpr (kFive) {
        const __m256i bl = _mm256_set1_epi8(static_cast<char>(1 << (2 * c)));
        const __m256i bh = _mm256_set1_epi8(static_cast<char>(2 << (2 * c)));
        const __m256i sixteen = _mm256_set1_epi8(16);
        lo = _mm256_or_si256(lo, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, bl), bl), sixteen));
        hi = _mm256_or_si256(hi, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, bh), bh), sixteen));
      }
      // Broadcast outside the row loop, since both groups' scales are the same for every row.
      const __m256i slo = _mm256_set1_epi16(sc[2 * c]), shi = _mm256_set1_epi16(sc[2 * c + 1]);
      for (int t = 0; t < NT; ++t) {
        const BlockQ8K& a = static_cast<const BlockQ8K*>(acts[t])[b];
        const __m256i plo = _mm256_madd_epi16(_mm256_maddubs_epi16(lo, load(a.qs + 64 * c)), slo);
        const __m256i phi = _mm256_madd_epi16(_mm256_maddubs_epi16(hi, load(a.qs + 64 * c + 32)), shi);
        sumi[t] = _mm256_add_epi32(sumi[t], _mm256_add_epi32(plo, phi));
      }
    }
    const float d = half_at(w), dmin = half_at(w + 2);
    for (int t = 0; t < NT; ++t) {
      const BlockQ8K& a = static_cast<const BlockQ8K*>(acts[t])[b];
      acc[t] = _mm256_fmadd_ps(_mm256_set1_ps(d * a.d), _mm256_cvtepi32_ps(sumi[t]), acc[t]);
      // mins_dot runs per row: the mins are shared, but the group sums belong to the activations.
      accm[t] += dmin * a.d * static_cast<float>(mins_dot(m, a.bsums));
    }
  }
  for (int t = 0; t < NT; ++t) out[t] = hsum(acc[t]) - accm[t];
}

template <int NT>
void rows_q6_k_n(std::size_t n, const std::byte* w, const void* const* acts, float* out) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  // Despite its name this holds the value 3 in each byte, a mask for the two low bits.
  const __m256i two = _mm256_set1_epi8(3);
  __m256 acc[NT];
  for (int t = 0; t < NT; ++t) acc[t] = _mm256_setzero_ps();
  for (std::size_t b = 0; b < n / 256; ++b, w += 210) {
    const std::int8_t* sc = reinterpret_cast<const std::int8_t*>(w + 192);
    __m256i sumi[NT];
    for (int t = 0; t < NT; ++t) sumi[t] = _mm256_setzero_si256();
    for (int h = 0; h < 2; ++h) {
      const __m256i ql0 = load(w + 64 * h);
      const __m256i ql1 = load(w + 64 * h + 32);
      const __m256i qh = load(w + 128 + 32 * h);
      __m256i q[4];
      // Here the two bits are masked first and shifted up afterwards. The values are at most 3, so
      // moving them by 4 gives at most 48 and cannot spill into the next byte of the 16-bit lane.
      q[0] = _mm256_or_si256(_mm256_and_si256(ql0, low4), _mm256_slli_epi16(_mm256_and_si256(qh, two), 4));
      q[1] = _mm256_or_si256(_mm256_and_si256(ql1, low4),
                             _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2), two), 4));
      q[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4),
                             _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 4), two), 4));
      q[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4),
                             _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 6), two), 4));
      for (int k = 0; k < 4; ++k) {
        // Index of the first of the two 16-weight groups in this chunk. For h = 1, k = 2 it is 12,
        // matching the activation offset 128 + 64 = 192 = 12 · 16. The low lane gets scale g, the
        // high lane scale g + 1.
        const int g = 8 * h + 2 * k;
        const __m256i s = _mm256_set_m128i(_mm_set1_epi16(sc[g + 1]), _mm_set1_epi16(sc[g]));
        for (int t = 0; t < NT; ++t) {
          const BlockQ8K& a = static_cast<const BlockQ8K*>(acts[t])[b];
          const __m256i p = _mm256_maddubs_epi16(q[k], load(a.qs + 128 * h + 32 * k));
          sumi[t] = _mm256_add_epi32(sumi[t], _mm256_madd_epi16(p, s));
        }
      }
    }
    const __m256i s16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sc)));
    const float d = half_at(w + 208);
    for (int t = 0; t < NT; ++t) {
      const BlockQ8K& a = static_cast<const BlockQ8K*>(acts[t])[b];
      // The offset correction depends on the row's own group sums, so it cannot be shared, unlike
      // the widened scales.
      const __m256i off = _mm256_madd_epi16(s16, load(a.bsums));
      const __m256i si = _mm256_sub_epi32(sumi[t], _mm256_slli_epi32(off, 5));
      acc[t] = _mm256_fmadd_ps(_mm256_set1_ps(d * a.d), _mm256_cvtepi32_ps(si), acc[t]);
    }
  }
  for (int t = 0; t < NT; ++t) out[t] = hsum(acc[t]);
}

// Dispatch on the row count; more than kMaxDotRows rows go in groups.
template <template <int> class K>
void rows_dispatch(std::size_t n, const std::byte* w, const void* const* acts, std::size_t nt, float* out) {
  // Six rows run as a group of four and then one of two, and the weight row is read again for each
  // group. With nt = 0 nothing is read or written. The pointers are advanced together so that
  // out[t] keeps matching acts[t].
  while (nt > 0) {
    const std::size_t k = nt < 4 ? nt : 4;
    switch (k) {
      case 1: K<1>::run(n, w, acts, out); break;
      case 2: K<2>::run(n, w, acts, out); break;
      case 3: K<3>::run(n, w, acts, out); break;
      default: K<4>::run(n, w, acts, out); break;
    }
    acts += k;
    out += k;
    nt -= k;
  }
}

// These wrappers exist because a function template cannot be passed as a template template
// argument; a class template with a static run can. Each one binds a kernel so that rows_dispatch
// can choose NT.
template <int NT>
struct RowsQ8_0 {
  static void run(std::size_t n, const std::byte* w, const void* const* a, float* o) { rows_q8_0_n<NT>(n, w, a, o); }
};
template <int NT>
struct RowsQ4_0 {
  static void run(std::size_t n, const std::byte* w, const void* const* a, float* o) { rows_q4_0_n<NT>(n, w, a, o); }
};
template <int NT>
struct RowsQ4K {
  // Fixes kFive to false, so the 144-byte layout is used; RowsQ5K selects the 176-byte one.
  static void run(std::size_t n, const std::byte* w, const void* const* a, float* o) {
    rows_q45_k_n<NT, false>(n, w, a, o);
  }
};
template <int NT>
struct RowsQ5K {
  static void run(std::size_t n, const std::byte* w, const void* const* a, float* o) {
    rows_q45_k_n<NT, true>(n, w, a, o);
  }
};
template <int NT>
struct RowsQ6K {
  static void run(std::size_t n, const std::byte* w, const void* const* a, float* o) { rows_q6_k_n<NT>(n, w, a, o); }
};

// Computes y = x · w / sqrt(mean(x²) + eps). The full sum of squares is finished before the first
// write, and each position is read before it is stored, so y may be the same array as x. A
// positive eps keeps the root from being zero for an all-zero x.
void rms_norm(const float* x, const float* w, float* y, std::size_t n, float eps) {
  __m256 s = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    s = _mm256_fmadd_ps(v, v, s);
  }
  float ss = hsum(s);
  for (; i < n; ++i) ss += x[i] * x[i];
  const float r = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  const __m256 rv = _mm256_set1_ps(r);
  for (i = 0; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), rv), _mm256_loadu_ps(w + i)));
  }
  for (; i < n; ++i) y[i] = x[i] * r * w[i];
}

// Rotates the pairs (x[j], x[j + half]) in place, so x holds 2 · half values and the partners lie
// half apart, not side by side. With cos = 0 and sin = 1 the pair (1, 2) becomes (-2, 1).
void rope(float* x, const float* cos, const float* sin, std::size_t half) {
  std::size_t j = 0;
  for (; j + 8 <= half; j += 8) {
    // Both partners are loaded before either is stored; the second result still needs the old
    // first value.
    const __m256 a = _mm256_loadu_ps(x + j), b = _mm256_loadu_ps(x + j + half);
    const __m256 c = _mm256_loadu_ps(cos + j), s = _mm256_loadu_ps(sin + j);
    _mm256_storeu_ps(x + j, _mm256_fmsub_ps(a, c, _mm256_mul_ps(b, s)));
    _mm256_storeu_ps(x + j + half, _mm256_fmadd_ps(a, s, _mm256_mul_ps(b, c)));
  }
  for (; j < half; ++j) {
    const float a = x[j], b = x[j + half];
    x[j] = a * cos[j] - b * sin[j];
    x[j + half] = a * sin[j] + b * cos[j];
  }
}

// Replaces g by g / (1 + e^-g) · u in place; u is only read.
void silu_mul(float* g, const float* u, std::size_t n) {
  std::size_t i = 0;
  const __m256 one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(g + i);
    // exp8 limits its argument, so e stays finite even for very negative g: at g = -100 it is
    // about 2.4e38 and the quotient is a tiny negative number. The tail uses std::exp, so the same
    // input can round differently there.
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), v));
    _mm256_storeu_ps(g + i, _mm256_mul_ps(_mm256_div_ps(v, _mm256_add_ps(one, e)), _mm256_loadu_ps(u + i)));
  }
  for (; i < n; ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
}

void softmax(float* x, std::size_t n) {
  std::size_t i = 0;
  // Starting from minus infinity makes the scalar loop correct by itself when n is below 8.
  __m256 mv = _mm256_set1_ps(-INFINITY);
  for (; i + 8 <= n; i += 8) mv = _mm256_max_ps(mv, _mm256_loadu_ps(x + i));
  float mx = hmax(mv);
  for (; i < n; ++i) mx = x[i] > mx ? x[i] : mx;
  const __m256 m8 = _mm256_set1_ps(mx);
  __m256 sv = _mm256_setzero_ps();
  for (i = 0; i + 8 <= n; i += 8) {
    // Subtracting the maximum makes the exponents zero or less, so nothing overflows, and a finite
    // maximum contributes e^0 = 1, which keeps the sum from being zero. Inputs 1000 and 999 become
    // 1 and 0.368, then 0.731 and 0.269. An entry of minus infinity ends as exactly 0.
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), m8));
    _mm256_storeu_ps(x + i, e);
    sv = _mm256_add_ps(sv, e);
  }
  float sum = hsum(sv);
  for (; i < n; ++i) {
    x[i] = std::exp(x[i] - mx);
    sum += x[i];
  }
  // The division is done once, and the second pass multiplies by the reciprocal, so the results
  // sum to 1 up to rounding.
  const float inv = 1.0f / sum;
  const __m256 iv = _mm256_set1_ps(inv);
  for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), iv));
  for (; i < n; ++i) x[i] *= inv;
}

float vec_dot(const float* x, const float* y, std::size_t n) {
  // Same pattern as dot_f32 for two plain float arrays, with two accumulators and a 16-wide main
  // step.
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), s1);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), s0);
  float s = hsum(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) s += x[i] * y[i];
  return s;
}

void axpy(float a, const float* x, float* y, std::size_t n) {
  const __m256 av = _mm256_set1_ps(a);
  std::size_t i = 0;
  // Adds a · x to y in place. The vector part rounds once per element, through the fused
  // multiply-add.
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

// Multiplies y by a in place; the last n % 8 values go through the scalar loop.
void scale(float a, float* y, std::size_t n) {
  const __m256 av = _mm256_set1_ps(a);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(av, _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] *= a;
}

// The entries are matched to the fields of Kernels by position. Many share one signature, such as
// all the dot_ functions, so two swapped lines would still compile and silently run the wrong
// kernel. Keep the order in step with the struct.
constexpr Kernels kAvx2{
    "avx2",
    quantize_q8,
    quantize_q8k,
    dot_f32,
    dot_f16,
    dot_bf16,
    dot_q8_0,
    dot_q4_0,
    dot_q4_k,
    dot_q5_k,
    dot_q6_k,
    rows_dispatch<RowsQ8_0>,
    rows_dispatch<RowsQ4_0>,
    rows_dispatch<RowsQ4K>,
    rows_dispatch<RowsQ5K>,
    rows_dispatch<RowsQ6K>,
    rms_norm,
    rope,
    silu_mul,
    softmax,
    vec_dot,
    axpy,
    scale,
};

}  // namespace

// The one function here visible outside the unnamed namespace. The table has static storage, so
// the pointer stays valid for the whole run and the caller does not own it.
const Kernels* avx2_kernel_table() { return &kAvx2; }

}  // namespace qel::inference::backend

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
