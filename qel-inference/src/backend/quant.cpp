// Portable reference dequantization of the GGUF block formats. These are the
// routines the optimised kernels are checked against; keep them plain.
#include "qel/inference/backend/quant.hpp"

#include <bit>
#include <cstring>
#include <fmt/format.h>

namespace qel::inference::backend {
namespace {

constexpr std::uint64_t kQK = 256;  // elements of one K-quant super-block

std::uint16_t load_u16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
std::uint8_t u8(const std::byte* p, std::size_t i) { return std::to_integer<std::uint8_t>(p[i]); }
float half(const std::byte* p) { return f16_to_f32(load_u16(p)); }

// F32: 4 bytes per element, little-endian IEEE single.
void dequant_f32(const std::byte* src, float* dst, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | u8(src + 4 * i, static_cast<std::size_t>(b));
    dst[i] = std::bit_cast<float>(bits);
  }
}

// Q4_0, 32 elements in 18 bytes:
//   f16 d; u8 qs[16]
//   x[j]      = ((qs[j] & 0xF) - 8) * d      j = 0..15
//   x[j + 16] = ((qs[j] >> 4)  - 8) * d
void dequant_q4_0(const std::byte* b, float* y) {
  const float d = half(b);
  const std::byte* qs = b + 2;
  for (std::size_t j = 0; j < 16; ++j) {
    y[j] = static_cast<float>((u8(qs, j) & 0xF) - 8) * d;
    y[j + 16] = static_cast<float>((u8(qs, j) >> 4) - 8) * d;
  }
}

// Q8_0, 32 elements in 34 bytes:
//   f16 d; i8 qs[32]
//   x[j] = qs[j] * d
void dequant_q8_0(const std::byte* b, float* y) {
  const float d = half(b);
  for (std::size_t j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<std::int8_t>(u8(b + 2, j))) * d;
}

// The 6-bit scale and min of sub-block j (0..7) of a Q4_K/Q5_K super-block,
// packed in 12 bytes: bytes 0..3 hold the low 6 bits of scales 0..3 (top 2 bits
// are the high bits of scales 4..7), bytes 4..7 the same for mins 0..3 / 4..7,
// bytes 8..11 the low 4 bits of scale (low nibble) and min (high nibble) 4..7.
void scale_min_k4(std::size_t j, const std::byte* q, std::uint8_t& sc, std::uint8_t& m) {
  if (j < 4) {
    sc = u8(q, j) & 63;
    m = u8(q, j + 4) & 63;
  } else {
    sc = static_cast<std::uint8_t>((u8(q, j + 4) & 0xF) | ((u8(q, j - 4) >> 6) << 4));
    m = static_cast<std::uint8_t>((u8(q, j + 4) >> 4) | ((u8(q, j) >> 6) << 4));
  }
}

// Q4_K, 256 elements in 144 bytes (8 sub-blocks of 32):
//   f16 d; f16 dmin; u8 scales[12] (see scale_min_k4); u8 qs[128]
//   For each 64 elements (chunk c = 0..3, qs bytes 32c..32c+31):
//     x[64c + l]      = d*sc[2c]   * (qs[l] & 0xF) - dmin*m[2c]
//     x[64c + 32 + l] = d*sc[2c+1] * (qs[l] >> 4)  - dmin*m[2c+1]
void dequant_q4_k(const std::byte* b, float* y) {
  const float d = half(b);
  const float dmin = half(b + 2);
  const std::byte* scales = b + 4;
  const std::byte* q = b + 16;
  for (std::size_t c = 0; c < 4; ++c, q += 32, y += 64) {
    std::uint8_t sc = 0, m = 0;
    scale_min_k4(2 * c, scales, sc, m);
    const float d1 = d * sc, m1 = dmin * m;
    scale_min_k4(2 * c + 1, scales, sc, m);
    const float d2 = d * sc, m2 = dmin * m;
    for (std::size_t l = 0; l < 32; ++l) y[l] = d1 * static_cast<float>(u8(q, l) & 0xF) - m1;
    for (std::size_t l = 0; l < 32; ++l) y[32 + l] = d2 * static_cast<float>(u8(q, l) >> 4) - m2;
  }
}

// Q5_K, 256 elements in 176 bytes:
//   f16 d; f16 dmin; u8 scales[12]; u8 qh[32]; u8 qs[128]
//   As Q4_K, with a fifth bit per element: for chunk c, the low nibbles take
//   bit 2c of qh[l] and the high nibbles bit 2c+1, each adding 16.
void dequant_q5_k(const std::byte* b, float* y) {
  const float d = half(b);
  const float dmin = half(b + 2);
  const std::byte* scales = b + 4;
  const std::byte* qh = b + 16;
  const std::byte* ql = b + 48;
  for (std::size_t c = 0; c < 4; ++c, ql += 32, y += 64) {
    std::uint8_t sc = 0, m = 0;
    scale_min_k4(2 * c, scales, sc, m);
    const float d1 = d * sc, m1 = dmin * m;
    scale_min_k4(2 * c + 1, scales, sc, m);
    const float d2 = d * sc, m2 = dmin * m;
    const unsigned u1 = 1u << (2 * c), u2 = 2u << (2 * c);
    for (std::size_t l = 0; l < 32; ++l) {
      y[l] = d1 * static_cast<float>((u8(ql, l) & 0xF) + ((u8(qh, l) & u1) ? 16 : 0)) - m1;
    }
    for (std::size_t l = 0; l < 32; ++l) {
      y[32 + l] = d2 * static_cast<float>((u8(ql, l) >> 4) + ((u8(qh, l) & u2) ? 16 : 0)) - m2;
    }
  }
}

// Q6_K, 256 elements in 210 bytes (16 sub-blocks of 16):
//   u8 ql[128] (low 4 bits); u8 qh[64] (high 2 bits); i8 scales[16]; f16 d
//   For each half h = 0..1 (128 elements; ql += 64h, qh += 32h, scales += 8h),
//   l = 0..31, s = l / 16:
//     q1 = (ql[l]      & 0xF) | ((qh[l] >> 0) & 3) << 4   -> x[l]      = d*scales[s]   * (q1 - 32)
//     q2 = (ql[l + 32] & 0xF) | ((qh[l] >> 2) & 3) << 4   -> x[l + 32] = d*scales[s+2] * (q2 - 32)
//     q3 = (ql[l]      >> 4)  | ((qh[l] >> 4) & 3) << 4   -> x[l + 64] = d*scales[s+4] * (q3 - 32)
//     q4 = (ql[l + 32] >> 4)  | ((qh[l] >> 6) & 3) << 4   -> x[l + 96] = d*scales[s+6] * (q4 - 32)
void dequant_q6_k(const std::byte* b, float* y) {
  const std::byte* ql = b;
  const std::byte* qh = b + 128;
  const std::byte* sc = b + 192;
  const float d = half(b + 208);
  for (int h = 0; h < 2; ++h, ql += 64, qh += 32, sc += 8, y += 128) {
    for (std::size_t l = 0; l < 32; ++l) {
      const std::size_t s = l / 16;
      const unsigned hb = u8(qh, l);
      const int q1 = static_cast<int>((u8(ql, l) & 0xF) | (((hb >> 0) & 3) << 4)) - 32;
      const int q2 = static_cast<int>((u8(ql, l + 32) & 0xF) | (((hb >> 2) & 3) << 4)) - 32;
      const int q3 = static_cast<int>((u8(ql, l) >> 4) | (((hb >> 4) & 3) << 4)) - 32;
      const int q4 = static_cast<int>((u8(ql, l + 32) >> 4) | (((hb >> 6) & 3) << 4)) - 32;
      auto scale = [&](std::size_t i) { return d * static_cast<float>(static_cast<std::int8_t>(u8(sc, i))); };
      y[l] = scale(s) * static_cast<float>(q1);
      y[l + 32] = scale(s + 2) * static_cast<float>(q2);
      y[l + 64] = scale(s + 4) * static_cast<float>(q3);
      y[l + 96] = scale(s + 6) * static_cast<float>(q4);
    }
  }
}

}  // namespace

std::optional<TypeTraits> type_traits(std::uint32_t type) {
  switch (static_cast<GgmlType>(type)) {
    case GgmlType::kF32: return TypeTraits{"F32", 1, 4, true};
    case GgmlType::kF16: return TypeTraits{"F16", 1, 2, true};
    case GgmlType::kBF16: return TypeTraits{"BF16", 1, 2, true};
    case GgmlType::kQ4_0: return TypeTraits{"Q4_0", 32, 18, true};
    case GgmlType::kQ4_1: return TypeTraits{"Q4_1", 32, 20, false};
    case GgmlType::kQ5_0: return TypeTraits{"Q5_0", 32, 22, false};
    case GgmlType::kQ5_1: return TypeTraits{"Q5_1", 32, 24, false};
    case GgmlType::kQ8_0: return TypeTraits{"Q8_0", 32, 34, true};
    case GgmlType::kQ8_1: return TypeTraits{"Q8_1", 32, 36, false};
    case GgmlType::kQ2_K: return TypeTraits{"Q2_K", kQK, 84, false};
    case GgmlType::kQ3_K: return TypeTraits{"Q3_K", kQK, 110, false};
    case GgmlType::kQ4_K: return TypeTraits{"Q4_K", kQK, 144, true};
    case GgmlType::kQ5_K: return TypeTraits{"Q5_K", kQK, 176, true};
    case GgmlType::kQ6_K: return TypeTraits{"Q6_K", kQK, 210, true};
    case GgmlType::kQ8_K: return TypeTraits{"Q8_K", kQK, 292, false};
  }
  return std::nullopt;
}

float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  std::uint32_t bits = 0;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);  // infinity or NaN (payload kept)
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;  // signed zero
  } else {
    // Subnormal half: normalise into a float exponent.
    std::uint32_t e = 113;
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mant & 0x3FF) << 13);
  }
  return std::bit_cast<float>(bits);
}

float bf16_to_f32(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

std::expected<void, std::string> dequantize(GgmlType type, std::span<const std::byte> src, std::span<float> dst) {
  const auto traits = type_traits(static_cast<std::uint32_t>(type));
  if (!traits || !traits->dequantizable) {
    return std::unexpected(fmt::format("type {} cannot be dequantized", traits ? traits->name : "unknown"));
  }
  const std::uint64_t n = dst.size();
  if (n % traits->block_elems != 0) {
    return std::unexpected(fmt::format("{} elements is not a multiple of the {} block size {}", n, traits->name,
                                       traits->block_elems));
  }
  const std::uint64_t blocks = n / traits->block_elems;
  // blocks * block_bytes <= n * 4, which fits because dst exists in memory.
  const std::uint64_t need = blocks * traits->block_bytes;
  if (src.size() != need) {
    return std::unexpected(fmt::format("{} bytes given, {} needs {}", src.size(), traits->name, need));
  }
  const std::byte* s = src.data();
  float* y = dst.data();
  switch (type) {
    case GgmlType::kF32: dequant_f32(s, y, n); break;
    case GgmlType::kF16:
      for (std::uint64_t i = 0; i < n; ++i) y[i] = f16_to_f32(load_u16(s + 2 * i));
      break;
    case GgmlType::kBF16:
      for (std::uint64_t i = 0; i < n; ++i) y[i] = bf16_to_f32(load_u16(s + 2 * i));
      break;
    case GgmlType::kQ4_0:
      for (std::uint64_t i = 0; i < blocks; ++i) dequant_q4_0(s + i * 18, y + i * 32);
      break;
    case GgmlType::kQ8_0:
      for (std::uint64_t i = 0; i < blocks; ++i) dequant_q8_0(s + i * 34, y + i * 32);
      break;
    case GgmlType::kQ4_K:
      for (std::uint64_t i = 0; i < blocks; ++i) dequant_q4_k(s + i * 144, y + i * kQK);
      break;
    case GgmlType::kQ5_K:
      for (std::uint64_t i = 0; i < blocks; ++i) dequant_q5_k(s + i * 176, y + i * kQK);
      break;
    case GgmlType::kQ6_K:
      for (std::uint64_t i = 0; i < blocks; ++i) dequant_q6_k(s + i * 210, y + i * kQK);
      break;
    default: break;  // excluded by dequantizable above
  }
  return {};
}

}  // namespace qel::inference::backend
