// Speed of the matrix-matrix products of prefill, one thread, in thread CPU
// time (steady on a shared, loaded machine, unlike wall time).
//
//   gemm_bench [--reps R] [--n N]
//
// For the k-quant weight types of the Qwen3 Q4_K files (Q4_K, Q6_K) and each
// shape of a Qwen3-0.6B block (rows × cols: 3072 × 1024 for gate/up, 1024 ×
// 3072 for down, 2048 × 1024 for q), multiplies random weights by N Q8K
// activation rows (a prompt of N tokens, 128 unless told) with every SIMD set
// of matrix-matrix kernels this CPU has, and prints the best of R repetitions
// as milliseconds and as multiply-adds per nanosecond.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel/inference/backend/gemm.hpp"
#include "qel/inference/backend/kernels.hpp"
#include "qel/inference/backend/quant.hpp"
#include "random_weights.hpp"

using namespace qel::inference::backend;
using qel::bench::random_weights;
using qel::bench::thread_cpu_seconds;

int main(int argc, char** argv) {
  int reps = 5;
  std::size_t n = 128;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--reps") reps = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--n") n = std::strtoull(argv[i + 1], nullptr, 10);
  }
  struct Shape {
    std::size_t rows, cols;
  };
  const Shape shapes[] = {{3072, 1024}, {1024, 3072}, {2048, 1024}};
  std::vector<const GemmKernels*> sets;
  for (const GemmKernels* g : {avx512_gemm_kernels(), avx512bw_gemm_kernels(), vnni_gemm_kernels(), avx2_gemm_kernels()}) {
    if (g != nullptr) sets.push_back(g);
  }
  std::mt19937 rng(3);
  std::printf("prompt rows %zu, best of %d, one thread\n", n, reps);
  std::printf("%-6s %-12s %-12s %10s %12s\n", "type", "shape", "gemm", "ms", "MAC/ns");
  for (GgmlType t : {GgmlType::kQ4_K, GgmlType::kQ6_K}) {
    for (const Shape& s : shapes) {
      const auto w = random_weights(t, s.rows * s.cols, rng);
      const std::size_t wrb = w.size() / s.rows;
      std::vector<float> x(n * s.cols), y(n * s.rows);
      std::normal_distribution<float> g;
      for (auto& v : x) v = g(rng);
      const std::size_t arb = act_row_bytes(ActFormat::kQ8K, s.cols);
      std::vector<std::byte> acts(n * arb);
      for (std::size_t r = 0; r < n; ++r) {
        quantize_row(kernels(), ActFormat::kQ8K, x.data() + r * s.cols, acts.data() + r * arb, s.cols);
      }
      for (const GemmKernels* k : sets) {
        double best = 1e30;
        for (int r = 0; r < reps; ++r) {
          const double t0 = thread_cpu_seconds();
          k->k_quant(t, s.cols, w.data(), wrb, s.rows, acts.data(), arb, n, y.data(), s.rows, false);
          best = std::min(best, thread_cpu_seconds() - t0);
        }
        const std::string shape = std::to_string(s.rows) + "x" + std::to_string(s.cols);
        const std::string type(type_traits(static_cast<std::uint32_t>(t))->name);
        std::printf("%-6s %-12s %-12s %10.2f %12.1f\n", type.c_str(), shape.c_str(), k->name, best * 1e3,
                    static_cast<double>(s.rows * s.cols * n) / best * 1e-9);
      }
    }
  }
  return 0;
}
