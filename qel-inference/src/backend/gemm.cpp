// Reference matrix-matrix kernels and the run-time choice of set. The
// reference computes each entry as the reference dot kernel does (blocks in
// order, integer block sums scaled by both scales), so the tiled sets are
// checked against the same arithmetic.
#include "qel/inference/backend/gemm.hpp"

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "backend/gemm_internal.hpp"
#include "qel/inference/backend/kernels.hpp"
#include "qel/inference/backend/quant.hpp"

namespace qel::inference::backend {
namespace {

float half_at(const std::byte* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return f16_to_f32(h);
}

void ref_q8_0(std::size_t cols, const std::byte* w, std::size_t w_row_bytes, std::size_t nrows,
              const std::byte* packed, std::size_t n, float* y, std::size_t ldy, bool add) {
  const std::size_t nb = cols / 32;
  for (std::size_t r = 0; r < nrows; ++r) {
    const std::byte* wr = w + r * w_row_bytes;
    for (std::size_t t = 0; t < n; ++t) {
      const std::byte* g = packed + (t / kGemmGroup) * nb * kGemmGroupBlockBytes;
      const std::size_t lane = t % kGemmGroup;
      float s = 0.0f;
      for (std::size_t b = 0; b < nb; ++b) {
        const std::byte* gb = g + b * kGemmGroupBlockBytes;
        float da;
        std::memcpy(&da, gb + 4 * lane, 4);
        const std::byte* qa = gb + 16 + 32 * lane;
        const std::byte* qw = wr + b * 34 + 2;
        int sum = 0;
        for (std::size_t j = 0; j < 32; ++j) {
          sum += static_cast<std::int8_t>(std::to_integer<std::uint8_t>(qw[j])) *
                 static_cast<std::int8_t>(std::to_integer<std::uint8_t>(qa[j]));
        }
        s += half_at(wr + b * 34) * da * static_cast<float>(sum);
      }
      y[t * ldy + r] = add ? y[t * ldy + r] + s : s;
    }
  }
}

void ref_f16(std::size_t cols, const std::byte* w, std::size_t w_row_bytes, std::size_t nrows, const float* x,
             std::size_t ldx, std::size_t n, float* y, std::size_t ldy, bool add) {
  for (std::size_t r = 0; r < nrows; ++r) {
    const std::byte* wr = w + r * w_row_bytes;
    for (std::size_t t = 0; t < n; ++t) {
      const float* a = x + t * ldx;
      float s = 0.0f;
      for (std::size_t i = 0; i < cols; ++i) s += half_at(wr + 2 * i) * a[i];
      y[t * ldy + r] = add ? y[t * ldy + r] + s : s;
    }
  }
}

// Each entry as the reference dot kernel of the type computes it.
void ref_k_quant(GgmlType type, std::size_t cols, const std::byte* w, std::size_t w_row_bytes, std::size_t nrows,
                 const std::byte* acts, std::size_t act_row_bytes, std::size_t n, float* y, std::size_t ldy,
                 bool add) {
  const DotFn dot = dot_kernel(reference_kernels(), type);
  for (std::size_t r = 0; r < nrows; ++r) {
    for (std::size_t t = 0; t < n; ++t) {
      const float s = dot(cols, w + r * w_row_bytes, acts + t * act_row_bytes);
      y[t * ldy + r] = add ? y[t * ldy + r] + s : s;
    }
  }
}

constexpr GemmKernels kReference{"reference", pack_q8_signed, ref_q8_0, ref_f16, ref_k_quant};

// AVX-VNNI: cpuid leaf 7 subleaf 1, EAX bit 4 (the AVX state itself is
// checked with AVX2 by avx2_kernels()).
bool cpu_has_avx_vnni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 1, &a, &b, &c, &d) == 0) return false;
  return (a & (1u << 4)) != 0;
}

// AVX-512 F, BW, VL and VNNI (cpuid leaf 7: EBX bits 16, 30, 31, ECX bit 11),
// with the operating system saving the vector state (XCR0: SSE, AVX, opmask
// and both halves of the 512-bit registers).
bool cpu_has_avx512_vnni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0) return false;  // OSXSAVE
  unsigned xlo = 0, xhi = 0;
  __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
  if ((xlo & 0xE6u) != 0xE6u) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1u << 16)) != 0 && (b & (1u << 30)) != 0 && (b & (1u << 31)) != 0 && (c & (1u << 11)) != 0;
}

// AVX-512 F, BW and VL (cpuid leaf 7 EBX bits 16, 30, 31) with the operating
// system saving the vector state.
bool cpu_has_avx512bw() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0) return false;  // OSXSAVE
  unsigned xlo = 0, xhi = 0;
  __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
  if ((xlo & 0xE6u) != 0xE6u) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1u << 16)) != 0 && (b & (1u << 30)) != 0 && (b & (1u << 31)) != 0;
}

}  // namespace

void pack_q8_groups(const std::byte* rows, std::size_t row_bytes, std::size_t n, std::size_t cols, std::byte* out,
                    bool offset_128) {
  const std::size_t nb = cols / 32;
  const std::size_t groups = (n + kGemmGroup - 1) / kGemmGroup;
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t b = 0; b < nb; ++b) {
      std::byte* o = out + (g * nb + b) * kGemmGroupBlockBytes;
      for (std::size_t lane = 0; lane < kGemmGroup; ++lane) {
        const std::size_t t = g * kGemmGroup + lane;
        std::byte* qs = o + 16 + 32 * lane;
        if (t < n) {
          const BlockQ8* blk = reinterpret_cast<const BlockQ8*>(rows + t * row_bytes) + b;
          std::memcpy(o + 4 * lane, &blk->d, 4);
          std::memcpy(qs, blk->qs, 32);
        } else {
          std::memset(o + 4 * lane, 0, 4);
          std::memset(qs, 0, 32);
        }
        if (offset_128) {
          for (std::size_t j = 0; j < 32; ++j) qs[j] ^= std::byte{0x80};
        }
      }
    }
  }
}

void pack_q8_signed(const std::byte* rows, std::size_t row_bytes, std::size_t n, std::size_t cols, std::byte* out) {
  pack_q8_groups(rows, row_bytes, n, cols, out, false);
}

void pack_q8_unsigned(const std::byte* rows, std::size_t row_bytes, std::size_t n, std::size_t cols, std::byte* out) {
  pack_q8_groups(rows, row_bytes, n, cols, out, true);
}

std::size_t gemm_packed_q8_bytes(std::size_t n, std::size_t cols) {
  return (n + kGemmGroup - 1) / kGemmGroup * (cols / 32) * kGemmGroupBlockBytes;
}

bool gemm_k_quant(GgmlType t) { return t == GgmlType::kQ4_K || t == GgmlType::kQ6_K; }

const GemmKernels& reference_gemm_kernels() { return kReference; }

const GemmKernels* avx2_gemm_kernels() {
  static const GemmKernels* const k = avx2_kernels() != nullptr ? avx2_gemm_table() : nullptr;
  return k;
}

const GemmKernels* vnni_gemm_kernels() {
  static const GemmKernels* const k =
      avx2_kernels() != nullptr && cpu_has_avx_vnni() ? vnni_gemm_table() : nullptr;
  return k;
}

const GemmKernels* avx512_gemm_kernels() {
  static const GemmKernels* const k =
      avx2_kernels() != nullptr && cpu_has_avx512_vnni() ? avx512_gemm_table() : nullptr;
  return k;
}

const GemmKernels* avx512bw_gemm_kernels() {
  static const GemmKernels* const k =
      avx2_kernels() != nullptr && cpu_has_avx512bw() ? avx512bw_gemm_table() : nullptr;
  return k;
}

const GemmKernels& gemm_kernels_for(const Kernels& k) {
  if (avx2_kernels() == nullptr || &k != avx2_kernels()) return kReference;
  static const GemmKernels& best = []() -> const GemmKernels& {
    const char* env = std::getenv("QEL_GEMM");
    const std::string_view force = env != nullptr ? env : "";
    // The fastest first; a named set stops the search there.
    for (const GemmKernels* g :
         {avx512_gemm_kernels(), avx512bw_gemm_kernels(), vnni_gemm_kernels(), avx2_gemm_kernels()}) {
      if (g != nullptr && (force.empty() || force == g->name)) return *g;
    }
    const GemmKernels* a = avx2_gemm_kernels();
    return a != nullptr ? *a : kReference;
  }();
  return best;
}

}  // namespace qel::inference::backend
