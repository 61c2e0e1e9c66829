// AVX2/FMA/F16C and AVX-VNNI matrix-matrix kernels (see gemm.hpp). Same
// arithmetic as the reference in gemm.cpp: integer block products are exact,
// so results differ from it only in the order of float additions.
//
// Q8_0 micro-tile: 8 weight rows × a packed group of 4 activation rows. The
// tile's rows are staged once per chunk of blocks as an 8×8 transpose of
// 32-bit units, so lane j of a staged vector holds four quants of row j; four
// activation quants broadcast to every lane then multiply all 8 rows at once,
// and each block ends in one conversion and one fused multiply-add per
// activation row (scales: the 8 row scales times the row's scale). Staging
// also prefetches the rows two tiles on, which come from memory.
//
// F16 micro-tile: 16 weight rows × 6 activation rows. The tile's rows are
// staged as floats, column by column (16 rows per column), for a chunk of
// columns; each column then takes two vector loads and, per activation row,
// one broadcast and two fused multiply-adds. Each entry is one running sum in
// column order.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backend/gemm_internal.hpp"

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

// Weight blocks staged at once per tile of rows (bounds the stack buffers).
constexpr std::size_t kChunk = 64;
constexpr std::size_t kQ8Bytes = 34;
// Weight rows of a Q8_0 tile: one per 32-bit lane.
constexpr std::size_t kTileRows = 8;

inline float half_at(const std::byte* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Four activation quants (bytes 4q..4q+3 of a block) in every lane.
inline __m256i quad(const std::byte* qs, int q) {
  std::int32_t v;
  std::memcpy(&v, qs + 4 * q, 4);
  return _mm256_set1_epi32(v);
}

// The staged form of a tile of up to 8 weight rows over blocks [b0, b0 + nb):
// per block, quads[8b + q] holds in lane j the four quants 4q..4q+3 of row j
// (an 8×8 transpose of 32-bit units), magnitudes[8b + q] their absolute
// values (AVX2 form), starts[b] the sums a block starts from (VNNI form),
// scales[b] the rows' scales; rows past rm are zero.
struct Q8Tile {
  __m256i quads[8 * kChunk];
  __m256i magnitudes[8 * kChunk];
  __m256i starts[kChunk];
  __m256 scales[kChunk];
};

inline void stage_quads(const std::byte* w, std::size_t wrb, std::size_t rm, std::size_t b0, std::size_t nb,
                        Q8Tile& t) {
  alignas(32) std::uint16_t d[kTileRows];
  for (std::size_t b = 0; b < nb; ++b) {
    __m256i r[kTileRows];
    for (std::size_t j = 0; j < kTileRows; ++j) {
      if (j < rm) {
        const std::byte* blk = w + j * wrb + (b0 + b) * kQ8Bytes;
        r[j] = load(blk + 2);
        std::memcpy(&d[j], blk, 2);
        // The same block of the next tile's row: fetched from memory while
        // this tile is multiplied (a prefetch past the matrix is harmless).
        _mm_prefetch(reinterpret_cast<const char*>(blk + 2 * kTileRows * wrb), _MM_HINT_T1);
      } else {
        r[j] = _mm256_setzero_si256();
        d[j] = 0;
      }
    }
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    __m256i* q = t.quads + 8 * b;
    q[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    q[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    q[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    q[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    q[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    q[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    q[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    q[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
    t.scales[b] = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(d)));
  }
}

void stage_tile(const std::byte* w, std::size_t wrb, std::size_t rm, std::size_t b0, std::size_t nb, Q8Tile& t) {
  stage_quads(w, wrb, rm, b0, nb, t);
  for (std::size_t i = 0; i < 8 * nb; ++i) t.magnitudes[i] = _mm256_sign_epi8(t.quads[i], t.quads[i]);
}

// y[t·ldy + j] (+)= lane j of acc[t] for rows j < rm, rows t < nt.
inline void store_tile(const __m256* acc, std::size_t rm, std::size_t nt, bool add, float* y, std::size_t ldy) {
  for (std::size_t t = 0; t < nt; ++t) {
    float* dst = y + t * ldy;
    if (rm == kTileRows) {
      const __m256 v = add ? _mm256_add_ps(_mm256_loadu_ps(dst), acc[t]) : acc[t];
      _mm256_storeu_ps(dst, v);
    } else {
      alignas(32) float lanes[kTileRows];
      _mm256_store_ps(lanes, acc[t]);
      for (std::size_t j = 0; j < rm; ++j) dst[j] = add ? dst[j] + lanes[j] : lanes[j];
    }
  }
}

// The staged tile × one packed group of 4 activation rows: acc[t] lane j =
// row j · activation row t over the chunk's blocks. Each staged quad is loaded
// once and serves the 4 rows. AVX2 form: maddubs(|w|, sign(a, w)) summed to
// 32 bits by madd.
void q8_group_avx2(std::size_t nb, const Q8Tile& tile, const std::byte* g, __m256* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[4];
  for (int t = 0; t < 4; ++t) acc[t] = _mm256_setzero_ps();
  for (std::size_t b = 0; b < nb; ++b, g += kGemmGroupBlockBytes) {
    const __m256i* wq = tile.quads + 8 * b;
    const __m256i* wm = tile.magnitudes + 8 * b;
    __m256i c[4];
    for (int t = 0; t < 4; ++t) c[t] = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      const __m256i w = wq[q], m = wm[q];
#pragma GCC unroll 4
      for (int t = 0; t < 4; ++t) {
        const __m256i p = _mm256_maddubs_epi16(m, _mm256_sign_epi8(quad(g + 16 + 32 * t, q), w));
        c[t] = _mm256_add_epi32(c[t], _mm256_madd_epi16(p, ones));
      }
    }
    const __m256 dw = tile.scales[b];
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
      float da;
      std::memcpy(&da, g + 4 * t, 4);
      acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(c[t]), _mm256_mul_ps(dw, _mm256_set1_ps(da)), acc[t]);
    }
  }
  for (int t = 0; t < 4; ++t) out[t] = acc[t];
}

template <void (*Stage)(const std::byte*, std::size_t, std::size_t, std::size_t, std::size_t, Q8Tile&),
          void (*Group)(std::size_t, const Q8Tile&, const std::byte*, __m256*)>
void q8_0_tiles(std::size_t cols, const std::byte* w, std::size_t wrb, std::size_t nrows, const std::byte* packed,
                std::size_t n, float* y, std::size_t ldy, bool add) {
  const std::size_t nb = cols / 32;
  const std::size_t groups = (n + kGemmGroup - 1) / kGemmGroup;
  Q8Tile tile;
  __m256 acc[kGemmGroup];
  for (std::size_t r0 = 0; r0 < nrows; r0 += kTileRows) {
    const std::size_t rm = nrows - r0 < kTileRows ? nrows - r0 : kTileRows;
    for (std::size_t b0 = 0; b0 < nb; b0 += kChunk) {
      const std::size_t cb = nb - b0 < kChunk ? nb - b0 : kChunk;
      Stage(w + r0 * wrb, wrb, rm, b0, cb, tile);
      for (std::size_t g = 0; g < groups; ++g) {
        Group(cb, tile, packed + (g * nb + b0) * kGemmGroupBlockBytes, acc);
        const std::size_t t0 = g * kGemmGroup;
        store_tile(acc, rm, n - t0 < kGemmGroup ? n - t0 : kGemmGroup, add || b0 > 0, y + t0 * ldy + r0, ldy);
      }
    }
  }
}

void q8_0_avx2(std::size_t cols, const std::byte* w, std::size_t wrb, std::size_t nrows, const std::byte* packed,
               std::size_t n, float* y, std::size_t ldy, bool add) {
  q8_0_tiles<stage_tile, q8_group_avx2>(cols, w, wrb, nrows, packed, n, y, ldy, add);
}

// ---- F16 weights × F32 rows ----

constexpr std::size_t kF16Rows = 16;    // weight rows of a tile: two vectors of 8 lanes
constexpr std::size_t kF16Chunk = 256;  // columns staged at once
constexpr std::size_t kF16Group = 6;    // activation rows per micro-tile

// v[m] lane j becomes v[j] lane m.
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
// j < 16 (rows past rm zero). Also prefetches the same columns of the rows
// two tiles on (a prefetch past the matrix is harmless).
void stage_f16(const std::byte* w, std::size_t wrb, std::size_t rm, std::size_t k0, std::size_t nk, float* staged) {
  std::size_t k = 0;
  for (; k + 8 <= nk; k += 8) {
    for (std::size_t h = 0; h < 2; ++h) {
      __m256 v[8];
      for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t r = 8 * h + j;
        const std::byte* p = w + r * wrb + 2 * (k0 + k);
        if ((k0 + k) % 32 == 0) _mm_prefetch(reinterpret_cast<const char*>(p + 2 * kF16Rows * wrb), _MM_HINT_T1);
        v[j] = r < rm ? _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) : _mm256_setzero_ps();
      }
      transpose8(v);
      for (std::size_t m = 0; m < 8; ++m) _mm256_store_ps(staged + kF16Rows * (k + m) + 8 * h, v[m]);
    }
  }
  for (; k < nk; ++k) {
    for (std::size_t j = 0; j < kF16Rows; ++j) {
      staged[kF16Rows * k + j] = j < rm ? half_at(w + j * wrb + 2 * (k0 + k)) : 0.0f;
    }
  }
}

// The staged tile × T activation rows (x: their column k0, stride ldx) over
// nk columns, continuing the sums already in y when add is set (so every
// entry is one running sum over all columns, in column order).
template <int T>
void f16_group(std::size_t nk, const float* staged, const float* x, std::size_t ldx, bool add, std::size_t rm,
               float* y, std::size_t ldy) {
  __m256 lo[T], hi[T];
  alignas(32) float lanes[kF16Rows];
#pragma GCC unroll 6
  for (int t = 0; t < T; ++t) {
    const float* yt = y + static_cast<std::size_t>(t) * ldy;
    if (!add) {
      lo[t] = _mm256_setzero_ps();
      hi[t] = _mm256_setzero_ps();
    } else if (rm == kF16Rows) {
      lo[t] = _mm256_loadu_ps(yt);
      hi[t] = _mm256_loadu_ps(yt + 8);
    } else {
      for (std::size_t j = 0; j < kF16Rows; ++j) lanes[j] = j < rm ? yt[j] : 0.0f;
      lo[t] = _mm256_load_ps(lanes);
      hi[t] = _mm256_load_ps(lanes + 8);
    }
  }
  const float* xk = x;
  for (std::size_t k = 0; k < nk; ++k, ++xk) {
    const __m256 w0 = _mm256_load_ps(staged + kF16Rows * k), w1 = _mm256_load_ps(staged + kF16Rows * k + 8);
#pragma GCC unroll 6
    for (int t = 0; t < T; ++t) {
      const __m256 a = _mm256_broadcast_ss(xk + static_cast<std::size_t>(t) * ldx);
      lo[t] = _mm256_fmadd_ps(w0, a, lo[t]);
      hi[t] = _mm256_fmadd_ps(w1, a, hi[t]);
    }
  }
#pragma GCC unroll 6
  for (int t = 0; t < T; ++t) {
    float* yt = y + static_cast<std::size_t>(t) * ldy;
    if (rm == kF16Rows) {
      _mm256_storeu_ps(yt, lo[t]);
      _mm256_storeu_ps(yt + 8, hi[t]);
    } else {
      _mm256_store_ps(lanes, lo[t]);
      _mm256_store_ps(lanes + 8, hi[t]);
      for (std::size_t j = 0; j < rm; ++j) yt[j] = lanes[j];
    }
  }
}

using F16Group = void (*)(std::size_t, const float*, const float*, std::size_t, bool, std::size_t, float*,
                          std::size_t);
constexpr F16Group kF16Groups[kF16Group] = {f16_group<1>, f16_group<2>, f16_group<3>,
                                            f16_group<4>, f16_group<5>, f16_group<6>};

void f16_avx2(std::size_t cols, const std::byte* w, std::size_t wrb, std::size_t nrows, const float* x,
              std::size_t ldx, std::size_t n, float* y, std::size_t ldy, bool add) {
  alignas(32) float staged[kF16Rows * kF16Chunk];
  for (std::size_t r0 = 0; r0 < nrows; r0 += kF16Rows) {
    const std::size_t rm = nrows - r0 < kF16Rows ? nrows - r0 : kF16Rows;
    for (std::size_t k0 = 0; k0 < cols; k0 += kF16Chunk) {
      const std::size_t nk = cols - k0 < kF16Chunk ? cols - k0 : kF16Chunk;
      stage_f16(w + r0 * wrb, wrb, rm, k0, nk, staged);
      for (std::size_t t0 = 0; t0 < n; t0 += kF16Group) {
        const std::size_t nt = n - t0 < kF16Group ? n - t0 : kF16Group;
        kF16Groups[nt - 1](nk, staged, x + t0 * ldx + k0, ldx, add || k0 > 0, rm, y + t0 * ldy + r0, ldy);
      }
    }
  }
}

// ---- Q4_K and Q6_K weights × Q8K rows ----

constexpr std::size_t kKChunk = 4;  // super-blocks staged at once (1024 columns)
constexpr std::size_t kQ8KBytes = 292;
constexpr std::size_t kQ8KQs = 4, kQ8KBsums = 260;  // offsets of qs and bsums in a Q8K block

// A tile of up to 8 rows over super-blocks [b0, b0 + nb), rows past rm zero:
// quads[64b + 4g + q] lane j: quants 16g + 4q … 16g + 4q + 3 of row j (unsigned
// bytes); scales[16b + g] lane j: the scale of group g (16 quants) in both
// 16-bit halves; offsets[8b + k] lane j: what groups 2k and 2k + 1 take off
// per unit of their activation sum, as 16-bit halves (Q4_K: the min of
// sub-block k twice; Q6_K: 32·scale); d[b], dm[b]: the factors of the
// quant sums and of the offsets (Q4_K: d, dmin; Q6_K: d, d).
struct KTile {
  __m256i quads[64 * kKChunk];
  __m256i scales[16 * kKChunk];
  __m256i offsets[8 * kKChunk];
  __m256 d[kKChunk], dm[kKChunk];
};

// r[j] lane q becomes out[q] lane j (32-bit units).
inline void transpose8_epi32(const __m256i* r, __m256i* out) {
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

inline std::uint32_t pair16(int lo, int hi) {
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>(lo)) |
         (static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16);
}

// The quants of one super-block of one row as eight vectors of 32 unsigned
// bytes, vector s holding quants 32s … 32s + 31, and its group scales,
// offsets and factors.
inline void unpack_q4_k(const std::byte* p, __m256i* sub, std::uint32_t* sc, std::uint32_t* off, float& d,
                        float& dm) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  for (int c = 0; c < 4; ++c) {
    const __m256i v = load(p + 16 + 32 * c);
    sub[2 * c] = _mm256_and_si256(v, low4);
    sub[2 * c + 1] = _mm256_and_si256(_mm256_srli_epi16(v, 4), low4);
  }
  std::uint32_t q0, q1, q2;
  std::memcpy(&q0, p + 4, 4);
  std::memcpy(&q1, p + 8, 4);
  std::memcpy(&q2, p + 12, 4);
  const std::uint32_t lo = q0 & 0x3F3F3F3Fu, mlo = q1 & 0x3F3F3F3Fu;
  const std::uint32_t hi = (q2 & 0x0F0F0F0Fu) | (((q0 >> 6) & 0x03030303u) << 4);
  const std::uint32_t mhi = ((q2 >> 4) & 0x0F0F0F0Fu) | (((q1 >> 6) & 0x03030303u) << 4);
  for (int k = 0; k < 8; ++k) {
    const int s = static_cast<int>(((k < 4 ? lo : hi) >> (8 * (k % 4))) & 0xFF);
    const int m = static_cast<int>(((k < 4 ? mlo : mhi) >> (8 * (k % 4))) & 0xFF);
    sc[2 * k] = sc[2 * k + 1] = pair16(s, s);
    off[k] = pair16(m, m);
  }
  d = half_at(p);
  dm = half_at(p + 2);
}

inline void unpack_q6_k(const std::byte* p, __m256i* sub, std::uint32_t* sc, std::uint32_t* off, float& d,
                        float& dm) {
  const __m256i low4 = _mm256_set1_epi8(0x0F), bits45 = _mm256_set1_epi8(0x30);
  for (int h = 0; h < 2; ++h) {
    const __m256i ql0 = load(p + 64 * h), ql1 = load(p + 64 * h + 32), qh = load(p + 128 + 32 * h);
    sub[4 * h] = _mm256_or_si256(_mm256_and_si256(ql0, low4), _mm256_and_si256(_mm256_slli_epi16(qh, 4), bits45));
    sub[4 * h + 1] =
        _mm256_or_si256(_mm256_and_si256(ql1, low4), _mm256_and_si256(_mm256_slli_epi16(qh, 2), bits45));
    sub[4 * h + 2] =
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4), _mm256_and_si256(qh, bits45));
    sub[4 * h + 3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4),
                                     _mm256_and_si256(_mm256_srli_epi16(qh, 2), bits45));
  }
  std::int8_t s[16];
  std::memcpy(s, p + 192, 16);
  for (int g = 0; g < 16; ++g) sc[g] = pair16(s[g], s[g]);
  for (int k = 0; k < 8; ++k) off[k] = pair16(32 * s[2 * k], 32 * s[2 * k + 1]);
  d = dm = half_at(p + 208);
}

template <bool kQ6>
void stage_k(const std::byte* w, std::size_t wrb, std::size_t rm, std::size_t b0, std::size_t nb, KTile& t) {
  constexpr std::size_t kBytes = kQ6 ? 210 : 144;
  alignas(32) std::uint32_t sc[kTileRows][16], off[kTileRows][8];
  alignas(32) float d[kTileRows], dm[kTileRows];
  for (std::size_t b = 0; b < nb; ++b) {
    __m256i sub[kTileRows][8];
    for (std::size_t j = 0; j < kTileRows; ++j) {
      if (j < rm) {
        const std::byte* p = w + j * wrb + (b0 + b) * kBytes;
        // The same super-block of the next tile's row, fetched while this one is multiplied.
        _mm_prefetch(reinterpret_cast<const char*>(p + 2 * kTileRows * wrb), _MM_HINT_T1);
        _mm_prefetch(reinterpret_cast<const char*>(p + 2 * kTileRows * wrb + 64), _MM_HINT_T1);
        _mm_prefetch(reinterpret_cast<const char*>(p + 2 * kTileRows * wrb + 128), _MM_HINT_T1);
        if constexpr (kQ6) {
          _mm_prefetch(reinterpret_cast<const char*>(p + 2 * kTileRows * wrb + 192), _MM_HINT_T1);
          unpack_q6_k(p, sub[j], sc[j], off[j], d[j], dm[j]);
        } else {
          unpack_q4_k(p, sub[j], sc[j], off[j], d[j], dm[j]);
        }
      } else {
        for (auto& v : sub[j]) v = _mm256_setzero_si256();
        std::memset(sc[j], 0, sizeof sc[j]);
        std::memset(off[j], 0, sizeof off[j]);
        d[j] = dm[j] = 0.0f;
      }
    }
    for (std::size_t s = 0; s < 8; ++s) {
      __m256i rows[kTileRows];
      for (std::size_t j = 0; j < kTileRows; ++j) rows[j] = sub[j][s];
      transpose8_epi32(rows, t.quads + 64 * b + 8 * s);
    }
    const __m256i idx = _mm256_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112);
    for (int g = 0; g < 16; ++g) {
      t.scales[16 * b + g] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(&sc[0][g]), idx, 4);
    }
    const __m256i idx8 = _mm256_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56);
    for (int k = 0; k < 8; ++k) {
      t.offsets[8 * b + k] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(&off[0][k]), idx8, 4);
    }
    t.d[b] = _mm256_load_ps(d);
    t.dm[b] = _mm256_load_ps(dm);
  }
}

// Four quants of an activation block (bytes 4q … 4q + 3 of qs) in every lane.
inline __m256i act_quad(const std::byte* blk, int q) {
  std::int32_t v;
  std::memcpy(&v, blk + kQ8KQs + 4 * q, 4);
  return _mm256_set1_epi32(v);
}

// The staged tile × 4 activation rows (a[t]: their blocks from the chunk's
// first): acc[t] lane j = row j · activation row t over the chunk. kSum quads'
// maddubs results are added in 16 bits before one madd by their group's
// scale (Q4_K: the 8 quads of a sub-block, at most 8·2·15·127 = 30480; Q6_K:
// 2 quads, at most 2·2·63·127 = 32004).
template <int kSum>
void k_group(std::size_t nb, const KTile& tile, const std::byte* const* a, __m256* out) {
  __m256 acc[4];
  for (int t = 0; t < 4; ++t) acc[t] = _mm256_setzero_ps();
  for (std::size_t b = 0; b < nb; ++b) {
    const std::byte* blk[4];
    for (int t = 0; t < 4; ++t) blk[t] = a[t] + b * kQ8KBytes;
    const __m256i* wq = tile.quads + 64 * b;
    __m256i c[4];
    for (int t = 0; t < 4; ++t) c[t] = _mm256_setzero_si256();
#pragma GCC unroll 2
    for (int q0 = 0; q0 < 64; q0 += kSum) {
      const __m256i sc = tile.scales[16 * b + q0 / 4];
      __m256i s[4];
#pragma GCC unroll 4
      for (int t = 0; t < 4; ++t) s[t] = _mm256_maddubs_epi16(wq[q0], act_quad(blk[t], q0));
#pragma GCC unroll 8
      for (int u = 1; u < kSum; ++u) {
        const __m256i w = wq[q0 + u];
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) s[t] = _mm256_add_epi16(s[t], _mm256_maddubs_epi16(w, act_quad(blk[t], q0 + u)));
      }
#pragma GCC unroll 4
      for (int t = 0; t < 4; ++t) c[t] = _mm256_add_epi32(c[t], _mm256_madd_epi16(s[t], sc));
    }
    __m256i o[4];
    for (int t = 0; t < 4; ++t) o[t] = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const __m256i off = tile.offsets[8 * b + k];
#pragma GCC unroll 4
      for (int t = 0; t < 4; ++t) {
        std::int32_t pair;
        std::memcpy(&pair, blk[t] + kQ8KBsums + 4 * k, 4);
        o[t] = _mm256_add_epi32(o[t], _mm256_madd_epi16(off, _mm256_set1_epi32(pair)));
      }
    }
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
      float da;
      std::memcpy(&da, blk[t], 4);
      const __m256 vda = _mm256_set1_ps(da);
      acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(c[t]), _mm256_mul_ps(tile.d[b], vda), acc[t]);
      acc[t] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(o[t]), _mm256_mul_ps(tile.dm[b], vda), acc[t]);
    }
  }
  for (int t = 0; t < 4; ++t) out[t] = acc[t];
}

template <bool kQ6>
void k_quant_tiles(std::size_t cols, const std::byte* w, std::size_t wrb, std::size_t nrows, const std::byte* acts,
                   std::size_t arb, std::size_t n, float* y, std::size_t ldy, bool add) {
  const std::size_t nb = cols / 256;
  alignas(32) KTile tile;
  __m256 acc[4];
  for (std::size_t r0 = 0; r0 < nrows; r0 += kTileRows) {
    const std::size_t rm = nrows - r0 < kTileRows ? nrows - r0 : kTileRows;
    for (std::size_t b0 = 0; b0 < nb; b0 += kKChunk) {
      const std::size_t cb = nb - b0 < kKChunk ? nb - b0 : kKChunk;
      stage_k<kQ6>(w + r0 * wrb, wrb, rm, b0, cb, tile);
      for (std::size_t t0 = 0; t0 < n; t0 += 4) {
        const std::size_t nt = n - t0 < 4 ? n - t0 : 4;
        // Rows past n repeat the last one; their sums are not stored.
        const std::byte* a[4];
        for (std::size_t t = 0; t < 4; ++t) a[t] = acts + (t0 + (t < nt ? t : nt - 1)) * arb + b0 * kQ8KBytes;
        k_group<kQ6 ? 2 : 8>(cb, tile, a, acc);
        store_tile(acc, rm, nt, add || b0 > 0, y + t0 * ldy + r0, ldy);
      }
    }
  }
}

}  // namespace

void k_quant_avx2(GgmlType type, std::size_t cols, const std::byte* w, std::size_t w_row_bytes, std::size_t nrows,
                  const std::byte* acts, std::size_t act_row_bytes, std::size_t n, float* y, std::size_t ldy,
                  bool add) {
  if (type == GgmlType::kQ6_K) {
    k_quant_tiles<true>(cols, w, w_row_bytes, nrows, acts, act_row_bytes, n, y, ldy, add);
  } else {
    k_quant_tiles<false>(cols, w, w_row_bytes, nrows, acts, act_row_bytes, n, y, ldy, add);
  }
}

namespace {

constexpr GemmKernels kAvx2{"avx2", pack_q8_signed, q8_0_avx2, f16_avx2, k_quant_avx2};

}  // namespace
}  // namespace qel::inference::backend

#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c,avxvnni"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avxvnni")
#endif

namespace qel::inference::backend {
namespace {

// The VNNI form: the activations are packed as a + 128 (unsigned), so
// dpbusd(a + 128, w) over a block is Σa·w + 128·Σw; each block's sum starts
// from −128·Σw of its row, kept per lane in the tile's spare room.
void stage_tile_vnni(const std::byte* w, std::size_t wrb, std::size_t rm, std::size_t b0, std::size_t nb,
                     Q8Tile& t) {
  stage_quads(w, wrb, rm, b0, nb, t);
  // −128·Σw per row of each block (lane j: row j).
  const __m256i k128 = _mm256_set1_epi8(static_cast<char>(0x80));
  for (std::size_t b = 0; b < nb; ++b) {
    __m256i s = _mm256_setzero_si256();
    for (std::size_t q = 0; q < 8; ++q) s = _mm256_dpbusd_avx_epi32(s, k128, t.quads[8 * b + q]);
    t.starts[b] = _mm256_sub_epi32(_mm256_setzero_si256(), s);
  }
}

// Two sums per activation row (even and odd quads) keep eight dpbusd chains
// in flight.
void q8_group_vnni(std::size_t nb, const Q8Tile& tile, const std::byte* g, __m256* out) {
  __m256 acc[4];
  for (int t = 0; t < 4; ++t) acc[t] = _mm256_setzero_ps();
  for (std::size_t b = 0; b < nb; ++b, g += kGemmGroupBlockBytes) {
    const __m256i* wq = tile.quads + 8 * b;
    const __m256i start = tile.starts[b];
    __m256i c0[4], c1[4];
    for (int t = 0; t < 4; ++t) {
      c0[t] = start;
      c1[t] = _mm256_setzero_si256();
    }
#pragma GCC unroll 4
    for (int q = 0; q < 8; q += 2) {
      const __m256i w0 = wq[q], w1 = wq[q + 1];
#pragma GCC unroll 4
      for (int t = 0; t < 4; ++t) {
        c0[t] = _mm256_dpbusd_avx_epi32(c0[t], quad(g + 16 + 32 * t, q), w0);
        c1[t] = _mm256_dpbusd_avx_epi32(c1[t], quad(g + 16 + 32 * t, q + 1), w1);
      }
    }
    const __m256 dw = tile.scales[b];
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
      float da;
      std::memcpy(&da, g + 4 * t, 4);
      const __m256 p = _mm256_cvtepi32_ps(_mm256_add_epi32(c0[t], c1[t]));
      acc[t] = _mm256_fmadd_ps(p, _mm256_mul_ps(dw, _mm256_set1_ps(da)), acc[t]);
    }
  }
  for (int t = 0; t < 4; ++t) out[t] = acc[t];
}

void q8_0_vnni(std::size_t cols, const std::byte* w, std::size_t wrb, std::size_t nrows, const std::byte* packed,
               std::size_t n, float* y, std::size_t ldy, bool add) {
  q8_0_tiles<stage_tile_vnni, q8_group_vnni>(cols, w, wrb, nrows, packed, n, y, ldy, add);
}

constexpr GemmKernels kVnni{"avx-vnni", pack_q8_unsigned, q8_0_vnni, f16_avx2, k_quant_avx2};

// The AVX2 tiles, with the k-quants 16 rows at a time (AVX-512 F/BW/VL).
constexpr GemmKernels kAvx512Bw{"avx512-bw", pack_q8_signed, q8_0_avx2, f16_avx2, k_quant_avx512};

}  // namespace

const GemmKernels* avx2_gemm_table() { return &kAvx2; }
const GemmKernels* avx512bw_gemm_table() { return &kAvx512Bw; }
const GemmKernels* vnni_gemm_table() { return &kVnni; }

}  // namespace qel::inference::backend

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
