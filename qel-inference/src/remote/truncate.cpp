#include "qel/inference/remote/truncate.hpp"

#include <algorithm>

#include "qel/base/log.hpp"
#include "qel/base/text.hpp"

namespace qel::inference {

namespace {

constexpr std::string_view kMarker = "[...truncated...]\n";

uint64_t estimate(size_t bytes) { return bytes < 4 ? 1 : bytes / 4; }

// The estimates of one prompt against one window.
struct Budget {
  uint64_t reserve = 0;        // max_tokens, context, tools and the margin of 100
  uint64_t available = 0;      // what is left of the window for the prompt
  uint64_t prompt_tokens = 0;  // the prompt's estimate
  bool fits() const { return prompt_tokens <= available; }
};

Budget budget_of(std::string_view prompt, const std::optional<std::string>& context,
                 const std::optional<json::Array>& tools, uint64_t max_tokens, uint64_t context_window) {
  Budget b;
  uint64_t tool_tokens = tools ? estimate(json::to_string(json::Value(*tools)).size()) : 0;
  uint64_t context_tokens = context ? estimate(context->size()) : 0;
  // Saturating: a max_tokens near 2^64 must not wrap around into a small reserve.
  b.reserve = max_tokens > UINT64_MAX - context_tokens - tool_tokens - 100
                  ? UINT64_MAX
                  : max_tokens + context_tokens + tool_tokens + 100;
  b.available = context_window > b.reserve ? context_window - b.reserve : 0;
  b.prompt_tokens = estimate(prompt.size());
  return b;
}

// The end of a prompt that does not fit: its last available * 4 bytes, from a
// character boundary, without the partial first line (or word) and the white
// space before the rest. Empty when nothing of the prompt's text is left.
std::string_view kept_tail(std::string_view prompt, uint64_t available) {
  // available * 4 cannot exceed the prompt's length here, so no overflow.
  uint64_t keep = available * 4;
  size_t start = prompt.size() - keep;
  if (keep != 0) {
    while (start < prompt.size() && (static_cast<unsigned char>(prompt[start]) & 0xC0) == 0x80) ++start;
  }
  std::string_view tail = prompt.substr(start);
  size_t cut = tail.find('\n');
  if (cut == std::string_view::npos) cut = tail.find(' ');
  if (cut == std::string_view::npos) cut = 0;
  return text::trim_start(tail.substr(cut));
}

}  // namespace

std::optional<std::string> fit_context_to_window(std::string_view context, std::string_view prompt,
                                                 const std::optional<json::Array>& tools, uint64_t max_tokens,
                                                 uint64_t context_window) {
  if (context.empty()) return std::nullopt;
  // What the window holds besides the context: the budget of a request
  // without one, whose prompt then fits whole.
  const Budget b = budget_of(prompt, std::nullopt, tools, max_tokens, context_window);
  if (!b.fits()) return std::nullopt;
  const uint64_t room = b.available - b.prompt_tokens;
  if (estimate(context.size()) <= room) return std::string(context);
  // Whole lines from the start, within room * 4 bytes (room cannot be large here).
  const std::size_t keep = static_cast<std::size_t>(std::min<uint64_t>(room * 4, context.size()));
  const std::size_t end = context.rfind('\n', keep);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view kept = context.substr(0, end);
  while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' ')) kept.remove_suffix(1);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

std::string truncate_prompt_to_context(std::string_view prompt, const std::optional<std::string>& context,
                                       const std::optional<json::Array>& tools, uint64_t max_tokens,
                                       uint64_t context_window) {
  const Budget b = budget_of(prompt, context, tools, max_tokens, context_window);
  if (b.fits()) return std::string(prompt);
  QEL_WARN("qel_inference::remote", "truncating prompt to fit context window (prefer compaction via qel-memgine)",
           {"prompt_tokens", b.prompt_tokens}, {"available_tokens", b.available}, {"context_window", context_window});
  if (prompt.size() <= b.available * 4) return std::string(prompt);
  return std::string(kMarker) + std::string(kept_tail(prompt, b.available));
}

std::expected<std::string, InferenceError> fit_prompt_to_context(std::string_view prompt,
                                                                 const std::optional<std::string>& context,
                                                                 const std::optional<json::Array>& tools,
                                                                 uint64_t max_tokens, uint64_t context_window,
                                                                 std::string_view model) {
  const Budget b = budget_of(prompt, context, tools, max_tokens, context_window);
  if (!b.fits() && !prompt.empty() && prompt.size() > b.available * 4 && kept_tail(prompt, b.available).empty()) {
    std::string why = "the prompt of " + std::to_string(prompt.size()) + " bytes (about " +
                      std::to_string(b.prompt_tokens) + " tokens) does not fit the context window of model " +
                      std::string(model) + ": context_length " + std::to_string(context_window) + ", max_tokens " +
                      std::to_string(max_tokens);
    const uint64_t others = b.reserve == UINT64_MAX ? 0 : b.reserve - max_tokens - 100;
    if (others != 0) why += ", context and tool definitions about " + std::to_string(others) + " tokens";
    why += " and a margin of 100 tokens leave no room for any of its text; pass a smaller max_tokens or a shorter "
           "prompt";
    return std::unexpected(InferenceError::invalid_request(std::move(why)));
  }
  return truncate_prompt_to_context(prompt, context, tools, max_tokens, context_window);
}

}  // namespace qel::inference
