// The Q4_K and Q6_K tile of gemm_avx2.cpp at twice the width, for CPUs with
// AVX-512 F/BW/VL (VNNI not needed: the quants are multiplied with maddubs):
// 16 weight rows per tile, one per 32-bit lane, staged as two 8×8 transposes
// joined into 512-bit vectors. Same arithmetic as the reference: integer sums
// are exact, so results differ from it only in the order of float additions.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backend/gemm_internal.hpp"

// Only this file's own functions get the instruction sets; callers check the CPU first.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl")
#endif

namespace qel::inference::backend {
namespace {

// Multiplies Q4_K or Q6_K weight rows with Q8_K activation rows, 16 weight rows by 4 activation
// rows at a time, and writes or adds float results to y. The tiles loop takes up to four
// super-blocks of each 16-row tile, has stage unpack and transpose them into a Tile, then runs
// group over the activation rows against that same Tile. Lane j of a vector belongs to weight row
// j throughout, so one broadcast of four activation bytes serves all 16 rows. Both formats become
// unsigned quants, paired 16-bit scales and an offset term to subtract, so group needs only a
// different kSum for each.
constexpr std::size_t kRows = 16;
constexpr std::size_t kChunk = 4;  // super-blocks staged at once
// A super-block of activations is a 4-byte float scale, 256 signed quants and 16 int16 sums over
// 16 quants each: 4 + 256 + 32 = 292 bytes.
constexpr std::size_t kQ8KBytes = 292;
constexpr std::size_t kQ8KQs = 4, kQ8KBsums = 260;

inline float half_at(const std::byte* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// GCC 12's unmasked forms of these start from an undefined vector and warn
// (-Wmaybe-uninitialized); the zero-masked forms with every lane set are the
// same instructions.
constexpr __mmask16 kAll16 = 0xFFFF;
inline __m512 to_float(__m512i v) { return _mm512_maskz_cvtepi32_ps(kAll16, v); }
inline __m512i join(__m256i lo, __m256i hi) {
  const __m512i zero = _mm512_setzero_si512();
  return _mm512_maskz_inserti64x4(0xFF, _mm512_maskz_inserti64x4(0xFF, zero, lo, 0), hi, 1);
}
inline __m512i gather(__m512i idx, const void* base) {
  return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), kAll16, idx, base, 4);
}

// As KTile in gemm_avx2.cpp, lane j of each vector for row j < 16.
struct Tile {
  // 64 vectors per super-block; lane j of vector q holds quants 4q to 4q+3 of row j as unsigned
  // bytes.
  __m512i quads[64 * kChunk];
  // 16 vectors per super-block, one for each 16 quants, with the scale repeated in both 16-bit
  // halves of a lane as madd_epi16 needs it.
  __m512i scales[16 * kChunk];
  // 8 vectors per super-block; the two int16 halves of a lane multiply two neighbouring activation
  // sums, so one vector covers 32 quants.
  __m512i offsets[8 * kChunk];
  __m512 d[kChunk], dm[kChunk];
};

inline void transpose8_epi32(const __m256i* r, __m256i* out) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  // The unpacks work within 128-bit halves, so u0 holds element 0 of r[0..3] in its low half and
  // element 4 in its high half. Selector 0x20 joins the low halves into outputs 0 to 3, and 0x31
  // the high halves into outputs 4 to 7.
  out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The casts through uint16 stop a negative lo from spreading its sign bits over hi: pair16(-1, 2)
// is 0x0002FFFF.
inline std::uint32_t pair16(int lo, int hi) {
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>(lo)) |
         (static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16);
}

inline void unpack_q4_k(const std::byte* p, __m256i* sub, std::uint32_t* sc, std::uint32_t* off, float& d,
                        float& dm) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  for (int c = 0; c < 4; ++c) {
    const __m256i v = load(p + 16 + 32 * c);
    sub[2 * c] = _mm256_and_si256(v, low4);
    // The shift works on 16-bit units and pulls bits of the neighbouring byte in; the mask drops
    // them.
    sub[2 * c + 1] = _mm256_and_si256(_mm256_srli_epi16(v, 4), low4);
  }
  std::uint32_t q0, q1, q2;
  std::memcpy(&q0, p + 4, 4);
  std::memcpy(&q1, p + 8, 4);
  std::memcpy(&q2, p + 12, 4);
  const std::uint32_t lo = q0 & 0x3F3F3F3Fu, mlo = q1 & 0x3F3F3F3Fu;
  // Scales 4 to 7 are split: four low bits in q2, two high bits at the top of the bytes of q0.
  // With a q0 byte of 0xC1 and a q2 byte of 0x5A, the scale is 0x0A | (3 << 4) = 58.
  const std::uint32_t hi = (q2 & 0x0F0F0F0Fu) | (((q0 >> 6) & 0x03030303u) << 4);
  const std::uint32_t mhi = ((q2 >> 4) & 0x0F0F0F0Fu) | (((q1 >> 6) & 0x03030303u) << 4);
  for (int k = 0; k < 8; ++k) {
    const int s = static_cast<int>(((k < 4 ? lo : hi) >> (8 * (k % 4))) & 0xFF);
    const int m = static_cast<int>(((k < 4 ? mlo : mhi) >> (8 * (k % 4))) & 0xFF);
    // A Q4_K scale covers 32 quants, but Tile has a slot for each 16, so it fills two slots.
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
    // Each qh byte carries the top two bits of four quants lying 32 apart; the four shifts bring
    // bit pairs 0-1, 2-3, 4-5 and 6-7 in turn to bits 4 and 5.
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
  // The quants stay in their stored form 0 to 63, which is the value plus 32, because maddubs
  // needs unsigned bytes. The bias is taken out later as 32 × scale × activation sum; 32 × -128 =
  // -4096 still fits an int16.
  for (int k = 0; k < 8; ++k) off[k] = pair16(32 * s[2 * k], 32 * s[2 * k + 1]);
  // dm equals d here because the bias term carries the same factor as the quants.
  d = dm = half_at(p + 208);
}

// Unpacks super-blocks b0 to b0+nb-1 of rm rows into t. nb must not exceed kChunk, and w must
// point at the tile's first row.
template <bool kQ6>
void stage(const std::byte* w, std::size_t wrb, std::size_t rm, std::size_t b0, std::size_t nb, Tile& t) {
  // Q6_K: 128 + 64 bytes of quants, 16 scales and a half float, 210 in all. Q4_K: two half floats,
  // 12 bytes of scales and 128 of quants, 144 in all.
  constexpr std::size_t kBytes = kQ6 ? 210 : 144;
  alignas(64) std::uint32_t sc[kRows][16], off[kRows][8];
  alignas(64) float d[kRows], dm[kRows];
  for (std::size_t b = 0; b < nb; ++b) {
    __m256i sub[kRows][8];
    for (std::size_t j = 0; j < kRows; ++j) {
      if (j < rm) {
        const std::byte* p = w + j * wrb + (b0 + b) * kBytes;
        // The same super-block of the next tile's row, fetched while this one is multiplied.
        for (std::size_t at = 0; at < kBytes; at += 64) {
          // A prefetch is only a hint and does not fault, so the last tile needs no test for rows
          // past the end.
          _mm_prefetch(reinterpret_cast<const char*>(p + kRows * wrb + at), _MM_HINT_T1);
        }
        if constexpr (kQ6) {
          unpack_q6_k(p, sub[j], sc[j], off[j], d[j], dm[j]);
        } else {
          unpack_q4_k(p, sub[j], sc[j], off[j], d[j], dm[j]);
        }
      } else {
        // The transposes and gathers below read all 16 rows, so rows beyond rm are filled with
        // zeros and give zero sums.
        for (auto& v : sub[j]) v = _mm256_setzero_si256();
        std::memset(sc[j], 0, sizeof sc[j]);
        std::memset(off[j], 0, sizeof off[j]);
        d[j] = dm[j] = 0.0f;
      }
    }
    for (std::size_t s = 0; s < 8; ++s) {
      __m256i rows[8], lo[8], hi[8];
      for (std::size_t j = 0; j < 8; ++j) rows[j] = sub[j][s];
      transpose8_epi32(rows, lo);
      for (std::size_t j = 0; j < 8; ++j) rows[j] = sub[8 + j][s];
      transpose8_epi32(rows, hi);
      for (std::size_t q = 0; q < 8; ++q) {
        // lo[q] holds dword q of rows 0 to 7 and hi[q] that of rows 8 to 15, so after the join
        // lane j is row j.
        t.quads[64 * b + 8 * s + q] = join(lo[q], hi[q]);
      }
    }
    // The gather steps are in 4-byte units: a row of sc is 16 words long, so lane j reads
    // sc[j][g]. Rows of off are 8 words, hence half the index below.
    const __m512i idx = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(16));
    for (int g = 0; g < 16; ++g) t.scales[16 * b + g] = gather(idx, &sc[0][g]);
    const __m512i idx8 = _mm512_srli_epi32(idx, 1);
    for (int k = 0; k < 8; ++k) t.offsets[8 * b + k] = gather(idx8, &off[0][k]);
    t.d[b] = _mm512_load_ps(d);
    t.dm[b] = _mm512_load_ps(dm);
  }
}

inline __m512i act_quad(const std::byte* blk, int q) {
  std::int32_t v;
  std::memcpy(&v, blk + kQ8KQs + 4 * q, 4);
  return _mm512_set1_epi32(v);
}

// The tile × 4 activation rows, as k_group in gemm_avx2.cpp.
template <int kSum>
void group(std::size_t nb, const Tile& tile, const std::byte* const* a, __m512* out) {
  __m512 acc[4];
  for (int t = 0; t < 4; ++t) acc[t] = _mm512_setzero_ps();
  for (std::size_t b = 0; b < nb; ++b) {
    const std::byte* blk[4];
    for (int t = 0; t < 4; ++t) blk[t] = a[t] + b * kQ8KBytes;
    const __m512i* wq = tile.quads + 64 * b;
    __m512i c[4];
    for (int t = 0; t < 4; ++t) c[t] = _mm512_setzero_si512();
#pragma GCC unroll 2
    for (int q0 = 0; q0 < 64; q0 += kSum) {
      // Scales change every four quads. Q4_K steps by 8 quads and reads the even slots; Q6_K steps
      // by 2 and reads each slot twice.
      const __m512i sc = tile.scales[16 * b + q0 / 4];
      __m512i s[4];
#pragma GCC unroll 4
      for (int t = 0; t < 4; ++t) s[t] = _mm512_maddubs_epi16(wq[q0], act_quad(blk[t], q0));
#pragma GCC unroll 8
      // kSum is bounded by int16. One maddubs lane reaches 2 × 15 × 128 = 3840 for Q4_K, so 8 sums
      // stay at 30720; for Q6_K it reaches 2 × 63 × 128 = 16128, so 2 sums give 32256 and a third
      // would overflow.
      for (int u = 1; u < kSum; ++u) {
        const __m512i w = wq[q0 + u];
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) s[t] = _mm512_add_epi16(s[t], _mm512_maddubs_epi16(w, act_quad(blk[t], q0 + u)));
      }
#pragma GCC unroll 4
      for (int t = 0; t < 4; ++t) c[t] = _mm512_add_epi32(c[t], _mm512_madd_epi16(s[t], sc));
    }
    __m512i o[4];
    for (int t = 0; t < 4; ++t) o[t] = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const __m512i off = tile.offsets[8 * b + k];
#pragma GCC unroll 4
      for (int t = 0; t < 4; ++t) {
        std::int32_t pair;
        // Two neighbouring int16 sums are read as one word and broadcast, matching the pair layout
        // of offsets.
        std::memcpy(&pair, blk[t] + kQ8KBsums + 4 * k, 4);
        o[t] = _mm512_add_epi32(o[t], _mm512_madd_epi16(off, _mm512_set1_epi32(pair)));
      }
    }
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
      float da;
      std::memcpy(&da, blk[t], 4);
      const __m512 vda = _mm512_set1_ps(da);
      acc[t] = _mm512_fmadd_ps(to_float(c[t]), _mm512_mul_ps(tile.d[b], vda), acc[t]);
      // The offset part is subtracted: a row gains da × (d × c − dm × o) for this super-block.
      acc[t] = _mm512_fnmadd_ps(to_float(o[t]), _mm512_mul_ps(tile.dm[b], vda), acc[t]);
    }
  }
  for (int t = 0; t < 4; ++t) out[t] = acc[t];
}

// Walks rows in tiles of 16, then chunks of super-blocks, then activation rows in fours, so each
// staged Tile is reused for all n activation rows. cols must be a multiple of 256, since the
// division drops a remainder.
template <bool kQ6>
void tiles(std::size_t cols, const std::byte* w, std::size_t wrb, std::size_t nrows, const std::byte* acts,
           std::size_t arb, std::size_t n, float* y, std::size_t ldy, bool add) {
  const std::size_t nb = cols / 256;
  alignas(64) Tile tile;
  __m512 acc[4];
  for (std::size_t r0 = 0; r0 < nrows; r0 += kRows) {
    const std::size_t rm = nrows - r0 < kRows ? nrows - r0 : kRows;
    // One bit per real row: rm = 3 gives 0b111, rm = 16 gives 0xFFFF. Loads and stores under it
    // leave y beyond the last row alone.
    const __mmask16 mask = static_cast<__mmask16>((1u << rm) - 1);
    for (std::size_t b0 = 0; b0 < nb; b0 += kChunk) {
      const std::size_t cb = nb - b0 < kChunk ? nb - b0 : kChunk;
      stage<kQ6>(w + r0 * wrb, wrb, rm, b0, cb, tile);
      for (std::size_t t0 = 0; t0 < n; t0 += 4) {
        const std::size_t nt = n - t0 < 4 ? n - t0 : 4;
        const std::byte* a[4];
        // A short last group repeats its final row to fill four: with n = 6 the second group reads
        // rows 4, 5, 5, 5. Only the first nt results are stored.
        for (std::size_t t = 0; t < 4; ++t) a[t] = acts + (t0 + (t < nt ? t : nt - 1)) * arb + b0 * kQ8KBytes;
        group<kQ6 ? 2 : 8>(cb, tile, a, acc);
        for (std::size_t t = 0; t < nt; ++t) {
          float* dst = y + (t0 + t) * ldy + r0;
          __m512 v = acc[t];
          // From the second chunk on, y already holds this call's partial sum and must be added to
          // even when add is false.
          if (add || b0 > 0) v = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, dst), v);
          _mm512_mask_storeu_ps(dst, mask, v);
        }
      }
    }
  }
}

}  // namespace

void k_quant_avx512(GgmlType type, std::size_t cols, const std::byte* w, std::size_t w_row_bytes, std::size_t nrows,
                    const std::byte* acts, std::size_t act_row_bytes, std::size_t n, float* y, std::size_t ldy,
                    bool add) {
  // Every type other than kQ6_K is read as Q4_K, so the caller must pass one of these two.
  if (type == GgmlType::kQ6_K) {
    tiles<true>(cols, w, w_row_bytes, nrows, acts, act_row_bytes, n, y, ldy, add);
  } else {
    tiles<false>(cols, w, w_row_bytes, nrows, acts, act_row_bytes, n, y, ldy, add);
  }
}

}  // namespace qel::inference::backend

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
