// AVX-512 matrix-matrix kernels (see gemm.hpp): the AVX-VNNI and F16 tiles of
// gemm_avx2.cpp at twice the width, 16 weight rows per vector (one per 32-bit
// lane). Same arithmetic as the reference in gemm.cpp: integer block products
// are exact, so results differ from it only in the order of float additions.
//
// Q8_0: the tile's 16 rows are staged per chunk of blocks as two 8×8
// transposes of 32-bit units joined into 512-bit vectors; four activation
// quants broadcast to every lane multiply all 16 rows with one dpbusd (the
// activations packed as a + 128, each block's sum starting from −128·Σw).
//
// F16: the tile's 16 rows are staged as float columns (one vector each); per
// column and activation row, one broadcast and one fused multiply-add. Each
// entry is one running sum in column order.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backend/gemm_internal.hpp"

// Only this file's own functions get the instruction sets; callers check the CPU first.
// clang ignores GCC's target pragma and has its own form.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")
#endif

namespace qel::inference::backend {
namespace {

constexpr std::size_t kRows = 16;    // weight rows of a tile
constexpr std::size_t kChunk = 64;   // Q8_0 blocks staged at once
constexpr std::size_t kQ8Bytes = 34;
constexpr std::size_t kF16Chunk = 256;  // F16 columns staged at once
constexpr std::size_t kF16Group = 12;   // activation rows per F16 micro-tile

inline float half_at(const std::byte* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

inline __mmask16 row_mask(std::size_t rm) { return static_cast<__mmask16>((1u << rm) - 1u); }

// GCC 12's unmasked forms of these start from an undefined vector and warn
// (-Wmaybe-uninitialized); the zero-masked forms with every lane set are the
// same instructions.
constexpr __mmask16 kAll16 = 0xFFFF;
inline __m512 to_float(__m512i v) { return _mm512_maskz_cvtepi32_ps(kAll16, v); }
inline __m512 halves_to_float(__m256i h) { return _mm512_maskz_cvtph_ps(kAll16, h); }
inline __m512i join(__m256i lo, __m256i hi) {
  const __m512i zero = _mm512_setzero_si512();
  return _mm512_maskz_inserti64x4(0xFF, _mm512_maskz_inserti64x4(0xFF, zero, lo, 0), hi, 1);
}

// ---- Q8_0 ----

struct Q8Tile {
  __m512i quads[8 * kChunk];
  __m512i starts[kChunk];
  __m512 scales[kChunk];
};

// Rows 0..7 of r (one 32-byte block each) transposed in 32-bit units: out[q]
// lane j = quants 4q..4q+3 of row j.
inline void transpose_quads(const __m256i* r, __m256i* out) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Blocks [b0, b0 + nb) of up to 16 rows; rows past rm are zero. Also
// prefetches the same blocks of the rows two tiles on (a prefetch past the
// matrix is harmless).
void stage_q8(const std::byte* w, std::size_t wrb, std::size_t rm, std::size_t b0, std::size_t nb, Q8Tile& t) {
  alignas(32) std::uint16_t d[kRows];
  const __m512i k128 = _mm512_set1_epi8(static_cast<char>(0x80));
  for (std::size_t b = 0; b < nb; ++b) {
    __m256i r[kRows];
    for (std::size_t j = 0; j < kRows; ++j) {
      if (j < rm) {
        const std::byte* blk = w + j * wrb + (b0 + b) * kQ8Bytes;
        r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
        std::memcpy(&d[j], blk, 2);
        _mm_prefetch(reinterpret_cast<const char*>(blk + 2 * kRows * wrb), _MM_HINT_T1);
      } else {
        r[j] = _mm256_setzero_si256();
        d[j] = 0;
      }
    }
    __m256i lo[8], hi[8];
    transpose_quads(r, lo);
    transpose_quads(r + 8, hi);
    __m512i s = _mm512_setzero_si512();
    for (std::size_t q = 0; q < 8; ++q) {
      const __m512i v = join(lo[q], hi[q]);
      t.quads[8 * b + q] = v;
      s = _mm512_dpbusd_epi32(s, k128, v);
    }
    t.starts[b] = _mm512_sub_epi32(_mm512_setzero_si512(), s);
    t.scales[b] = halves_to_float(_mm256_load_si256(reinterpret_cast<const __m256i*>(d)));
  }
}

inline __m512i quad(const std::byte* qs, int q) {
  std::int32_t v;
  std::memcpy(&v, qs + 4 * q, 4);
  return _mm512_set1_epi32(v);
}

// The staged tile × one packed group of 4 activation rows (quants + 128);
// two sums per row (even and odd quads) keep eight dpbusd chains in flight.
void q8_group(std::size_t nb, const Q8Tile& tile, const std::byte* g, __m512* out) {
  __m512 acc[4];
  for (int t = 0; t < 4; ++t) acc[t] = _mm512_setzero_ps();
  for (std::size_t b = 0; b < nb; ++b, g += kGemmGroupBlockBytes) {
    const __m512i* wq = tile.quads + 8 * b;
    const __m512i start = tile.starts[b];
    __m512i c0[4], c1[4];
    for (int t = 0; t < 4; ++t) {
      c0[t] = start;
      c1[t] = _mm512_setzero_si512();
    }
#pragma GCC unroll 4
    for (int q = 0; q < 8; q += 2) {
      const __m512i w0 = wq[q], w1 = wq[q + 1];
#pragma GCC unroll 4
      for (int t = 0; t < 4; ++t) {
        c0[t] = _mm512_dpbusd_epi32(c0[t], quad(g + 16 + 32 * t, q), w0);
        c1[t] = _mm512_dpbusd_epi32(c1[t], quad(g + 16 + 32 * t, q + 1), w1);
      }
    }
    const __m512 dw = tile.scales[b];
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
      float da;
      std::memcpy(&da, g + 4 * t, 4);
      const __m512 p = to_float(_mm512_add_epi32(c0[t], c1[t]));
      acc[t] = _mm512_fmadd_ps(p, _mm512_mul_ps(dw, _mm512_set1_ps(da)), acc[t]);
    }
  }
  for (int t = 0; t < 4; ++t) out[t] = acc[t];
}

void q8_0_avx512(std::size_t cols, const std::byte* w, std::size_t wrb, std::size_t nrows, const std::byte* packed,
                 std::size_t n, float* y, std::size_t ldy, bool add) {
  const std::size_t nb = cols / 32;
  const std::size_t groups = (n + kGemmGroup - 1) / kGemmGroup;
  Q8Tile tile;
  __m512 acc[kGemmGroup];
  for (std::size_t r0 = 0; r0 < nrows; r0 += kRows) {
    const std::size_t rm = nrows - r0 < kRows ? nrows - r0 : kRows;
    const __mmask16 mask = row_mask(rm);
    for (std::size_t b0 = 0; b0 < nb; b0 += kChunk) {
      const std::size_t cb = nb - b0 < kChunk ? nb - b0 : kChunk;
      stage_q8(w + r0 * wrb, wrb, rm, b0, cb, tile);
      for (std::size_t g = 0; g < groups; ++g) {
        q8_group(cb, tile, packed + (g * nb + b0) * kGemmGroupBlockBytes, acc);
        const std::size_t t0 = g * kGemmGroup, nt = n - t0 < kGemmGroup ? n - t0 : kGemmGroup;
        for (std::size_t t = 0; t < nt; ++t) {
          float* dst = y + (t0 + t) * ldy + r0;
          const __m512 v = add || b0 > 0 ? _mm512_add_ps(_mm512_maskz_loadu_ps(mask, dst), acc[t]) : acc[t];
          _mm512_mask_storeu_ps(dst, mask, v);
        }
      }
    }
  }
}

// ---- F16 ----

// v[m] lane j becomes v[j] lane m (8×8 floats).
inline void transpose8(__m256* v) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  v[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  v[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  v[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  v[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  v[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  v[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  v[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  v[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// staged[16k + j] = element k0 + k of weight row j as a float, for k < nk and
// j < 16 (rows past rm zero); prefetches the same columns two tiles on.
void stage_f16(const std::byte* w, std::size_t wrb, std::size_t rm, std::size_t k0, std::size_t nk, float* staged) {
  std::size_t k = 0;
  for (; k + 8 <= nk; k += 8) {
    for (std::size_t h = 0; h < 2; ++h) {
      __m256 v[8];
      for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t r = 8 * h + j;
        const std::byte* p = w + r * wrb + 2 * (k0 + k);
        if ((k0 + k) % 32 == 0) _mm_prefetch(reinterpret_cast<const char*>(p + 2 * kRows * wrb), _MM_HINT_T1);
        v[j] = r < rm ? _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) : _mm256_setzero_ps();
      }
      transpose8(v);
      for (std::size_t m = 0; m < 8; ++m) _mm256_store_ps(staged + kRows * (k + m) + 8 * h, v[m]);
    }
  }
  for (; k < nk; ++k) {
    for (std::size_t j = 0; j < kRows; ++j) staged[kRows * k + j] = j < rm ? half_at(w + j * wrb + 2 * (k0 + k)) : 0.0f;
  }
}

// The staged tile × T activation rows (x: their column k0, stride ldx),
// continuing the sums in y when add is set.
template <int T>
void f16_group(std::size_t nk, const float* staged, const float* x, std::size_t ldx, bool add, __mmask16 mask,
               float* y, std::size_t ldy) {
  __m512 acc[T];
#pragma GCC unroll 12
  for (int t = 0; t < T; ++t) {
    acc[t] = add ? _mm512_maskz_loadu_ps(mask, y + static_cast<std::size_t>(t) * ldy) : _mm512_setzero_ps();
  }
  const float* xk = x;
  for (std::size_t k = 0; k < nk; ++k, ++xk) {
    const __m512 wk = _mm512_load_ps(staged + kRows * k);
#pragma GCC unroll 12
    for (int t = 0; t < T; ++t) {
      acc[t] = _mm512_fmadd_ps(wk, _mm512_set1_ps(xk[static_cast<std::size_t>(t) * ldx]), acc[t]);
    }
  }
#pragma GCC unroll 12
  for (int t = 0; t < T; ++t) _mm512_mask_storeu_ps(y + static_cast<std::size_t>(t) * ldy, mask, acc[t]);
}

using F16Group = void (*)(std::size_t, const float*, const float*, std::size_t, bool, __mmask16, float*,
                          std::size_t);
constexpr F16Group kF16Groups[kF16Group] = {f16_group<1>, f16_group<2>, f16_group<3>,  f16_group<4>,
                                            f16_group<5>, f16_group<6>, f16_group<7>,  f16_group<8>,
                                            f16_group<9>, f16_group<10>, f16_group<11>, f16_group<12>};

void f16_avx512(std::size_t cols, const std::byte* w, std::size_t wrb, std::size_t nrows, const float* x,
                std::size_t ldx, std::size_t n, float* y, std::size_t ldy, bool add) {
  alignas(64) float staged[kRows * kF16Chunk];
  for (std::size_t r0 = 0; r0 < nrows; r0 += kRows) {
    const std::size_t rm = nrows - r0 < kRows ? nrows - r0 : kRows;
    for (std::size_t k0 = 0; k0 < cols; k0 += kF16Chunk) {
      const std::size_t nk = cols - k0 < kF16Chunk ? cols - k0 : kF16Chunk;
      stage_f16(w + r0 * wrb, wrb, rm, k0, nk, staged);
      for (std::size_t t0 = 0; t0 < n; t0 += kF16Group) {
        const std::size_t nt = n - t0 < kF16Group ? n - t0 : kF16Group;
        kF16Groups[nt - 1](nk, staged, x + t0 * ldx + k0, ldx, add || k0 > 0, row_mask(rm), y + t0 * ldy + r0,
                           ldy);
      }
    }
  }
}

constexpr GemmKernels kAvx512{"avx512-vnni", pack_q8_unsigned, q8_0_avx512, f16_avx512, k_quant_avx512};

}  // namespace

const GemmKernels* avx512_gemm_table() { return &kAvx512; }

}  // namespace qel::inference::backend

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
