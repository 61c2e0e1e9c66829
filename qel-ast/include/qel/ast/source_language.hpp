#pragma once
// The languages the source parser reads. The numbers are fixed by position and
// are part of the interface; the enum has no text form on purpose (no language
// name or file extension is ever read or printed).
#include <cstddef>
#include <cstdint>

namespace qel::ast {

enum class SourceLanguage : std::uint8_t {
  Rust = 0,
  Python = 1,
  TypeScript = 2,  // parsed with the TSX dialect, so JSX elements parse too
  JavaScript = 3,  // JSX included
  Go = 4,
  CSharp = 5,
  Java = 6,
  C = 7,
  Cpp = 8,
  Ruby = 9,
  Php = 10,  // the variant that accepts text outside the PHP tags
  Swift = 11,
  Kotlin = 12,
  Scala = 13,
  Dart = 14,
  Zig = 15,
  Lua = 16,
  Elixir = 17,
  Haskell = 18,
  R = 19,
  Bash = 20,
  Html = 21,
  Css = 22,
  Json = 23,
};

inline constexpr std::size_t kSourceLanguageCount = 24;

constexpr std::size_t index_of(SourceLanguage language) {
  return static_cast<std::size_t>(language);
}

}  // namespace qel::ast
