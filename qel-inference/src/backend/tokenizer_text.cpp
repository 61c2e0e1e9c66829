// Decoding steps over text already checked to be UTF-8, Unicode properties and
// the byte-level alphabet. Checking, lossy conversion and encoding are
// qel-base's (qel/base/text.hpp).
#include <unicode/uchar.h>

#include "backend/tokenizer_internal.hpp"
#include "qel/base/text.hpp"

namespace qel::inference::backend::tok {

// Steps through UTF-8 one character at a time in either direction, classifies code points with
// ICU, and maps raw bytes to visible characters and back. The byte table is built once, on first
// use, and byte_level_encode only looks bytes up in it. Decoding reports no errors, so it relies
// on valid input and an index inside the text.
char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t* len) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const unsigned char b = p[0];
  const std::size_t n = std::min(utf8_len(b), s.size() - i);
  *len = n;
  if (n == 1) return b;
  // Keeps the lead byte's payload bits: for E2 82 AC, n is 3, the mask is 0x0F, and c goes 0x2,
  // 0x82, 0x20AC.
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

char32_t utf8_decode_before(std::string_view s, std::size_t end, std::size_t* len) noexcept {
  std::size_t start = end;
  // Moves before it tests, so end must be above 0.
  do {
    --start;
  } while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
  std::size_t l;
  const char32_t c = utf8_decode(s, start, &l);
  *len = end - start;
  return c;
}

bool is_whitespace(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) noexcept {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

const ByteLevelAlphabet& ByteLevelAlphabet::get() {
  static const ByteLevelAlphabet table = [] {
    ByteLevelAlphabet t;
    t.decoded.fill(-1);
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool self = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // The 68 bytes that don't map to themselves take 256 to 323 in byte order: space, the 33rd,
      // becomes 288 (U+0120).
      const char32_t c = self ? static_cast<char32_t>(b) : next++;
      qel::text::append_utf8(t.encoded[b], c);
      t.decoded[c] = static_cast<std::int16_t>(b);
    }
    return t;
  }();
  return table;
}

std::string byte_level_encode(std::string_view s) {
  const auto& alpha = ByteLevelAlphabet::get();
  std::string out;
  // Mapped code points stop at 323, so two bytes per input byte is enough.
  out.reserve(s.size() * 2);
  for (unsigned char b : s) out += alpha.encoded[b];
  return out;
}

}  // namespace qel::inference::backend::tok
