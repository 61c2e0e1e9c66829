#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent_basics/common.hpp"
#include "agent_basics/fs_util.hpp"
#include "qel/base/file_replace.hpp"
#include "qel/base/os_error.hpp"
#include "qel/base/user_file.hpp"
#include "qel/engine/agent_basics.hpp"

namespace qel::engine::agent_basics {

using namespace detail;

ToolResult write_file(const json::Value& params) {
  constexpr std::string_view tool = "write_file";
  auto path_param = text_param(params, "path");
  if (!path_param) return std::unexpected(missing(tool, "path"));
  auto content = text_param(params, "content");
  if (!content) return std::unexpected(missing(tool, "content"));
  const bool append = flag_param(params, "append").value_or(false);

  auto path = resolve_path(*path_param, tool);
  if (!path) return std::unexpected(std::move(path).error());
  // Refused before any folder is made: a later write in the folder would
  // remove a file of such a name. (A path holding a NUL byte fails below.)
  if (auto checked = check_not_temporary_name(*path); !checked && !has_nul(*path)) {
    return std::unexpected(io_error(tool, fmt::format("failed to {} file '{}': {}", append ? "open" : "write",
                                                      display(*path), checked.error().text)));
  }

  if (auto parent = parent_dir(*path)) {
    if (has_nul(*parent)) {
      return std::unexpected(
          io_error(tool, fmt::format("failed to create parent dir '{}': {}", display(*parent), kNulInPath)));
    }
    if (int err = create_dir_all(*parent); err != 0) {
      return std::unexpected(io_error(
          tool, fmt::format("failed to create parent dir '{}': {}", display(*parent), os_error_text(err))));
    }
  }

  if (has_nul(*path)) {
    return std::unexpected(io_error(tool, fmt::format("failed to {} file '{}': {}", append ? "open" : "write",
                                                      display(*path), kNulInPath)));
  }
  // Opened without waiting and refused unless it is a file or a character
  // device: a named pipe would wait for a reader for ever.
  if (!append) {
    // A plain overwrite: create or truncate, then write.
    auto file = open_for_writing(*path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) {
      return std::unexpected(
          io_error(tool, fmt::format("failed to write file '{}': {}", display(*path), file.error().text)));
    }
    int err = write_all(file->fd(), *content);
    if (::close(file->release()) != 0 && err == 0) err = errno;
    if (err != 0) {
      return std::unexpected(
          io_error(tool, fmt::format("failed to write file '{}': {}", display(*path), os_error_text(err))));
    }
  } else {
    auto file = open_for_writing(*path, O_WRONLY | O_APPEND | O_CREAT);
    if (!file) {
      return std::unexpected(
          io_error(tool, fmt::format("failed to open file '{}': {}", display(*path), file.error().text)));
    }
    int err = write_all(file->fd(), *content);
    if (::close(file->release()) != 0 && err == 0) err = errno;
    if (err != 0) {
      return std::unexpected(
          io_error(tool, fmt::format("failed to append file '{}': {}", display(*path), os_error_text(err))));
    }
  }

  json::Object out;
  out.emplace("path", display(*path));
  out.emplace("bytes_written", static_cast<std::uint64_t>(content->size()));
  out.emplace("append", append);
  return json::Value(std::move(out));
}

}  // namespace qel::engine::agent_basics
