#pragma once
// format("... {} ...", args...): each "{}" in turn replaced by the next argument
// as an ostream writes it (8-bit integers as numbers). Enough for error texts
// while the toolchain's library has no std::format.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace qel::inference::backend {
namespace detail {

template <class T>
void put(std::ostringstream& out, const T& v) {
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    out << static_cast<int>(v);
  } else {
    out << v;
  }
}

inline void format_rest(std::ostringstream& out, std::string_view pattern) { out << pattern; }

template <class T, class... Rest>
void format_rest(std::ostringstream& out, std::string_view pattern, const T& first, const Rest&... rest) {
  const auto at = pattern.find("{}");
  if (at == std::string_view::npos) {
    out << pattern;
    return;
  }
  out << pattern.substr(0, at);
  put(out, first);
  format_rest(out, pattern.substr(at + 2), rest...);
}

}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  detail::format_rest(out, pattern, args...);
  return out.str();
}

}  // namespace qel::inference::backend
