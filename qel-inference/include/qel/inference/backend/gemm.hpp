#pragma once
// Tiled matrix-matrix kernels for prefill: many activation rows against the
// same weight rows. A micro-tile multiplies several weight rows by a group of
// kGemmGroup activation rows block by block, so each weight block loaded
// serves every row of the group and each activation block every weight row of
// the tile. matmul() uses them for Q8_0, F16, Q4_K and Q6_K weights when a
// product has at least kGemmMinRows activation rows; one row (decoding) keeps
// the dot kernels.
//
// Q8_0 weights multiply Q8 activations (the same blocks and rounding as
// quantize_q8), repacked by the set's pack_q8 into groups of kGemmGroup rows:
// per block, the group's four scales (f32) then its four 32-byte quant rows,
// rows past n zero. Integer block products are exact, so a set differs from the
// reference only in the order of float additions. F16 weights multiply the F32
// rows as they are.
//
// Q4_K and Q6_K weights multiply the Q8K activation rows as they are (no
// packing). A micro-tile of 8 weight rows is staged once per chunk of
// super-blocks: the quants unpacked to unsigned bytes (Q4_K's nibbles, Q6_K's
// six bits without their −32) and transposed so that lane j of a vector holds
// four quants of row j, the scales of each group of 16 widened to 16 bits, the
// Q4_K mins (or Q6_K's 32·scale) paired per two groups for the activation
// rows' group sums (bsums), and the two f16 super-block scales as floats. Each
// activation row then costs per four quants one broadcast and one maddubs for
// all 8 rows; integer sums are exact, so a set differs from the reference
// only in the order of float additions.
//
// Sets: the portable reference; AVX2/FMA/F16C (maddubs on |w| and sign(a, w));
// AVX-VNNI (dpbusd on a + 128 as unsigned bytes, minus 128·Σw per block, which
// the accumulator starts from); AVX-512 with VNNI (the same at twice the
// width). Kernels are pure functions of their arguments.
#include <cstddef>

#include "qel/inference/backend/quant.hpp"

namespace qel::inference::backend {

struct Kernels;

inline constexpr std::size_t kGemmGroup = 4;
inline constexpr std::size_t kGemmMinRows = 4;

// Bytes of the packed form of n Q8 activation rows of cols elements (cols a
// multiple of 32).
std::size_t gemm_packed_q8_bytes(std::size_t n, std::size_t cols);

struct GemmKernels {
  const char* name;
  // n rows of BlockQ8 (row t at rows + t·row_bytes, cols elements each) into
  // out (gemm_packed_q8_bytes(n, cols) bytes).
  void (*pack_q8)(const std::byte* rows, std::size_t row_bytes, std::size_t n, std::size_t cols, std::byte* out);
  // y[t·ldy + r] = W row r · activation row t for r < nrows, t < n (with add,
  // y[t·ldy + r] += it); W row r is Q8_0 at w + r·w_row_bytes; the
  // activations are pack_q8's output.
  void (*q8_0)(std::size_t cols, const std::byte* w, std::size_t w_row_bytes, std::size_t nrows,
               const std::byte* packed, std::size_t n, float* y, std::size_t ldy, bool add);
  // The same for F16 weight rows and F32 activation rows x + t·ldx.
  void (*f16)(std::size_t cols, const std::byte* w, std::size_t w_row_bytes, std::size_t nrows, const float* x,
              std::size_t ldx, std::size_t n, float* y, std::size_t ldy, bool add);
  // The same for weight rows of a k-quant type (gemm_k_quant(type)) and n
  // Q8K activation rows (row t at acts + t·act_row_bytes).
  void (*k_quant)(GgmlType type, std::size_t cols, const std::byte* w, std::size_t w_row_bytes, std::size_t nrows,
                  const std::byte* acts, std::size_t act_row_bytes, std::size_t n, float* y, std::size_t ldy,
                  bool add);
};

// Whether the sets' k_quant kernel takes weights of type t (Q4_K, Q6_K).
bool gemm_k_quant(GgmlType t);

const GemmKernels& reference_gemm_kernels();
// Null when this CPU lacks AVX2, FMA or F16C.
const GemmKernels* avx2_gemm_kernels();
// Null when this CPU lacks AVX-VNNI (or AVX2, FMA, F16C).
const GemmKernels* vnni_gemm_kernels();
// Null when this CPU (or the operating system) lacks AVX-512 F/BW/VL/VNNI (or
// AVX2, FMA, F16C).
const GemmKernels* avx512_gemm_kernels();
// The AVX2 set with the AVX-512 F/BW/VL k-quant tiles (no VNNI needed); null
// when this CPU or the operating system lacks them (or AVX2, FMA, F16C).
const GemmKernels* avx512bw_gemm_kernels();
// The set matmul uses beside the row kernel set k: the reference when k is the
// reference set, else the fastest this CPU runs. QEL_GEMM in the environment
// names a set for comparisons: "avx2", "avx-vnni" or "avx512-bw".
const GemmKernels& gemm_kernels_for(const Kernels& k);

}  // namespace qel::inference::backend
