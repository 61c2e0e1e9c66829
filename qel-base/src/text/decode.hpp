#pragma once
// The UTF-8 decoding step shared by the text sources, inline for speed.
#include <cstddef>
#include <cstdint>

#include "qel/base/text.hpp"

namespace qel::text::detail {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character at p (avail >= 1 bytes remain). An invalid sequence
// yields U+FFFD with the length of its maximal subpart (Unicode Table 3-7);
// `truncated` tells that the subpart ran into the end of the text.
struct Step {
  Decoded d;
  bool truncated;
};

[[gnu::always_inline]] inline Step step(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {{b0, 1, true}, false};
  if (b0 < 0xC2 || b0 > 0xF4) return {{kReplacementChar, 1, false}, false};
  if (b0 < 0xE0) {
    if (avail < 2) return {{kReplacementChar, 1, false}, true};
    if (!is_cont(p[1])) return {{kReplacementChar, 1, false}, false};
    return {{static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true}, false};
  }
  // Range of the second byte; later bytes are always 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint8_t len;
  if (b0 < 0xF0) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  char32_t cp = b0 & (len == 3 ? 0x0F : 0x07);
  for (std::uint8_t n = 1; n < len; ++n) {
    if (n >= avail) return {{kReplacementChar, n, false}, true};
    const unsigned char b = p[n];
    if (n == 1 ? (b < lo || b > hi) : !is_cont(b)) return {{kReplacementChar, n, false}, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {{cp, len, true}, false};
}

[[gnu::always_inline]] inline Decoded decode_at(std::string_view s, std::size_t pos) {
  return step(reinterpret_cast<const unsigned char*>(s.data()) + pos, s.size() - pos).d;
}

// The White_Space property, without a table lookup: the set has been fixed
// since Unicode 6.3.
[[gnu::always_inline]] inline bool white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  if (c < 0x1680) return c == 0x85 || c == 0xA0;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace qel::text::detail
