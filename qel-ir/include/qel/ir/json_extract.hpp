#pragma once
// Cutting the most likely JSON object or array out of a language model's
// answer (Markdown code fences, prose around it). The result is a copy of a
// slice of the input; it is not parsed or validated.
#include <optional>
#include <string>
#include <string_view>

namespace qel::ir {

// First of: a ```json block starting with "{"; a ``` + newline block starting
// with "{"; the first balanced {...} inside the first ``` block; the first
// balanced {...} of the whole text. Nothing when none qualifies.
std::optional<std::string> extract_json_object(std::string_view text);

// First of: a ```json block starting with "[" or "{"; the first ``` block when
// it starts with "["; the first balanced [...] of the whole text.
std::optional<std::string> extract_json_array(std::string_view text);

// The span from the first `open` through its matching `close`, counting only
// brackets outside JSON strings (a backslash escapes the next byte inside a
// string). Only the first `open` is tried; nothing when it is never closed.
// Brackets of the other kind are ignored.
std::optional<std::string> extract_balanced(std::string_view text, char open, char close);

}  // namespace qel::ir
