// The built-in tool "list_dir": the entries of one folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "agent_basics/common.hpp"
#include "agent_basics/dir_reader.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/os_error.hpp"
#include "qel/engine/agent_basics.hpp"

namespace qel::engine::agent_basics {

using namespace detail;

// One level only: "recursive" and "pattern" are accepted and not used.
ToolResult list_dir(const json::Value& params) {
  constexpr std::string_view tool = "list_dir";
  auto path = resolve_path(text_param(params, "path").value_or("."), tool);
  if (!path) return std::unexpected(std::move(path).error());
  auto listing = read_dir_names(*path);
  if (!listing) return std::unexpected(io_error(tool, listing.error().message(*path)));

  json::Array entries;
  for (const std::string& raw : listing->names) {
    std::string name = display(raw);
    if (excluded_name(name)) continue;
    std::string full = join_path(*path, raw);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      return std::unexpected(
          io_error(tool, fmt::format("failed to read metadata for '{}': {}", name, last_os_error_text())));
    }
    json::Object entry;
    entry.emplace("name", std::move(name));
    entry.emplace("path", display(full));
    entry.emplace("is_dir", S_ISDIR(st.st_mode));  // a link to a directory is not one
    entry.emplace("size_bytes",
                  S_ISREG(st.st_mode) ? json::Value(static_cast<std::uint64_t>(st.st_size)) : json::Value());
    entries.push_back(std::move(entry));
  }
  json::Object out;
  out.emplace("path", display(*path));
  out.emplace("entries", std::move(entries));
  return json::Value(std::move(out));
}

}  // namespace qel::engine::agent_basics
