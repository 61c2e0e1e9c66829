// What the kernel benches share: a thread's CPU clock, and random quantized
// weights whose scale fields are small and positive, so sums stay finite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "qel/inference/backend/quant.hpp"

namespace qel::bench {

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Random weight bytes with small positive F16 scale fields (0x1400 ≈ 0.001).
inline std::vector<std::byte> random_weights(qel::inference::backend::GgmlType t, std::size_t n, std::mt19937& rng) {
  using qel::inference::backend::GgmlType;
  const auto tr = *qel::inference::backend::type_traits(static_cast<std::uint32_t>(t));
  std::vector<std::byte> w(n / tr.block_elems * tr.block_bytes);
  for (auto& b : w) b = static_cast<std::byte>(rng() & 0xFF);
  const std::uint16_t h = 0x1400;
  for (std::size_t b = 0; b < n / tr.block_elems; ++b) {
    std::byte* p = w.data() + b * tr.block_bytes;
    switch (t) {
      case GgmlType::kQ8_0: std::memcpy(p, &h, 2); break;
      case GgmlType::kQ4_K:
      case GgmlType::kQ5_K:
        std::memcpy(p, &h, 2);
        std::memcpy(p + 2, &h, 2);
        break;
      case GgmlType::kQ6_K: std::memcpy(p + 208, &h, 2); break;
      default: break;
    }
  }
  return w;
}

}  // namespace qel::bench
