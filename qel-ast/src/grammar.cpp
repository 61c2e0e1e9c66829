// The grammar table, one entry per SourceLanguage value in enum order. The
// grammars are compiled from the pinned npm packages (see qel-ast/CMakeLists.txt).
#include "qel/ast/grammar.hpp"

#include <tree_sitter/api.h>

#include <array>

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_zig(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_haskell(void);
const TSLanguage* tree_sitter_r(void);
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_json(void);
}

namespace qel::ast {

namespace {

using GrammarFn = const TSLanguage* (*)();

constexpr std::array<GrammarFn, kSourceLanguageCount> kGrammars = {
    tree_sitter_rust,     // Rust
    tree_sitter_python,   // Python
    tree_sitter_tsx,      // TypeScript: the TSX dialect
    tree_sitter_javascript,
    tree_sitter_go,
    tree_sitter_c_sharp,  // CSharp
    tree_sitter_java,
    tree_sitter_c,
    tree_sitter_cpp,
    tree_sitter_ruby,
    tree_sitter_php,      // Php: accepts text outside the PHP tags
    tree_sitter_swift,
    tree_sitter_kotlin,
    tree_sitter_scala,
    tree_sitter_dart,
    tree_sitter_zig,
    tree_sitter_lua,
    tree_sitter_elixir,
    tree_sitter_haskell,
    tree_sitter_r,
    tree_sitter_bash,
    tree_sitter_html,
    tree_sitter_css,
    tree_sitter_json,
};

}  // namespace

const TSLanguage* grammar_for(SourceLanguage language) {
  const std::size_t i = index_of(language);
  return i < kGrammars.size() ? kGrammars[i]() : nullptr;
}

}  // namespace qel::ast
