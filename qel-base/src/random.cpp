#include "qel/base/random.hpp"

#include "qel/base/id.hpp"

#include <cmath>

namespace qel {
namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

Rng::Rng(std::uint64_t seed) noexcept {
  // splitmix64 expands the seed; it never yields the all-zero state.
  for (auto& word : s_) word = splitmix64(seed);
}

Rng Rng::from_os() {
  std::uint64_t seed;
  os_random_bytes({reinterpret_cast<unsigned char*>(&seed), sizeof seed});
  return Rng(seed);
}

std::uint64_t Rng::below(std::uint64_t n) noexcept {
  if (n == 0) return 0;
  // Lemire's multiply-and-reject method.
  unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
  auto low = static_cast<std::uint64_t>(m);
  if (low < n) {
    const std::uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(next_u64()) * n;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::int64_t Rng::between(std::int64_t lo, std::int64_t hi) noexcept {
  if (hi < lo) return lo;
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  const std::uint64_t offset = span == UINT64_MAX ? next_u64() : below(span + 1);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + offset);
}

double Rng::uniform(double lo, double hi) noexcept {
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return lo;
  const double u = next_f64();
  // Written so that no intermediate overflows, even for lo = -max, hi = max.
  const double x = lo * (1 - u) + hi * u;
  // Rounding can land on hi; keep the range half-open.
  return x < hi ? (x < lo ? lo : x) : std::nextafter(hi, lo);
}

bool Rng::chance(double p) noexcept {
  if (!(p > 0)) return false;
  if (p >= 1) return true;
  return next_f64() < p;
}

Rng& thread_rng() {
  thread_local Rng rng = Rng::from_os();
  return rng;
}

}  // namespace qel
