/*
 * Cuts the likeliest JSON object or array out of free text, such as prose with code fences. Fenced
 * blocks are tried first and a bracket scan over the whole text comes last. Nothing is parsed
 * here, so the text returned may still be invalid JSON.
 */
#include "qel/ir/json_extract.hpp"

#include "qel/base/text.hpp"

namespace qel::ir {
namespace {

constexpr std::string_view kFence = "```";

// The text between the first `opening` and the next fence mark after it,
// trimmed of white space; nothing when either is missing.
std::optional<std::string_view> fenced_block(std::string_view text, std::string_view opening) {
  const std::size_t start = text.find(opening);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(start + opening.size());
  const std::size_t end = rest.find(kFence);
  if (end == std::string_view::npos) return std::nullopt;
  return text::trim(rest.substr(0, end));
}

// The empty test must come before front(), which is undefined on an empty view.
bool starts_with_any(std::optional<std::string_view> block, std::string_view firsts) {
  return block && !block->empty() && firsts.find(block->front()) != std::string_view::npos;
}

}  // namespace

// Only the given pair is counted, outside strings: "(a (b) c)" goes through depths 1, 2, 1, 0 and
// ends at the last bracket.
std::optional<std::string> extract_balanced(std::string_view text, char open, char close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (in_string && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (in_string) {
      // inside a string nothing counts
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      // depth >= 1 here: the scan starts at an opening, and returns when it closes.
      if (--depth == 0) return std::string(text.substr(start, i - start + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_json_object(std::string_view text) {
  if (auto b = fenced_block(text, "```json"); starts_with_any(b, "{")) return std::string(*b);
  // With the newline in the mark, a fence tagged with a language does not match here and is left
  // to the next step.
  if (auto b = fenced_block(text, "```\n"); starts_with_any(b, "{")) return std::string(*b);
  if (auto b = fenced_block(text, kFence)) {
    // Skips a language tag or code before the object, as in "d = {...}".
    const std::size_t brace = b->find('{');
    if (brace != std::string_view::npos) {
      if (auto span = extract_balanced(b->substr(brace), '{', '}')) return span;
    }
  }
  return extract_balanced(text, '{', '}');
}

std::optional<std::string> extract_json_array(std::string_view text) {
  // An object in a json fence is accepted too, so the result need not be an array.
  if (auto b = fenced_block(text, "```json"); starts_with_any(b, "[{")) return std::string(*b);
  if (auto b = fenced_block(text, kFence); starts_with_any(b, "[")) return std::string(*b);
  return extract_balanced(text, '[', ']');
}

}  // namespace qel::ir
