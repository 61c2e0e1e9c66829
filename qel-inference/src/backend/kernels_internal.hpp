#pragma once
// Shared between the reference kernels and the AVX2 translation unit. The AVX2
// unit turns the extensions on with a target pragma placed after all its
// includes, so inline functions from headers are compiled for the generic
// target and the linker never picks an AVX2 copy for code that runs anywhere.
#include <cstdint>

#include "qel/inference/backend/kernels.hpp"

namespace qel::inference::backend {

// The eight 6-bit scales and mins of a Q4_K/Q5_K super-block from its 12 packed
// bytes (layout in quant.cpp).
void unpack_scale_min_k4(const std::uint8_t* packed, std::uint8_t* sc, std::uint8_t* m);

// The AVX2 kernel set; call only after checking the CPU (avx2_kernels() does).
const Kernels* avx2_kernel_table();

}  // namespace qel::inference::backend
