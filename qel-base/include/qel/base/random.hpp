#pragma once
// Fast pseudo-random numbers for sampling and routing decisions (not for
// secrets or identifiers: see id.hpp for those).
//
// Rng is xoshiro256** (Blackman and Vigna): small, fast, and reproducible from
// a seed. One Rng is not thread-safe; thread_rng() gives each thread its own,
// seeded from the operating system's random source on first use.
#include <cstdint>
#include <limits>

namespace qel {

class Rng {
 public:
  using result_type = std::uint64_t;

  // The same seed always gives the same sequence.
  explicit Rng(std::uint64_t seed) noexcept;
  // Seeded from the operating system's random source (throws std::system_error
  // when that cannot be read).
  static Rng from_os();

  // UniformRandomBitGenerator, so <random> distributions and std::shuffle work.
  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }
  result_type operator()() noexcept { return next_u64(); }

  std::uint64_t next_u64() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  std::uint32_t next_u32() noexcept { return static_cast<std::uint32_t>(next_u64() >> 32); }
  // Uniform in [0, 1), 53 random bits.
  double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
  // Uniform in [0, 1), 24 random bits.
  float next_f32() noexcept { return static_cast<float>(next_u64() >> 40) * 0x1.0p-24f; }

  // Uniform in [0, n) without bias; 0 when n is 0.
  std::uint64_t below(std::uint64_t n) noexcept;
  // Uniform in [lo, hi], both included; lo when hi < lo.
  std::int64_t between(std::int64_t lo, std::int64_t hi) noexcept;
  // Uniform in [lo, hi); lo when the range is empty or not finite.
  double uniform(double lo, double hi) noexcept;
  // True with probability p (p <= 0: never, p >= 1: always, NaN: never).
  bool chance(double p) noexcept;

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept {
    return (x << k) | (x >> (64 - k));
  }
  std::uint64_t s_[4];
};

// The calling thread's generator, seeded from the operating system's random
// source on the thread's first call. The reference stays valid for the life
// of the thread and must not be handed to other threads.
Rng& thread_rng();

}  // namespace qel
