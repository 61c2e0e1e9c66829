#pragma once
// Deciding whether a text is prose, structured data or code, and for code in
// which language; run once per ingested fact.
#include <span>
#include <string_view>

#include "qel/memgine/node.hpp"

namespace qel::memgine {

// structured_data for a bracketed or "---" document or mostly key lines;
// code of the language with the most markers (2 or more), or of the one
// marker's language / Other when strong and weak code signs say so;
// natural_language otherwise. Pure.
ContentType detect_code_language(std::string_view text);

// The marker tables (case-sensitive substrings).
std::span<const std::string_view> language_markers(CodeLanguage language);  // empty for Other
std::span<const std::string_view> strong_code_markers();
std::span<const std::string_view> weak_code_markers();

}  // namespace qel::memgine
