#pragma once
// UTF-8 text: validation, character boundaries, decoding, and the Unicode
// properties and case mappings (through ICU) that the system's text rules use.
//
// Texts are std::string / std::string_view holding UTF-8; characters are
// char32_t code points. Functions that decode tolerate invalid input: an
// invalid sequence decodes as U+FFFD, which has none of the properties below,
// so trimming and splitting never cut inside or drop such bytes.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// ------------------------------------------------------------ validation
//
// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF.

struct Utf8Error {
  std::size_t valid_up_to = 0;  // length of the valid prefix = first invalid byte
  // Length of the invalid sequence at valid_up_to (1..3, the "maximal subpart"),
  // or 0 when the text ends inside a sequence that more bytes could complete.
  std::size_t error_len = 0;
  bool operator==(const Utf8Error&) const = default;
};

// nullopt when the whole text is valid.
std::optional<Utf8Error> check_utf8(std::string_view s) noexcept;
bool is_valid_utf8(std::string_view s) noexcept;
// Byte position of the first invalid byte, or std::string_view::npos.
std::size_t first_invalid_utf8(std::string_view s) noexcept;
// A copy in which each maximal invalid subpart (and a truncated sequence at the
// end) is replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// ------------------------------------------------------------ boundaries
//
// A boundary is a position that does not fall on a continuation byte
// (0x80..0xBF); 0 and s.size() are boundaries, positions past the end are not.

bool is_char_boundary(std::string_view s, std::size_t pos) noexcept;
// The largest boundary <= pos (s.size() when pos is past the end).
std::size_t floor_char_boundary(std::string_view s, std::size_t pos) noexcept;
// The smallest boundary >= pos (s.size() when pos is past the end).
std::size_t ceil_char_boundary(std::string_view s, std::size_t pos) noexcept;
// The longest prefix of at most max_bytes bytes that ends on a boundary.
std::string_view truncate_to_boundary(std::string_view s, std::size_t max_bytes) noexcept;

// ------------------------------------------------------------ decoding

struct Decoded {
  char32_t value = 0;    // the code point, or U+FFFD for an invalid sequence
  std::uint8_t length = 0;  // bytes consumed: 1..4 (0 only at or past the end)
  bool valid = false;
};

// Decodes the character at byte position pos. An invalid sequence consumes its
// maximal subpart (at least one byte) and yields U+FFFD.
Decoded decode_utf8(std::string_view s, std::size_t pos) noexcept;
// Appends the UTF-8 form of c; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(char32_t c);
// Number of characters (an invalid sequence counts as one).
std::size_t char_count(std::string_view s) noexcept;

// Iterates the characters of a text: `for (char32_t c : chars(s))`; the
// iterator's offset() is the byte position of the current character.
class CharIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = char32_t;

  CharIterator() = default;
  CharIterator(std::string_view s, std::size_t pos) noexcept : s_(s), pos_(pos) { load(); }

  char32_t operator*() const noexcept { return cur_.value; }
  std::size_t offset() const noexcept { return pos_; }
  std::size_t length() const noexcept { return cur_.length; }
  bool valid() const noexcept { return cur_.valid; }
  CharIterator& operator++() noexcept {
    pos_ += cur_.length;
    load();
    return *this;
  }
  CharIterator operator++(int) noexcept {
    CharIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CharIterator& a, const CharIterator& b) noexcept {
    return a.pos_ == b.pos_;
  }

 private:
  void load() noexcept { cur_ = pos_ < s_.size() ? decode_utf8(s_, pos_) : Decoded{}; }
  std::string_view s_;
  std::size_t pos_ = 0;
  Decoded cur_;
};

class Chars {
 public:
  explicit Chars(std::string_view s) noexcept : s_(s) {}
  CharIterator begin() const noexcept { return CharIterator(s_, 0); }
  CharIterator end() const noexcept { return CharIterator(s_, s_.size()); }

 private:
  std::string_view s_;
};

inline Chars chars(std::string_view s) noexcept { return Chars(s); }

// ------------------------------------------------------------ properties
//
// Unicode character properties as ICU reports them.

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c) noexcept;
// The Alphabetic property.
bool is_alphabetic(char32_t c) noexcept;
// General category Nd, Nl or No (so '²' and 'Ⅻ' are numeric).
bool is_numeric(char32_t c) noexcept;
// is_alphabetic || is_numeric.
bool is_alphanumeric(char32_t c) noexcept;
// The Lowercase and Uppercase properties.
bool is_lowercase(char32_t c) noexcept;
bool is_uppercase(char32_t c) noexcept;

// ------------------------------------------------------------ case mapping
//
// Full, language-independent case mapping (the root locale): one character may
// become several ("ß" upper-cases to "SS", "İ" lower-cases to "i̇"), and a
// capital sigma lower-cases to the final form "ς" at the end of a word
// (preceded by a cased letter and not followed by one, case-ignorable
// characters skipped) and to "σ" elsewhere. No locale rules (Turkish dotless i,
// Greek accent removal) apply. Invalid UTF-8 in the input becomes U+FFFD.

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Only the ASCII letters A-Z / a-z change; every other byte is kept.
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

// ------------------------------------------------------------ trimming and splitting

// Without leading and/or trailing White_Space characters.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// The maximal runs of characters that are not White_Space, in order (no empty pieces).
std::vector<std::string_view> split_whitespace(std::string_view s);

// The pieces between characters for which is_separator(c) holds, in order, the
// empty pieces included (n separators give n + 1 pieces).
template <class Pred>
std::vector<std::string_view> split_chars(std::string_view s, Pred is_separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (auto it = chars(s).begin(), end = chars(s).end(); it != end; ++it) {
    if (is_separator(*it)) {
      out.push_back(s.substr(start, it.offset() - start));
      start = it.offset() + it.length();
    }
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace qel::text
