// Fuzzes qel-base's text helpers and checks their invariants: UTF-8
// validation, lossy conversion, decoding, boundaries, trimming, splitting and
// case mapping agree with each other and stay inside the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qel/base/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace text = qel::text;
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  const auto err = text::check_utf8(s);
  const std::string lossy = text::to_utf8_lossy(s);
  check(text::is_valid_utf8(lossy));
  check(err.has_value() || lossy == s);
  if (err) check(err->valid_up_to < s.size() && err->error_len <= 3);

  std::size_t covered = 0, count = 0;
  for (auto it = text::chars(s).begin(); it != text::chars(s).end(); ++it, ++count) {
    check(it.offset() == covered && it.length() >= 1);
    covered += it.length();
  }
  check(covered == s.size() && count == text::char_count(s));

  for (std::size_t n = 0; n <= s.size() && n < 16; ++n) {
    const std::string_view cut = text::truncate_to_boundary(s, n);
    check(cut.size() <= n && text::is_char_boundary(s, cut.size()));
  }

  const std::string_view trimmed = text::trim(s);
  check(inside(trimmed, s));
  for (std::string_view word : text::split_whitespace(s)) check(inside(word, s) && !word.empty());

  check(text::is_valid_utf8(text::to_lower(s)));
  check(text::is_valid_utf8(text::to_upper(s)));
  return 0;
}
