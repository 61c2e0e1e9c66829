#pragma once
// The few text rules the extractors apply to source text.
#include <string_view>

namespace qel::ast {

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing Unicode White_Space. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// True when every character is "_" or an upper-case letter: A to Z, or a non-ASCII
// character with the Unicode Uppercase property. True for the empty text.
bool is_upper_case_name(std::string_view name);

}  // namespace qel::ast
