// UTF-8 validation, boundaries and decoding.
#include <cstring>

#include "qel/base/text.hpp"

namespace qel::text {
namespace {

constexpr bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The allowed range of the second byte after a lead byte (Unicode Table 3-7);
// later bytes are always 0x80..0xBF.
struct Lead {
  std::uint8_t length;  // 0: not a lead byte
  unsigned char lo, hi;
};

constexpr Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes at pos (pos < s.size()). For an invalid sequence, length is the
// maximal subpart and `truncated` tells whether it ran into the end of s.
struct Step {
  Decoded d;
  bool truncated;
};

Step step(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {{b0, 1, true}, false};
  const Lead lead = lead_of(b0);
  if (lead.length == 0) return {{kReplacementChar, 1, false}, false};
  std::uint8_t n = 1;
  char32_t cp = b0 & (0x7F >> lead.length);
  for (; n < lead.length; ++n) {
    if (n >= avail) return {{kReplacementChar, n, false}, true};
    const unsigned char b = p[n];
    const bool ok = n == 1 ? (b >= lead.lo && b <= lead.hi) : is_cont(b);
    if (!ok) return {{kReplacementChar, n, false}, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {{cp, n, true}, false};
}

// Length of the ASCII prefix of s starting at pos, eight bytes at a time.
std::size_t skip_ascii(std::string_view s, std::size_t pos) {
  while (pos + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    if (w & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (true) {
    pos = skip_ascii(s, pos);
    if (pos >= s.size()) return std::nullopt;
    const Step st = step(s, pos);
    if (!st.d.valid) return Utf8Error{pos, st.truncated ? 0u : st.d.length};
    pos += st.d.length;
  }
}

bool is_valid_utf8(std::string_view s) noexcept { return !check_utf8(s).has_value(); }

std::size_t first_invalid_utf8(std::string_view s) noexcept {
  const auto err = check_utf8(s);
  return err ? err->valid_up_to : std::string_view::npos;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t ascii_end = skip_ascii(s, pos);
    out.append(s.substr(pos, ascii_end - pos));
    pos = ascii_end;
    if (pos >= s.size()) break;
    const Step st = step(s, pos);
    if (st.d.valid) {
      out.append(s.substr(pos, st.d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += st.d.length;
  }
  return out;
}

bool is_char_boundary(std::string_view s, std::size_t pos) noexcept {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return !is_cont(static_cast<unsigned char>(s[pos]));
}

std::size_t floor_char_boundary(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && !is_char_boundary(s, pos)) --pos;
  return pos;
}

std::size_t ceil_char_boundary(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return s.size();
  while (!is_char_boundary(s, pos)) ++pos;
  return pos;
}

std::string_view truncate_to_boundary(std::string_view s, std::size_t max_bytes) noexcept {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

Decoded decode_utf8(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return Decoded{};
  return step(s, pos).d;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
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

std::string encode_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += step(s, pos).d.length;
  return n;
}

}  // namespace qel::text
