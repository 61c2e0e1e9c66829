#include "text_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qel::ast {

namespace {

// Decodes the character at `i` and advances `i`; negative for an ill-formed sequence.
UChar32 next_char(std::string_view text, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  // ASCII runs are the common case; only multi-byte sequences go through ICU.
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // U8_NEXT works on 32-bit offsets: look at one sequence (at most 4 bytes).
    const std::string_view rest = text.substr(i, 4);
    int32_t j = 0;
    if (next_char(rest, j) < 0) return false;
    i += static_cast<std::size_t>(j);
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::string_view rest = text.substr(begin, 4);
    int32_t j = 0;
    const UChar32 c = next_char(rest, j);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin += static_cast<std::size_t>(j);
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = text.substr(start, end - start);
    int32_t j = 0;
    const UChar32 c = next_char(last, j);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_upper_case_name(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    const unsigned char b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      if (b != '_' && !(b >= 'A' && b <= 'Z')) return false;
      ++i;
      continue;
    }
    const std::string_view rest = name.substr(i, 4);
    int32_t j = 0;
    const UChar32 c = next_char(rest, j);
    if (c < 0 || !u_isUUppercase(c)) return false;
    i += static_cast<std::size_t>(j);
  }
  return true;
}

}  // namespace qel::ast
