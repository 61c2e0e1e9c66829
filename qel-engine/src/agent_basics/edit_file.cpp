#include <fmt/format.h>

#include "agent_basics/common.hpp"
#include "qel/base/file_replace.hpp"
#include "qel/base/text.hpp"
#include "qel/engine/agent_basics.hpp"

namespace qel::engine::agent_basics {

using namespace detail;

namespace {

// Non-overlapping occurrences, scanning from the start; the empty needle
// occurs at every character boundary (once in the empty text).
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return text::char_count(text) + 1;
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

Error edit_error(std::string_view tool, std::string message) {
  return Error{ErrorCode::edit_mismatch, std::string(tool), std::move(message)};
}

}  // namespace

ToolResult edit_file(const json::Value& params) {
  constexpr std::string_view tool = "edit_file";
  auto path_param = text_param(params, "path");
  if (!path_param) return std::unexpected(missing(tool, "path"));
  auto old_text = text_param(params, "old_text");
  if (!old_text) return std::unexpected(missing(tool, "old_text"));
  auto new_text = text_param(params, "new_text");
  if (!new_text) return std::unexpected(missing(tool, "new_text"));

  auto path = resolve_path(*path_param, tool);
  if (!path) return std::unexpected(std::move(path).error());
  auto text = read_text(*path);
  if (!text) {
    return std::unexpected(io_error(tool, fmt::format("failed to read file '{}': {}", display(*path), text.error().text)));
  }

  std::size_t found = count_occurrences(*text, *old_text);
  if (found == 0) {
    return std::unexpected(edit_error(tool, fmt::format("old_text not found in '{}'", display(*path))));
  }
  if (found > 1) {
    return std::unexpected(edit_error(
        tool, fmt::format("old_text found {} times in '{}' and must match uniquely", found, display(*path))));
  }
  std::string edited = *text;
  edited.replace(edited.find(*old_text), old_text->size(), *new_text);
  // Replaced through a rename where that is safe; otherwise written in
  // place, refused exactly where writing the file in place would be. The
  // error's text without its path: the message names the path already.
  if (auto written = replace_file_content(*path, edited); !written) {
    return std::unexpected(
        io_error(tool, fmt::format("failed to write file '{}': {}", display(*path), written.error().text)));
  }

  json::Object out;
  out.emplace("edited", display(*path));
  out.emplace("diff_summary",
              fmt::format("replaced {} lines with {} lines", count_lines(*old_text), count_lines(*new_text)));
  return json::Value(std::move(out));
}

}  // namespace qel::engine::agent_basics
