#include <fmt/format.h>

#include "qel/engine/agent_basics.hpp"

namespace qel::engine::agent_basics {

ToolResult execute(std::string_view tool, const json::Value& params) {
  if (tool == "read_file") return read_file(params);
  if (tool == "write_file") return write_file(params);
  if (tool == "edit_file") return edit_file(params);
  if (tool == "list_dir") return list_dir(params);
  if (tool == "find_files") return find_files(params);
  if (tool == "grep_files") return grep_files(params);
  if (tool == "calculate") return calculate(params);
  return std::unexpected(
      Error{ErrorCode::no_handler, std::string(tool), fmt::format("no handler for tool '{}'", tool)});
}

}  // namespace qel::engine::agent_basics
