// Portable reference kernels and the run-time choice of kernel set. The
// reference versions are written for clarity: the AVX2 set is checked against
// them, and their integer arithmetic is the same, so both agree up to the
// order of float additions.
#include "qel/inference/backend/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "backend/kernels_internal.hpp"

namespace qel::inference::backend {
namespace {

// Bytes are read as unsigned, so the shifts and masks in the unpacking code below never smear a
// sign bit.
std::uint8_t u8(const std::byte* p, std::size_t i) { return std::to_integer<std::uint8_t>(p[i]); }
// Joins two bytes low first, which works at any alignment and on any host byte order: 00 3C gives
// 0x3C00, the half-float 1.0.
float half_at(const std::byte* p) {
  return f16_to_f32(static_cast<std::uint16_t>(u8(p, 0) | (u8(p, 1) << 8)));
}

// A block holding a NaN gets the scale NaN and quants 0: every product with
// it is NaN, as the same product in floats would be, instead of the NaN
// vanishing into a finite scale.
void ref_quantize_q8(const float* x, BlockQ8* y, std::size_t n) {
  // The division drops a tail shorter than 32, so n has to be a multiple of the block size for the
  // whole row to be covered.
  for (std::size_t b = 0; b < n / 32; ++b, x += 32) {
    float amax = 0.0f;
    bool nan = false;
    for (std::size_t j = 0; j < 32; ++j) {
      // std::max keeps amax when x[j] is NaN, because the comparison is false; hence the separate
      // flag.
      amax = std::max(amax, std::fabs(x[j]));
      nan = nan || std::isnan(x[j]);
    }
    if (nan) {
      y[b].d = std::numeric_limits<float>::quiet_NaN();
      std::fill(std::begin(y[b].qs), std::end(y[b].qs), std::int8_t{0});
      continue;
    }
    // The largest magnitude maps to ±127. With amax 2.54, d is 0.02 and an input of 1.0 becomes
    // 50.
    const float d = amax / 127.0f;
    // An all-zero block has d = 0; a zero inverse then gives zero quants instead of dividing by
    // zero.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[b].d = d;
    // nearbyint follows the current rounding mode, by default ties to even, so 2.5 becomes 2.
    for (std::size_t j = 0; j < 32; ++j) y[b].qs[j] = static_cast<std::int8_t>(std::nearbyint(x[j] * id));
  }
}

void ref_quantize_q8k(const float* x, BlockQ8K* y, std::size_t n) {
  for (std::size_t b = 0; b < n / 256; ++b, x += 256) {
    float amax = 0.0f;
    bool nan = false;
    for (std::size_t j = 0; j < 256; ++j) {
      amax = std::max(amax, std::fabs(x[j]));
      nan = nan || std::isnan(x[j]);
    }
    if (nan) {
      // Clears bsums along with the quants so the two stay consistent; the NaN scale set next then
      // reaches both terms of the Q4_K and Q5_K dot.
      y[b] = BlockQ8K{};
      y[b].d = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[b].d = d;
    for (std::size_t j = 0; j < 256; ++j) y[b].qs[j] = static_cast<std::int8_t>(std::nearbyint(x[j] * id));
    // Sums each run of 16 quants once here, so ref_dot_q45_k can apply the minimums without
    // another pass over the elements. Sixteen values of at most 127 in magnitude reach 2032, well
    // within int16.
    for (std::size_t g = 0; g < 16; ++g) {
      int s = 0;
      for (std::size_t j = 0; j < 16; ++j) s += y[b].qs[16 * g + j];
      y[b].bsums[g] = static_cast<std::int16_t>(s);
    }
  }
}

float ref_dot_f32(std::size_t n, const std::byte* w, const void* act) {
  const float* a = static_cast<const float*>(act);
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float v;
    // Copying through memcpy avoids assuming that the weight bytes are aligned for float.
    std::memcpy(&v, w + 4 * i, 4);
    s += v * a[i];
  }
  return s;
}

float ref_dot_f16(std::size_t n, const std::byte* w, const void* act) {
  const float* a = static_cast<const float*>(act);
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += half_at(w + 2 * i) * a[i];
  return s;
}

float ref_dot_bf16(std::size_t n, const std::byte* w, const void* act) {
  const float* a = static_cast<const float*>(act);
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    s += bf16_to_f32(static_cast<std::uint16_t>(u8(w, 2 * i) | (u8(w, 2 * i + 1) << 8))) * a[i];
  }
  return s;
}

// Q8_0 block: f16 d; i8 qs[32].
float ref_dot_q8_0(std::size_t n, const std::byte* w, const void* act) {
  const BlockQ8* a = static_cast<const BlockQ8*>(act);
  float s = 0.0f;
  // Each weight block takes 34 bytes: 2 for the scale and 32 quants.
  for (std::size_t b = 0; b < n / 32; ++b, w += 34) {
    int sum = 0;
    for (std::size_t j = 0; j < 32; ++j) sum += static_cast<std::int8_t>(u8(w + 2, j)) * a[b].qs[j];
    // Both scales are applied once per block, after an exact integer sum. A NaN activation scale
    // still gives NaN here although its quants sum to 0.
    s += half_at(w) * a[b].d * static_cast<float>(sum);
  }
  return s;
}

// Q4_0 block: f16 d; u8 qs[16]; low nibbles are elements 0..15, high 16..31, each minus 8.
float ref_dot_q4_0(std::size_t n, const std::byte* w, const void* act) {
  const BlockQ8* a = static_cast<const BlockQ8*>(act);
  float s = 0.0f;
  for (std::size_t b = 0; b < n / 32; ++b, w += 18) {
    int sum = 0;
    for (std::size_t j = 0; j < 16; ++j) {
      // One byte feeds two elements 16 apart: 0x9F gives 15 − 8 = 7 for element j and 9 − 8 = 1
      // for element j + 16.
      sum += ((u8(w + 2, j) & 0xF) - 8) * a[b].qs[j];
      sum += ((u8(w + 2, j) >> 4) - 8) * a[b].qs[j + 16];
    }
    s += half_at(w) * a[b].d * static_cast<float>(sum);
  }
  return s;
}

// Q4_K / Q5_K: per super-block d·Σ_j sc_j·Σ q·a − dmin·Σ_j m_j·Σ a over the
// eight sub-blocks of 32, where Σ a of sub-block j is bsums[2j] + bsums[2j+1].
float ref_dot_q45_k(std::size_t n, const std::byte* w, const void* act, bool five) {
  const BlockQ8K* a = static_cast<const BlockQ8K*>(act);
  // Both layouts start with 16 bytes: two f16 scales and 12 bytes of packed 6-bit values. Q5_K
  // adds 32 bytes of fifth bits before the 128 bytes of nibbles, hence 176 against 144.
  const std::size_t bytes = five ? 176 : 144;
  float s = 0.0f;
  for (std::size_t b = 0; b < n / 256; ++b, w += bytes) {
    std::uint8_t sc[8], m[8];
    unpack_scale_min_k4(reinterpret_cast<const std::uint8_t*>(w + 4), sc, m);
    // Only read when five is set; for Q4_K this address is already the start of the nibbles.
    const std::byte* qh = w + 16;
    const std::byte* ql = w + (five ? 48 : 16);
    int sumi = 0, summ = 0;
    // Each pass takes 32 bytes and covers two sub-blocks: low nibbles belong to sub-block 2c, high
    // nibbles to 2c + 1.
    for (std::size_t c = 0; c < 4; ++c) {
      int lo = 0, hi = 0;
      for (std::size_t l = 0; l < 32; ++l) {
        int q1 = u8(ql, 32 * c + l) & 0xF, q2 = u8(ql, 32 * c + l) >> 4;
        if (five) {
          // Byte l of qh holds the fifth bits of eight elements, two per pass. With c = 1 and a
          // byte of 0x04, bit 2 is set, so a nibble of 5 becomes 21.
          q1 += (u8(qh, l) >> (2 * c) & 1) << 4;
          q2 += (u8(qh, l) >> (2 * c + 1) & 1) << 4;
        }
        lo += q1 * a[b].qs[64 * c + l];
        hi += q2 * a[b].qs[64 * c + 32 + l];
      }
      // A sub-block sum is at most 32·31·127 = 125984 in magnitude; times 63 and eight sub-blocks
      // that is about 63.5 million, so int is wide enough.
      sumi += sc[2 * c] * lo + sc[2 * c + 1] * hi;
    }
    for (std::size_t j = 0; j < 8; ++j) summ += m[j] * (a[b].bsums[2 * j] + a[b].bsums[2 * j + 1]);
    // A weight is d·sc·q − dmin·m, so its minimum part depends only on the activation sums and is
    // subtracted separately.
    const float d = half_at(w) * a[b].d, dmin = half_at(w + 2) * a[b].d;
    s += d * static_cast<float>(sumi) - dmin * static_cast<float>(summ);
  }
  return s;
}
float ref_dot_q4_k(std::size_t n, const std::byte* w, const void* act) { return ref_dot_q45_k(n, w, act, false); }
float ref_dot_q5_k(std::size_t n, const std::byte* w, const void* act) { return ref_dot_q45_k(n, w, act, true); }

// Q6_K: per super-block d·Σ_g scales[g]·Σ (q − 32)·a over sixteen groups of 16,
// element order as in quant.cpp's dequantization.
float ref_dot_q6_k(std::size_t n, const std::byte* w, const void* act) {
  const BlockQ8K* a = static_cast<const BlockQ8K*>(act);
  float s = 0.0f;
  // 210 bytes per super-block: 128 of low nibbles, 64 of high bit pairs, 16 signed group scales
  // and the f16 scale last.
  for (std::size_t b = 0; b < n / 256; ++b, w += 210) {
    // Unpacked in full first, because one packed byte holds elements 64 apart while the scales
    // apply to consecutive groups of 16.
    int q[256];
    const std::byte* ql = w;
    const std::byte* qh = w + 128;
    for (std::size_t h = 0; h < 2; ++h) {
      for (std::size_t l = 0; l < 32; ++l) {
        // One byte supplies the top two bits of four elements, 32 apart. A low nibble of 5 with
        // high bits 2 gives 5 + 32 = 37, which is 5 once 32 is taken off.
        const unsigned hb = u8(qh, 32 * h + l);
        int* y = q + 128 * h;
        y[l] = static_cast<int>((u8(ql, 64 * h + l) & 0xF) | ((hb & 3) << 4)) - 32;
        y[l + 32] = static_cast<int>((u8(ql, 64 * h + l + 32) & 0xF) | (((hb >> 2) & 3) << 4)) - 32;
        y[l + 64] = static_cast<int>((u8(ql, 64 * h + l) >> 4) | (((hb >> 4) & 3) << 4)) - 32;
        y[l + 96] = static_cast<int>((u8(ql, 64 * h + l + 32) >> 4) | (((hb >> 6) & 3) << 4)) - 32;
      }
    }
    int sumi = 0;
    for (std::size_t g = 0; g < 16; ++g) {
      int gs = 0;
      for (std::size_t j = 0; j < 16; ++j) gs += q[16 * g + j] * a[b].qs[16 * g + j];
      sumi += static_cast<std::int8_t>(u8(w + 192, g)) * gs;
    }
    s += half_at(w + 208) * a[b].d * static_cast<float>(sumi);
  }
  return s;
}

// Runs one weight row against nt activation rows, so each result equals a separate kDot call;
// every acts[t] must be in the format kDot expects.
template <DotFn kDot>
void ref_rows(std::size_t n, const std::byte* w, const void* const* acts, std::size_t nt, float* out) {
  for (std::size_t t = 0; t < nt; ++t) out[t] = kDot(n, w, acts[t]);
}

void ref_rms_norm(const float* x, const float* w, float* y, std::size_t n, float eps) {
  float ss = 0.0f;
  for (std::size_t i = 0; i < n; ++i) ss += x[i] * x[i];
  // A positive eps inside the root keeps the factor finite for an all-zero row.
  const float r = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * r * w[i];
}

void ref_rope(float* x, const float* cos, const float* sin, std::size_t half) {
  for (std::size_t j = 0; j < half; ++j) {
    // Both values are saved before either is written, since the second result needs the old x[j].
    // The pair sits half apart, so x holds 2·half values.
    const float a = x[j], b = x[j + half];
    x[j] = a * cos[j] - b * sin[j];
    x[j + half] = a * sin[j] + b * cos[j];
  }
}

void ref_silu_mul(float* g, const float* u, std::size_t n) {
  // For a very negative g the exponential overflows to infinity and the quotient becomes a zero,
  // not a NaN.
  for (std::size_t i = 0; i < n; ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
}

void ref_softmax(float* x, std::size_t n) {
  float mx = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracting the maximum makes the largest exponent 0, so finite inputs can't overflow:
    // {1000, 1000} gives 0.5 each instead of infinity over infinity.
    x[i] = std::exp(x[i] - mx);
    sum += x[i];
  }
  const float inv = 1.0f / sum;
  for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

float ref_vec_dot(const float* x, const float* y, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}
void ref_axpy(float a, const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}
void ref_scale(float a, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] *= a;
}

// The entries are positional and many share a type, so a swapped pair would still compile; keep
// them in the member order of Kernels.
constexpr Kernels kReference{
    "reference",  ref_quantize_q8, ref_quantize_q8k, ref_dot_f32, ref_dot_f16,  ref_dot_bf16,
    ref_dot_q8_0, ref_dot_q4_0,    ref_dot_q4_k,     ref_dot_q5_k, ref_dot_q6_k,
    ref_rows<ref_dot_q8_0>, ref_rows<ref_dot_q4_0>, ref_rows<ref_dot_q4_k>, ref_rows<ref_dot_q5_k>,
    ref_rows<ref_dot_q6_k>, ref_rms_norm,
    ref_rope,     ref_silu_mul,    ref_softmax,      ref_vec_dot,  ref_axpy,     ref_scale,
};

// The three features are reported separately by the CPU, so all must be present before the AVX2
// set is offered.
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

}  // namespace

// Unpacks eight 6-bit scales and eight 6-bit minimums from 12 bytes. The first four of each sit
// whole in bytes 0..3 and 4..7, whose spare top bits complete the nibbles in bytes 8..11.
void unpack_scale_min_k4(const std::uint8_t* q, std::uint8_t* sc, std::uint8_t* m) {
  for (std::size_t j = 0; j < 4; ++j) {
    sc[j] = q[j] & 63;
    m[j] = q[j + 4] & 63;
  }
  for (std::size_t j = 4; j < 8; ++j) {
    // With q[8] = 0xA5 and q[0] = 0xC0, sc[4] is 5 + 3·16 = 53; with q[4] = 0x40, m[4] is 10 + 16
    // = 26.
    sc[j] = static_cast<std::uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
    m[j] = static_cast<std::uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

ActFormat activation_format(GgmlType t) {
  switch (t) {
    case GgmlType::kQ8_0:
    case GgmlType::kQ4_0: return ActFormat::kQ8;
    case GgmlType::kQ4_K:
    case GgmlType::kQ5_K:
    case GgmlType::kQ6_K: return ActFormat::kQ8K;
    // Also reached by types without any kernel, so kF32 here doesn't mean a type is supported;
    // has_dot_kernel tells that.
    default: return ActFormat::kF32;
  }
}

bool has_dot_kernel(GgmlType t) { return dot_kernel(reference_kernels(), t) != nullptr; }

std::size_t act_block_elems(ActFormat f) {
  switch (f) {
    case ActFormat::kQ8: return 32;
    case ActFormat::kQ8K: return 256;
    case ActFormat::kF32: break;
  }
  return 1;
}

// Pairs with act_block_elems: a row of n elements takes n / elems blocks of this size, which is
// what quantize_row writes.
std::size_t act_block_bytes(ActFormat f) {
  switch (f) {
    case ActFormat::kQ8: return sizeof(BlockQ8);
    case ActFormat::kQ8K: return sizeof(BlockQ8K);
    case ActFormat::kF32: break;
  }
  return sizeof(float);
}

DotFn dot_kernel(const Kernels& k, GgmlType t) {
  switch (t) {
    case GgmlType::kF32: return k.dot_f32;
    case GgmlType::kF16: return k.dot_f16;
    case GgmlType::kBF16: return k.dot_bf16;
    case GgmlType::kQ8_0: return k.dot_q8_0;
    case GgmlType::kQ4_0: return k.dot_q4_0;
    case GgmlType::kQ4_K: return k.dot_q4_k;
    case GgmlType::kQ5_K: return k.dot_q5_k;
    case GgmlType::kQ6_K: return k.dot_q6_k;
    default: return nullptr;
  }
}

// Null for the float types too, although dot_kernel has entries for them, so a caller needs a path
// for null.
DotRowsFn dot_rows_kernel(const Kernels& k, GgmlType t) {
  switch (t) {
    case GgmlType::kQ8_0: return k.rows_q8_0;
    case GgmlType::kQ4_0: return k.rows_q4_0;
    case GgmlType::kQ4_K: return k.rows_q4_k;
    case GgmlType::kQ5_K: return k.rows_q5_k;
    case GgmlType::kQ6_K: return k.rows_q6_k;
    default: return nullptr;
  }
}

// dst must be aligned for the block type of f and have room for the whole row.
void quantize_row(const Kernels& k, ActFormat f, const float* x, void* dst, std::size_t n) {
  switch (f) {
    case ActFormat::kQ8: k.quantize_q8(x, static_cast<BlockQ8*>(dst), n); break;
    case ActFormat::kQ8K: k.quantize_q8k(x, static_cast<BlockQ8K*>(dst), n); break;
    case ActFormat::kF32: std::memcpy(dst, x, n * sizeof(float)); break;
  }
}

const Kernels& reference_kernels() { return kReference; }

const Kernels* avx2_kernels() {
  // The CPU is probed on the first call only, and later calls reuse the result, which may be null.
  static const Kernels* const k = cpu_has_avx2() ? avx2_kernel_table() : nullptr;
  return k;
}

const Kernels& kernels() {
  // The explicit return type makes the lambda yield the table itself and not a copy.
  static const Kernels& k = []() -> const Kernels& {
    // Read once, on the first call, so changing the variable later has no effect. Values other
    // than exactly "reference" leave the automatic choice in place.
    const char* force = std::getenv("QEL_KERNELS");
    if (force != nullptr && std::string_view(force) == "reference") return kReference;
    const Kernels* a = avx2_kernels();
    return a != nullptr ? *a : kReference;
  }();
  return k;
}

}  // namespace qel::inference::backend
