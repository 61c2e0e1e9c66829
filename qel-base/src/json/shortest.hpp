#pragma once
// Shortest round-trip decimal digits of a double: the fewest decimal digits
// that read back as the same double; among those the nearest to it, and the
// even one of two equally near.
//
// The method (Giulietti's Schubfach): a double is c * 2^q, and every real in
// its rounding interval reads back as it. Scaled by 10^-k, with 10^k the
// largest power of ten not above the interval's width, the interval is at
// least 1 and less than 10 units wide. So it holds at most one multiple of
// ten, which when present has the fewest digits; otherwise the answer is one
// of the two integers around the scaled value, the one inside the interval
// or the nearer when both are. The scaled value and bounds are computed with
// a 128-bit upward approximation of 10^-k, rounded to odd: the integer part
// exact and the lowest bit set when the true product is not an integer,
// which keeps every comparison with an even number exact.
#include <cstdint>
#include <cstring>

#include "json/pow10_table.hpp"

namespace qel::json::detail {

struct Decimal {
  uint64_t digits;  // no trailing zero
  int exponent;     // of the last digit
};

// floor(log10 2^q), floor(log10(3/4 * 2^q)) and floor(log2 10^n) for every
// exponent of a double; pow10_table.py checks them against exact values.
inline int floor_log10_pow2(int q) { return (q * 315653) >> 20; }
inline int floor_log10_three_quarters_pow2(int q) { return (q * 315653 - 131237) >> 20; }
inline int floor_log2_pow10(int n) { return (n * 1741647) >> 19; }

// floor(g * cp / 2^128) for g = {high, low}, with the lowest bit set when
// bits 64..127 of the product are not all zero.
inline uint64_t round_to_odd(const uint64_t* g, uint64_t cp) {
  using u128 = unsigned __int128;
  const u128 lo = static_cast<u128>(g[1]) * cp;
  const u128 mid = static_cast<u128>(g[0]) * cp + static_cast<uint64_t>(lo >> 64);
  return static_cast<uint64_t>(mid >> 64) | (static_cast<uint64_t>(mid) != 0);
}

// Drops the trailing zeros of d (d > 0), counting them into e.
inline void strip_zeros(uint64_t& d, int& e) {
  while (d % 100000000 == 0) {
    d /= 100000000;
    e += 8;
  }
  if (d % 10000 == 0) {
    d /= 10000;
    e += 4;
  }
  if (d % 100 == 0) {
    d /= 100;
    e += 2;
  }
  if (d % 10 == 0) {
    d /= 10;
    e += 1;
  }
}

// The digits of c * 2^q for a finite positive double with significand c
// (hidden bit included; c > 0) and exponent q.
// Inlined: as a call it stood between the double and its digit writer on
// every number written.
[[gnu::always_inline]] inline Decimal shortest_digits(uint64_t c, int q) {
  const uint64_t odd = c & 1;  // the interval's bounds read back only for even c
  const uint64_t cb = c << 2;
  const uint64_t cbr = cb + 2;
  uint64_t cbl;
  int k;
  if (c != (uint64_t{1} << 52) || q == -1074) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    // A power of two: the double below is half as far as the one above.
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 1;  // 1..4
  const uint64_t* g = kPow10[-k - kPow10Min];
  // Four times the value and bounds, scaled by 10^-k.
  const uint64_t vb = round_to_odd(g, cb << h);
  const uint64_t vbl = round_to_odd(g, cbl << h);
  const uint64_t vbr = round_to_odd(g, cbr << h);
  const uint64_t s = vb >> 2;
  // The multiple of ten: the only candidate of fewer digits when exactly one
  // of the two around the value is inside. Below ten it would have as many
  // digits as s, and the nearer of s and s + 1 decides.
  const uint64_t s10 = s / 10;
  const bool sp_in = vbl + odd <= s10 * 40;
  const bool tp_in = s10 * 40 + 40 + odd <= vbr;
  const bool shorter = (s >= 10) & (sp_in != tp_in);
  // Otherwise s or s + 1: the one inside, or the nearer when both are, the
  // even one on a tie (at least one is always inside). Which one is as good
  // as random, so it is chosen by arithmetic rather than by branches.
  const bool s_in = vbl + odd <= s << 2;
  const bool t_in = (s << 2) + 4 + odd <= vbr;
  const uint64_t mid = (s << 2) + 2;
  const bool up = t_in & (!s_in | (vb > mid) | ((vb == mid) & (s & 1)));
  const uint64_t pick = uint64_t{0} - shorter;
  Decimal d{((s10 + tp_in) & pick) | ((s + up) & ~pick), k + shorter};
  // Results ending in zero are rare: more zeros after a dropped one, or s + 1
  // reaching ten.
  if (d.digits % 10 == 0) [[unlikely]] strip_zeros(d.digits, d.exponent);
  return d;
}

// The same for a finite positive double.
inline Decimal shortest_digits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>(bits >> 52);
  if (biased == 0) return shortest_digits(fraction, -1074);
  return shortest_digits(fraction | (uint64_t{1} << 52), biased - 1075);
}

}  // namespace qel::json::detail
