#pragma once
// Fitting a prompt to a hosted model's context window before it is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"

namespace qel::inference {

// Keeps the end of the prompt so that prompt, context, tools, max_tokens and
// a margin of 100 tokens (4 bytes a token) fit the window; a cut prompt starts
// "[...truncated...]\n" at a line (or word) boundary and logs a warning.
std::string truncate_prompt_to_context(std::string_view prompt, const std::optional<std::string>& context,
                                       const std::optional<json::Array>& tools, uint64_t max_tokens,
                                       uint64_t context_window);

}  // namespace qel::inference
