#pragma once
// The languages that have an extractor. Adding one is its file plus one line in
// this list: X(SourceLanguage value, file stem), where languages/<stem>.cpp defines
// `const Extractor <stem>_extractor`. A language not listed here still parses with
// its grammar and yields a file with no symbols and no imports.
#include "languages/mod.hpp"

#define QEL_AST_EXTRACTORS(X) \
  X(Rust, rust)               \
  X(Python, python)           \
  X(TypeScript, typescript)   \
  X(JavaScript, javascript)   \
  X(Go, go)                   \
  X(CSharp, csharp)           \
  X(Java, java)               \
  X(C, c)                     \
  X(Cpp, cpp)                 \
  X(Ruby, ruby)               \
  X(Php, php)                 \
  X(Swift, swift)             \
  X(Kotlin, kotlin)           \
  X(Scala, scala)             \
  X(Dart, dart)               \
  X(Zig, zig)                 \
  X(Lua, lua)                 \
  X(Elixir, elixir)           \
  X(Haskell, haskell)         \
  X(R, r)                     \
  X(Bash, bash)               \
  X(Html, html)               \
  X(Css, css)                 \
  X(Json, json)

namespace qel::ast {

#define QEL_AST_DECLARE_EXTRACTOR(language, stem) extern const Extractor stem##_extractor;
QEL_AST_EXTRACTORS(QEL_AST_DECLARE_EXTRACTOR)
#undef QEL_AST_DECLARE_EXTRACTOR

// The extractor of `language`, or null when it has none yet (or the value is
// outside the enum).
const Extractor* extractor_for(SourceLanguage language);

// Every registered extractor, in list order.
std::span<const Extractor* const> all_extractors();

}  // namespace qel::ast
