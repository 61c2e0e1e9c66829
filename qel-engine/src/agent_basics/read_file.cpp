#include <fmt/format.h>

#include "agent_basics/common.hpp"
#include "qel/engine/agent_basics.hpp"

namespace qel::engine::agent_basics {

using namespace detail;

ToolResult read_file(const json::Value& params) {
  constexpr std::string_view tool = "read_file";
  auto path_param = text_param(params, "path");
  if (!path_param) return std::unexpected(missing(tool, "path"));
  const std::uint64_t offset = count_param(params, "offset").value_or(0);
  const std::optional<std::uint64_t> limit = count_param(params, "limit");

  auto path = resolve_path(*path_param, tool);
  if (!path) return std::unexpected(std::move(path).error());
  auto text = read_text(*path);
  if (!text) {
    return std::unexpected(io_error(tool, fmt::format("failed to read file '{}': {}", display(*path), text.error().text)));
  }

  const std::size_t total_lines = count_lines(*text);
  std::string content;
  if (offset == 0 && !limit) {
    content = *text;
  } else {
    std::vector<std::string_view> lines = split_lines(*text);
    const std::uint64_t n = lines.size();
    const std::uint64_t start = std::min<std::uint64_t>(offset, n);
    // start + limit must not wrap: a limit too large for the sum reaches the end.
    const std::uint64_t end = !limit || *limit > n - start ? n : start + *limit;
    for (std::uint64_t i = start; i < end; ++i) {
      if (i > start) content += '\n';
      content += lines[i];
    }
  }
  json::Object out;
  out.emplace("path", display(*path));
  out.emplace("content", std::move(content));
  out.emplace("size_bytes", static_cast<std::uint64_t>(text->size()));
  out.emplace("total_lines", static_cast<std::uint64_t>(total_lines));
  return json::Value(std::move(out));
}

}  // namespace qel::engine::agent_basics
