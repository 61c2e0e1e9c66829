// Path resolution and the directory walk shared by find_files and grep_files.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent_basics/common.hpp"
#include "agent_basics/dir_reader.hpp"
#include "qel/base/os_error.hpp"
#include "qel/engine/agent_basics.hpp"

namespace qel::engine::agent_basics {

using namespace detail;

std::expected<std::string, Error> resolve_path(std::string_view path, std::string_view tool) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    return std::unexpected(io_error(tool, fmt::format("failed to resolve working directory: {}", last_os_error_text())));
  }
  return join_path(cwd.get(), path);
}

std::expected<void, Error> walk_dir(const std::string& start,
                                    const std::function<void(const std::string&)>& visit,
                                    std::string_view tool) {
  struct stat st {};
  if (!has_nul(start) && ::stat(start.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    visit(start);
    return {};
  }

  // One frame per directory on the current path: its entries, read whole with
  // the directory closed again before anything below it is opened.
  struct Frame {
    std::string path;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::pair<dev_t, ino_t> id;
  };
  std::vector<Frame> stack;
  std::set<std::pair<dev_t, ino_t>> on_path;  // directories the walk is inside

  auto enter = [&](std::string path) -> std::expected<void, Error> {
    auto listing = read_dir_names(path);
    if (!listing) {
      return std::unexpected(io_error(tool, listing.error().message(path)));
    }
    on_path.insert(listing->id);
    stack.push_back(Frame{std::move(path), std::move(listing->names), 0, listing->id});
    return {};
  };

  if (auto r = enter(start); !r) return r;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      on_path.erase(top.id);
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    if (excluded_name(display(name))) continue;
    std::string full = join_path(top.path, name);
    if (::lstat(full.c_str(), &st) != 0) {
      return std::unexpected(io_error(
          tool, fmt::format("failed to read metadata for '{}': {}", display(full), last_os_error_text())));
    }
    if (S_ISREG(st.st_mode)) {
      visit(full);
    } else if (S_ISDIR(st.st_mode)) {
      // A directory already on the path (a bind mount of an ancestor) would
      // make the walk endless: it is passed over.
      if (on_path.contains({st.st_dev, st.st_ino})) continue;
      if (auto r = enter(std::move(full)); !r) return r;
    }
    // Symbolic links, sockets, devices and pipes are passed over.
  }
  return {};
}

}  // namespace qel::engine::agent_basics
