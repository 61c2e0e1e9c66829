#pragma once
// Fitting a prompt to a hosted model's context window before it is sent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference {

// Keeps the end of the prompt so that prompt, context, tools, max_tokens and
// a margin of 100 tokens (4 bytes a token) fit the window; a cut prompt starts
// "[...truncated...]\n" at a line (or word) boundary and logs a warning.
std::string truncate_prompt_to_context(std::string_view prompt, const std::optional<std::string>& context,
                                       const std::optional<json::Array>& tools, uint64_t max_tokens,
                                       uint64_t context_window);

// A memory context fitted to a window beside a prompt that must fit whole:
// the context as it is when prompt, context, tools, max_tokens and the margin
// of 100 tokens fit; otherwise its first lines that do (whole lines only);
// nullopt when none does, or when the prompt itself leaves no room.
std::optional<std::string> fit_context_to_window(std::string_view context, std::string_view prompt,
                                                 const std::optional<json::Array>& tools, uint64_t max_tokens,
                                                 uint64_t context_window);

// truncate_prompt_to_context, except that a prompt of which no text would be
// left is refused (InferenceError::InvalidRequest, naming the model, the
// window, max_tokens and the prompt's size) instead of becoming the marker
// alone: a provider answering "[...truncated...]" answers nothing asked.
std::expected<std::string, InferenceError> fit_prompt_to_context(std::string_view prompt,
                                                                 const std::optional<std::string>& context,
                                                                 const std::optional<json::Array>& tools,
                                                                 uint64_t max_tokens, uint64_t context_window,
                                                                 std::string_view model);

}  // namespace qel::inference
