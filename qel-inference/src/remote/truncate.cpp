#include "qel/inference/remote/truncate.hpp"

#include "qel/base/log.hpp"
#include "qel/base/text.hpp"

namespace qel::inference {

namespace {
uint64_t estimate(size_t bytes) { return bytes < 4 ? 1 : bytes / 4; }
}  // namespace

std::string truncate_prompt_to_context(std::string_view prompt, const std::optional<std::string>& context,
                                       const std::optional<json::Array>& tools, uint64_t max_tokens,
                                       uint64_t context_window) {
  uint64_t tool_tokens = tools ? estimate(json::to_string(json::Value(*tools)).size()) : 0;
  uint64_t context_tokens = context ? estimate(context->size()) : 0;
  uint64_t reserve = max_tokens + context_tokens + tool_tokens + 100;
  uint64_t available = context_window > reserve ? context_window - reserve : 0;
  uint64_t prompt_tokens = estimate(prompt.size());
  if (prompt_tokens <= available) return std::string(prompt);
  QEL_WARN("qel_inference::remote", "truncating prompt to fit context window (prefer compaction via qel-memgine)",
           {"prompt_tokens", prompt_tokens}, {"available_tokens", available}, {"context_window", context_window});
  // available * 4 cannot exceed the prompt's length here, so no overflow.
  uint64_t keep = available * 4;
  if (prompt.size() <= keep) return std::string(prompt);
  size_t start = prompt.size() - keep;
  if (keep != 0) {
    while (start < prompt.size() && (static_cast<unsigned char>(prompt[start]) & 0xC0) == 0x80) ++start;
  }
  std::string_view tail = prompt.substr(start);
  size_t cut = tail.find('\n');
  if (cut == std::string_view::npos) cut = tail.find(' ');
  if (cut == std::string_view::npos) cut = 0;
  tail = text::trim_start(tail.substr(cut));
  return "[...truncated...]\n" + std::string(tail);
}

}  // namespace qel::inference
