// Speed of the matrix-vector products of decoding, one thread, in thread CPU
// time (steady on a shared, loaded machine, unlike wall time).
//
//   matvec_bench [--reps R]
//
// For each quantized weight type of the Qwen3 files (Q8_0, Q4_K, Q5_K, Q6_K)
// and each shape of a Qwen3-0.6B decode step (rows × cols: 3072 × 1024 for
// gate/up, 1024 × 3072 for down, 2048 × 1024 for q), multiplies a matrix of
// random weights by one activation row with the reference and the chosen
// (AVX2) kernels and prints nanoseconds per row and weight gigabytes per
// second, best of R repetitions. The matrices fit in the L2/L3 caches at
// these sizes only partly, as in a real step.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel/inference/backend/compute_pool.hpp"
#include "qel/inference/backend/kernels.hpp"
#include "qel/inference/backend/matmul.hpp"
#include "qel/inference/backend/quant.hpp"
#include "random_weights.hpp"

using namespace qel::inference::backend;
using qel::bench::random_weights;
using qel::bench::thread_cpu_seconds;

int main(int argc, char** argv) {
  int reps = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--reps") reps = std::atoi(argv[i + 1]);
  }
  struct Shape {
    std::size_t rows, cols;
  };
  const Shape shapes[] = {{3072, 1024}, {1024, 3072}, {2048, 1024}, {128, 1024}};
  std::vector<const Kernels*> sets = {&reference_kernels()};
  if (&kernels() != &reference_kernels()) sets.push_back(&kernels());
  ComputePool pool(1);
  std::mt19937 rng(3);
  std::printf("%-6s %-12s %-10s %10s %9s\n", "type", "shape", "kernels", "ns/row", "GB/s");
  for (GgmlType t : {GgmlType::kQ8_0, GgmlType::kQ4_K, GgmlType::kQ5_K, GgmlType::kQ6_K}) {
    for (const Shape& s : shapes) {
      const auto w = random_weights(t, s.rows * s.cols, rng);
      const QMatrix m = QMatrix::view(t, w, s.rows, s.cols).value();
      std::vector<float> x(s.cols), y(s.rows);
      std::normal_distribution<float> g;
      for (auto& v : x) v = g(rng);
      for (const Kernels* k : sets) {
        double best = 1e30;
        for (int r = 0; r < reps; ++r) {
          const double t0 = thread_cpu_seconds();
          matvec(pool, m, x.data(), y.data(), *k);
          best = std::min(best, thread_cpu_seconds() - t0);
        }
        const std::string shape = std::to_string(s.rows) + "x" + std::to_string(s.cols);
        const std::string type(type_traits(static_cast<std::uint32_t>(t))->name);
        std::printf("%-6s %-12s %-10s %10.1f %9.2f\n", type.c_str(), shape.c_str(), k->name, best * 1e9 / static_cast<double>(s.rows),
                    static_cast<double>(w.size()) / best * 1e-9);
      }
    }
  }
  // The dot kernels alone on one row that stays in L1 (16 super-blocks or
  // 128 Q8_0 blocks): the arithmetic cost per 256 weights, without memory.
  std::printf("\n%-6s %-10s %14s\n", "type", "kernels", "ns/256 weights");
  for (GgmlType t : {GgmlType::kQ8_0, GgmlType::kQ4_K, GgmlType::kQ5_K, GgmlType::kQ6_K}) {
    const std::size_t n = 4096;
    const auto w = random_weights(t, n, rng);
    std::vector<float> x(n);
    std::normal_distribution<float> g;
    for (auto& v : x) v = g(rng);
    for (const Kernels* k : sets) {
      const ActFormat f = activation_format(t);
      std::vector<std::byte> act(act_row_bytes(f, n));
      quantize_row(*k, f, x.data(), act.data(), n);
      const DotFn dot = dot_kernel(*k, t);
      const int calls = k == &reference_kernels() ? 200 : 5000;
      double best = 1e30;
      float sink = 0.0f;
      for (int r = 0; r < reps; ++r) {
        const double t0 = thread_cpu_seconds();
        for (int c = 0; c < calls; ++c) sink += dot(n, w.data(), act.data());
        best = std::min(best, thread_cpu_seconds() - t0);
      }
      const std::string type(type_traits(static_cast<std::uint32_t>(t))->name);
      std::printf("%-6s %-10s %14.2f%s\n", type.c_str(), k->name,
                  best * 1e9 / calls / (static_cast<double>(n) / 256), sink == 12345.0f ? " " : "");
    }
  }
  return 0;
}
