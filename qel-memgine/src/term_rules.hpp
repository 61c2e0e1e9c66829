#pragma once
// The term rules as building blocks that work on sorted vectors, for the
// searches that run them over every node; terms.hpp gives the same rules with
// set results.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/text.hpp"
#include "qel/memgine/node.hpp"

namespace qel::memgine::detail {

inline bool is_space(char32_t c) {
  return c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0D)) : text::is_white_space(c);
}

// Printable ASCII that is neither a letter, a digit nor a space.
inline bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

inline bool is_word_separator(char32_t c) {
  return is_space(c) || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

inline bool is_code_separator(char32_t c) {
  if (c < 0x80) {
    switch (c) {
      case '!': case '"': case '#': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case '-': case '.': case '/': case ':': case ';': case '<': case '=': case '>':
      case '[': case ']': case '_': case '{': case '|': case '}':
        return true;
      default:
        return is_space(c);
    }
  }
  return is_space(c);
}

inline bool is_overlap_separator(char32_t c) { return is_space(c) || is_ascii_punct(c); }

// Calls emit(piece) for each non-empty run of characters between separators.
template <class IsSep, class Emit>
void for_each_piece(std::string_view s, IsSep is_sep, Emit emit) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else {
      const auto d = text::decode_utf8(s, i);
      c = d.value;
      len = d.length;
    }
    if (is_sep(c)) {
      if (i > start) emit(s.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (s.size() > start) emit(s.substr(start));
}

inline bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// tokenize_words into `out` (lower-cased, unsorted, may repeat).
void append_word_terms(std::string_view text, std::vector<std::string>& out);
// The code terms of extract_terms into `out` (unsorted, may repeat).
void append_code_terms(std::string_view text, CodeLanguage language, std::vector<std::string>& out);
void append_identifier_words(std::string_view piece, std::vector<std::string>& out);
// extract_terms as a sorted vector without repeats.
std::vector<std::string> sorted_terms(std::string_view text, ContentType content_type);

}  // namespace qel::memgine::detail
