// The shortest-digits printer of doubles: its table of powers of ten and its
// exponent formulas checked with exact integer arithmetic, and its digits
// against std::to_chars (the shortest round-trip form, nearest, ties to even)
// on the edges of every binary exponent and on random bit patterns.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/shortest.hpp"

namespace detail = qel::json::detail;

namespace {

// Just enough of an unsigned big integer: little-endian 32-bit limbs.
struct Big {
  std::vector<uint32_t> limbs;

  static Big of(uint64_t hi, uint64_t lo) {
    Big b;
    for (uint64_t w : {lo, hi}) {
      b.limbs.push_back(static_cast<uint32_t>(w));
      b.limbs.push_back(static_cast<uint32_t>(w >> 32));
    }
    b.trim();
    return b;
  }
  void trim() {
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  }
  Big& mul(uint32_t m) {
    uint64_t carry = 0;
    for (uint32_t& l : limbs) {
      const uint64_t x = static_cast<uint64_t>(l) * m + carry;
      l = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
    if (carry) limbs.push_back(static_cast<uint32_t>(carry));
    return *this;
  }
  Big& pow10(int n) {
    for (int i = 0; i < n; ++i) mul(10);
    return *this;
  }
  Big& shl(int bits) {
    if (bits <= 0 || limbs.empty()) return *this;
    limbs.insert(limbs.begin(), static_cast<size_t>(bits / 32), 0);
    const int r = bits % 32;
    if (r) {
      uint32_t carry = 0;
      for (uint32_t& l : limbs) {
        const uint32_t next = l >> (32 - r);
        l = (l << r) | carry;
        carry = next;
      }
      if (carry) limbs.push_back(carry);
    }
    return *this;
  }
  friend int compare(const Big& a, const Big& b) {
    if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
    for (size_t i = a.limbs.size(); i-- > 0;) {
      if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
    }
    return 0;
  }
};

Big one() { return Big::of(0, 1); }

// 2^a * 10^b compared with 2^c * 10^d (all >= 0).
int compare_terms(int a, int b, int c, int d) {
  Big x = one();
  x.pow10(b).shl(a);
  Big y = one();
  y.pow10(d).shl(c);
  return compare(x, y);
}

// Checks floor(log10(num * 2^q)) == k for num in {1, 3/4}: 10^k <= v < 10^(k+1).
void expect_floor_log10(int q, bool three_quarters, int k) {
  const int two = q - (three_quarters ? 2 : 0);  // v = mult * 2^two
  const uint32_t mult = three_quarters ? 3 : 1;
  auto cmp = [&](int kk) {  // sign of 10^kk - v
    Big lhs = one();
    Big rhs = one();
    rhs.mul(mult);
    if (kk >= 0) {
      lhs.pow10(kk);
    } else {
      rhs.pow10(-kk);
    }
    if (two >= 0) {
      rhs.shl(two);
    } else {
      lhs.shl(-two);
    }
    return compare(lhs, rhs);
  };
  EXPECT_LE(cmp(k), 0) << q;
  EXPECT_GT(cmp(k + 1), 0) << q;
}

TEST(JsonShortest, ExponentFormulasAreExact) {
  for (int q = -1074; q <= 971; ++q) {
    expect_floor_log10(q, false, detail::floor_log10_pow2(q));
    expect_floor_log10(q, true, detail::floor_log10_three_quarters_pow2(q));
  }
  for (int n = detail::kPow10Min; n <= detail::kPow10Max; ++n) {
    // 2^e <= 10^n < 2^(e+1)
    const int e = detail::floor_log2_pow10(n);
    auto cmp = [&](int ee) {  // sign of 2^ee - 10^n
      return ee >= 0 ? (n >= 0 ? compare_terms(ee, 0, 0, n) : compare_terms(ee, -n, 0, 0))
                     : (n >= 0 ? compare_terms(0, 0, -ee, n) : compare_terms(0, -n, -ee, 0));
    };
    EXPECT_LE(cmp(e), 0) << n;
    EXPECT_GT(cmp(e + 1), 0) << n;
  }
}

// Each entry is 10^n * 2^(127 - e) rounded up to the next integer, with its
// top bit set: g - 1 <= 10^n * 2^(127 - e) < g.
TEST(JsonShortest, PowerTableIsTenToTheNRoundedUp) {
  for (int n = detail::kPow10Min; n <= detail::kPow10Max; ++n) {
    const uint64_t* g = detail::kPow10[n - detail::kPow10Min];
    ASSERT_NE(g[0] >> 63, 0u) << n;
    const int s = 127 - detail::floor_log2_pow10(n);
    // Compare g * 2^max(-s,0) * 10^max(-n,0) with 10^max(n,0) * 2^max(s,0).
    auto side = [&](uint64_t lo_minus) {
      Big b = Big::of(g[0] - (g[1] < lo_minus), g[1] - lo_minus);
      b.shl(-s);
      if (n < 0) b.pow10(-n);
      return b;
    };
    Big v = one();
    if (n > 0) v.pow10(n);
    v.shl(s);
    EXPECT_LE(compare(side(1), v), 0) << n;
    EXPECT_GT(compare(side(0), v), 0) << n;
  }
}

// The digits and exponent of std::to_chars's shortest scientific form.
detail::Decimal expected(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  *r.ptr = '\0';
  uint64_t digits = 0;
  int n = 0;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p != '.') {
      digits = digits * 10 + static_cast<uint64_t>(*p - '0');
      ++n;
    }
  }
  return {digits, std::atoi(p + 1) - (n - 1)};
}

void expect_digits(double d) {
  if (!std::isfinite(d) || d == 0) return;
  d = std::fabs(d);
  const detail::Decimal want = expected(d);
  const detail::Decimal got = detail::shortest_digits(d);
  ASSERT_TRUE(got.digits == want.digits && got.exponent == want.exponent)
      << std::hexfloat << d << ": " << got.digits << "e" << got.exponent << " instead of " << want.digits << "e"
      << want.exponent;
}

double from_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// QEL_JSON_DIGITS_ROUNDS sets the number of random rounds (four doubles
// each) for a longer local run.
TEST(JsonShortest, DigitsAsToChars) {
  // The edges of every binary exponent, powers of two (whose interval is
  // lopsided) among them.
  constexpr uint64_t kFrac = (uint64_t{1} << 52) - 1;
  for (uint64_t b = 0; b < 2047; ++b) {
    for (uint64_t f : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, kFrac, kFrac - 1, uint64_t{1} << 51}) {
      expect_digits(from_bits(b << 52 | f));
    }
  }
  // The smallest subnormals, whose values have few digits.
  for (uint64_t f = 1; f < 20000; ++f) expect_digits(from_bits(f));
  const char* env = std::getenv("QEL_JSON_DIGITS_ROUNDS");
  const long rounds = env != nullptr ? std::atol(env) : 250000;
  std::mt19937_64 rng(env != nullptr ? static_cast<uint64_t>(rounds) : 20261214);
  for (long i = 0; i < rounds; ++i) {
    expect_digits(from_bits(rng()));
    // Short decimals at every scale, and the doubles next to them.
    const std::string text = std::to_string(rng() % 100000000) + "e" + std::to_string(static_cast<int>(rng() % 640) - 330);
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    expect_digits(d);
    expect_digits(std::nextafter(d, 0.0));
    expect_digits(static_cast<double>(static_cast<float>(from_bits(rng()))));
  }
}

}  // namespace
