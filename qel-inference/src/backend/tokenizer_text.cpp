// UTF-8 helpers, Unicode properties and the byte-level alphabet.
#include <unicode/uchar.h>

#include "backend/tokenizer_internal.hpp"

namespace qel::inference::backend::tok {

namespace {

// The length of the well-formed UTF-8 character at s[i], or 0 when the bytes
// there do not start one. Ranges as in the Unicode standard's table of
// well-formed byte sequences (no overlongs, no surrogates, nothing above
// U+10FFFF).
std::size_t wellformed_len(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// For an ill-formed sequence at p: how many bytes form its maximal subpart
// (the longest prefix of a well-formed sequence), at least 1.
std::size_t maximal_subpart(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char b = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  if (k < n && p[k] >= lo && p[k] <= hi) {
    ++k;
    while (k < need && k < n && p[k] >= 0x80 && p[k] <= 0xBF) ++k;
  }
  return k;
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::size_t len = wellformed_len(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t* len) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const unsigned char b = p[0];
  const std::size_t n = std::min(utf8_len(b), s.size() - i);
  *len = n;
  if (n == 1) return b;
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

char32_t utf8_decode_before(std::string_view s, std::size_t end, std::size_t* len) noexcept {
  std::size_t start = end;
  do {
    --start;
  } while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
  std::size_t l;
  const char32_t c = utf8_decode(s, start, &l);
  *len = end - start;
  return c;
}

void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0, run = 0;  // [run, i) is well-formed and not yet copied
  while (i < n) {
    const std::size_t len = wellformed_len(p + i, n - i);
    if (len) {
      i += len;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += maximal_subpart(p + i, n - i);
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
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
      const char32_t c = self ? static_cast<char32_t>(b) : next++;
      utf8_append(t.encoded[b], c);
      t.decoded[c] = static_cast<std::int16_t>(b);
    }
    return t;
  }();
  return table;
}

std::string byte_level_encode(std::string_view s) {
  const auto& alpha = ByteLevelAlphabet::get();
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char b : s) out += alpha.encoded[b];
  return out;
}

}  // namespace qel::inference::backend::tok
