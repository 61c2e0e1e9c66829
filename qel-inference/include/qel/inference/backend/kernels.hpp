#pragma once
// Row kernels of the CPU network: dot products of quantized weight rows against
// quantized activations, and the element-wise steps (RMS norm, rotary rotation,
// SiLU gating, softmax) of a transformer block.
//
// Every kernel exists twice: a portable reference (reference_kernels(), plain
// C++) and an AVX2/FMA/F16C version (avx2_kernels(), null on a CPU without
// those extensions). kernels() is the set chosen once at run time from cpuid;
// the harness in kernel_harness_test.cpp checks each optimised kernel against
// its reference. Kernels are pure functions of their arguments: they hold no
// state, take no lock and may run on any thread at once on disjoint outputs.
//
// Activation formats. Weights keep their file type; the activation row they are
// multiplied with is first quantized to the format their integer dot product
// wants (activation_format()):
//   Q8 blocks of 32  (for Q8_0, Q4_0):        f32 d; i8 qs[32]       x ≈ d·qs
//   Q8K blocks of 256 (for Q4_K, Q5_K, Q6_K): f32 d; i8 qs[256]; i16 bsums[16]
//                                              bsums[i] = sum of qs[16i..16i+15]
//   F32 rows          (for F32, F16, BF16):    the floats as they are
// Quantizing takes d = max|x| / 127 and qs = round-half-even(x / d) (0 when d is 0);
// a block holding a NaN gets d = NaN and qs 0, so every product with it is NaN.
#include <cstddef>
#include <cstdint>

#include "qel/inference/backend/quant.hpp"

namespace qel::inference::backend {

struct BlockQ8 {
  float d;
  std::int8_t qs[32];
};
static_assert(sizeof(BlockQ8) == 36);

struct BlockQ8K {
  float d;
  std::int8_t qs[256];
  std::int16_t bsums[16];
};
static_assert(sizeof(BlockQ8K) == 292);

enum class ActFormat : std::uint8_t { kF32, kQ8, kQ8K };

// The activation format the dot product of weight type t uses, or nullopt-like
// kF32 for the plain types. Only types with a dot kernel are accepted by
// has_dot_kernel().
ActFormat activation_format(GgmlType t);
bool has_dot_kernel(GgmlType t);
// Elements per activation block of a format (1 for F32) and bytes per block.
std::size_t act_block_elems(ActFormat f);
std::size_t act_block_bytes(ActFormat f);
// Bytes of one activation row of n elements (n a multiple of the block size).
inline std::size_t act_row_bytes(ActFormat f, std::size_t n) { return n / act_block_elems(f) * act_block_bytes(f); }

// Dot product of one weight row (n elements of the kernel's weight type,
// n a multiple of its block size) with one activation row in the matching format.
using DotFn = float (*)(std::size_t n, const std::byte* w, const void* act);
// The same weight row against nt ≤ kMaxDotRows activation rows at once
// (prefill): out[t] = dot(n, w, acts[t]). Unpacks each weight block once.
using DotRowsFn = void (*)(std::size_t n, const std::byte* w, const void* const* acts, std::size_t nt, float* out);
inline constexpr std::size_t kMaxDotRows = 4;

struct Kernels {
  const char* name;
  // x (n floats, n a multiple of 32 / 256) to activation blocks.
  void (*quantize_q8)(const float* x, BlockQ8* y, std::size_t n);
  void (*quantize_q8k)(const float* x, BlockQ8K* y, std::size_t n);
  DotFn dot_f32;   // weights F32, activations F32
  DotFn dot_f16;   // weights F16
  DotFn dot_bf16;  // weights BF16
  DotFn dot_q8_0;  // activations Q8
  DotFn dot_q4_0;  // activations Q8
  DotFn dot_q4_k;  // activations Q8K
  DotFn dot_q5_k;  // activations Q8K
  DotFn dot_q6_k;  // activations Q8K
  DotRowsFn rows_q8_0, rows_q4_0, rows_q4_k, rows_q5_k, rows_q6_k;
  // y = x / sqrt(mean(x²) + eps) · w over n elements (y may equal x).
  void (*rms_norm)(const float* x, const float* w, float* y, std::size_t n, float eps);
  // Rotary rotation in half-split form of one head vector of 2·half elements:
  // (a, b) = (x[j], x[j + half]) becomes (a·cos[j] − b·sin[j], a·sin[j] + b·cos[j]).
  void (*rope)(float* x, const float* cos, const float* sin, std::size_t half);
  // g[i] = SiLU(g[i]) · u[i], SiLU(v) = v / (1 + e^−v).
  void (*silu_mul)(float* g, const float* u, std::size_t n);
  // x = softmax(x) over n elements (n ≥ 1; −∞ entries become 0).
  void (*softmax)(float* x, std::size_t n);
  // Plain float vectors: dot product, and y += a·x.
  float (*vec_dot)(const float* x, const float* y, std::size_t n);
  void (*axpy)(float a, const float* x, float* y, std::size_t n);
  // y = a·y.
  void (*scale)(float a, float* y, std::size_t n);
};

const Kernels& reference_kernels();
// Null when this CPU lacks AVX2, FMA or F16C.
const Kernels* avx2_kernels();
// The set used by the network: AVX2 when the CPU has it, else the reference.
// QEL_KERNELS=reference in the environment forces the reference (for comparisons).
const Kernels& kernels();

// The dot kernel of weight type t in set k, or null when t has none.
DotFn dot_kernel(const Kernels& k, GgmlType t);
// The several-rows kernel of weight type t in set k, or null (then use dot_kernel per row).
DotRowsFn dot_rows_kernel(const Kernels& k, GgmlType t);

// Quantizes one activation row of n floats into format f at dst
// (act_row_bytes(f, n) bytes; for kF32 the floats are copied).
void quantize_row(const Kernels& k, ActFormat f, const float* x, void* dst, std::size_t n);

}  // namespace qel::inference::backend
