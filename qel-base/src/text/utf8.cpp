// UTF-8 validation, boundaries and decoding.
#include <cstring>

#include "qel/base/text.hpp"
#include "text/decode.hpp"

namespace qel::text {
namespace {

using detail::is_cont;
using detail::Step;

[[gnu::always_inline]] inline detail::Step step(std::string_view s, std::size_t pos) {
  return detail::step(reinterpret_cast<const unsigned char*>(s.data()) + pos, s.size() - pos);
}

// Length of the ASCII prefix of s starting at pos, eight bytes at a time.
std::size_t skip_ascii(std::string_view s, std::size_t pos) {
  // The result is an index into s, not a count: for "abcdé" and pos 2 it is 4.
  while (pos + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    // A set high bit marks a non-ASCII byte somewhere in these eight; the byte loop below then
    // finds which one.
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
    // Length 0 tells a caller that more input might complete the character: "ab" followed by E2 82
    // gives {2, 0}, whereas "ab" followed by E2 28 gives {2, 1}.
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
      // One U+FFFD stands for the whole invalid subpart: E2 82 41 becomes U+FFFD and "A". A single
      // bad byte grows to three, so the output can exceed the reserved size.
      out.append("\xEF\xBF\xBD");
    }
    // The length is at least 1 even for invalid input, so the loop always advances.
    pos += st.d.length;
  }
  return out;
}

// Looks at one byte only and does not validate: in ill-formed text a stray continuation byte is no
// boundary, though decoding would stop there. Both ends of the text count as boundaries.
bool is_char_boundary(std::string_view s, std::size_t pos) noexcept {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return !is_cont(static_cast<unsigned char>(s[pos]));
}

// Rounds down: in "aé" (61 C3 A9), position 2 falls inside the second character and gives 1.
// Positions past the end are clamped to the size.
std::size_t floor_char_boundary(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && !is_char_boundary(s, pos)) --pos;
  return pos;
}

// Rounds up: position 2 in "aé" gives 3. The loop needs no bounds test because s.size() is itself
// a boundary.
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
  // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them first keeps the
  // appended bytes well-formed.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The lead byte carries the top bits and each later byte six more: U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Same scheme with three bytes: U+20AC becomes E2 82 AC.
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

// Each invalid subpart counts as one character, so the result matches the character count of
// to_utf8_lossy(s).
std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += step(s, pos).d.length;
  return n;
}

}  // namespace qel::text
