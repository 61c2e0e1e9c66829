// Unicode properties, case mapping (ICU), trimming and splitting.
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <cstring>
#include <stdexcept>

#include "qel/base/text.hpp"
#include "text/decode.hpp"

namespace qel::text {
namespace {

constexpr bool is_ascii(char32_t c) { return c < 0x80; }

bool all_ascii(std::string_view s) {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

// Flips the case of the ASCII letters first..first+25 (A-Z or a-z), eight
// bytes at a time; bytes >= 0x80 are never touched.
void flip_ascii_letters(std::string& s, char first) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t ge_first = (0x80 - static_cast<unsigned char>(first)) * kOnes;
  const std::uint64_t gt_last = (0x7F - static_cast<unsigned char>(first + 25)) * kOnes;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t low7 = w & ~kHigh;
    // Per byte: high bit set when low7 >= first, resp. > first + 25 (no carries: low7 < 0x80).
    const std::uint64_t letters = ((low7 + ge_first) ^ (low7 + gt_last)) & ~w & kHigh;
    w ^= letters >> 2;  // 0x80 >> 2 == 0x20, the case bit
    std::memcpy(s.data() + i, &w, 8);
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i] - first) < 26) s[i] = static_cast<char>(s[i] ^ 0x20);
  }
}

// The root-locale case map; ICU allows concurrent use of a const UCaseMap.
const UCaseMap* root_case_map() {
  static const UCaseMap* csm = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);  // "": root locale, not the default one
    if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU case map: ") + u_errorName(err));
    return m;
  }();
  return csm;
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// ICU takes int32_t lengths, and one byte can grow to three; larger texts are
// mapped in pieces cut after an ASCII white-space character, which is neither
// cased nor case-ignorable, so the final-sigma context is unaffected.
constexpr std::size_t kMaxPiece = std::size_t{1} << 28;

void map_piece(std::string& out, std::string_view s, Utf8CaseFn fn) {
  const auto len = static_cast<int32_t>(s.size());
  const std::size_t base = out.size();
  out.resize(base + s.size() + 16);
  UErrorCode err = U_ZERO_ERROR;
  auto cap = static_cast<int32_t>(out.size() - base);
  int32_t n = fn(root_case_map(), out.data() + base, cap, s.data(), len, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(base + static_cast<std::size_t>(n));
    err = U_ZERO_ERROR;
    n = fn(root_case_map(), out.data() + base, n, s.data(), len, &err);
  }
  // U_STRING_NOT_TERMINATED_WARNING is expected when the result fills the buffer.
  if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU case mapping: ") + u_errorName(err));
  out.resize(base + static_cast<std::size_t>(n));
}

std::string map_case(std::string_view s, Utf8CaseFn fn) {
  // ICU's own handling of ill-formed input is not ours to promise: decide it here.
  std::string valid;
  if (!is_valid_utf8(s)) {
    valid = to_utf8_lossy(s);
    s = valid;
  }
  std::string out;
  out.reserve(s.size() + 16);
  while (s.size() > kMaxPiece) {
    std::size_t cut = s.find_last_of(" \t\n\r", kMaxPiece - 1);
    cut = cut == std::string_view::npos ? floor_char_boundary(s, kMaxPiece) : cut + 1;
    map_piece(out, s.substr(0, cut), fn);
    s.remove_prefix(cut);
  }
  map_piece(out, s, fn);
  return out;
}

}  // namespace

// ------------------------------------------------------------ properties

bool is_white_space(char32_t c) noexcept { return detail::white_space(c); }

bool is_alphabetic(char32_t c) noexcept {
  if (is_ascii(c)) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) noexcept {
  if (is_ascii(c)) return c >= '0' && c <= '9';
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) noexcept { return is_alphabetic(c) || is_numeric(c); }

bool is_lowercase(char32_t c) noexcept {
  if (is_ascii(c)) return c >= 'a' && c <= 'z';
  return u_isULowercase(static_cast<UChar32>(c));
}

bool is_uppercase(char32_t c) noexcept {
  if (is_ascii(c)) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(c));
}

// ------------------------------------------------------------ case mapping

std::string to_lower(std::string_view s) {
  if (all_ascii(s)) return to_ascii_lower(s);
  return map_case(s, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view s) {
  if (all_ascii(s)) return to_ascii_upper(s);
  return map_case(s, ucasemap_utf8ToUpper);
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  flip_ascii_letters(out, 'A');
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  flip_ascii_letters(out, 'a');
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// ------------------------------------------------------------ trimming and splitting

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = detail::decode_at(s, pos);
    if (!detail::white_space(d.value)) break;
    pos += d.length;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // The last character starts at most three bytes before its last byte.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && !is_char_boundary(s, start)) --start;
    const Decoded d = detail::decode_at(s, start);
    // A character that does not decode to exactly [start, end) is invalid
    // input, hence not white space.
    if (start + d.length != end || !detail::white_space(d.value)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t word_start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = detail::decode_at(s, pos);
    if (detail::white_space(d.value)) {
      if (word_start != std::string_view::npos) {
        out.push_back(s.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += d.length;
  }
  if (word_start != std::string_view::npos) out.push_back(s.substr(word_start));
  return out;
}

}  // namespace qel::text
