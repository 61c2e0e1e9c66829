#pragma once
// Shared between the reference matrix-matrix kernels and the SIMD units (which
// compile their own functions for AVX2 and AVX-VNNI).
#include <cstddef>

#include "qel/inference/backend/gemm.hpp"

namespace qel::inference::backend {

// One block of a packed group: the group's kGemmGroup f32 scales, then its
// kGemmGroup rows of 32 quants.
inline constexpr std::size_t kGemmGroupBlockBytes = 4 * kGemmGroup + 32 * kGemmGroup;

// The packing of GemmKernels::pack_q8; offset_128 stores each quant q as the
// unsigned byte q + 128 (the form dpbusd multiplies).
void pack_q8_groups(const std::byte* rows, std::size_t row_bytes, std::size_t n, std::size_t cols, std::byte* out,
                    bool offset_128);
void pack_q8_signed(const std::byte* rows, std::size_t row_bytes, std::size_t n, std::size_t cols, std::byte* out);
void pack_q8_unsigned(const std::byte* rows, std::size_t row_bytes, std::size_t n, std::size_t cols,
                      std::byte* out);

// The AVX2 k-quant tile kernel (GemmKernels::k_quant), shared by every SIMD set.
void k_quant_avx2(GgmlType type, std::size_t cols, const std::byte* w, std::size_t w_row_bytes, std::size_t nrows,
                  const std::byte* acts, std::size_t act_row_bytes, std::size_t n, float* y, std::size_t ldy,
                  bool add);

// The same 16 rows at a time, for CPUs with AVX-512 F/BW/VL.
void k_quant_avx512(GgmlType type, std::size_t cols, const std::byte* w, std::size_t w_row_bytes, std::size_t nrows,
                    const std::byte* acts, std::size_t act_row_bytes, std::size_t n, float* y, std::size_t ldy,
                    bool add);

// The SIMD sets; call only after checking the CPU (avx2_gemm_kernels() and
// vnni_gemm_kernels() do).
const GemmKernels* avx2_gemm_table();
const GemmKernels* vnni_gemm_table();
const GemmKernels* avx512_gemm_table();
const GemmKernels* avx512bw_gemm_table();

}  // namespace qel::inference::backend
