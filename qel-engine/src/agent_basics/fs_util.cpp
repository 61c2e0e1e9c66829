#include "agent_basics/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel::engine::agent_basics::detail {

namespace {

std::string_view trim_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> parent_dir(std::string_view path) {
  std::string_view p = trim_trailing_slashes(path);
  if (p == "/") return std::nullopt;
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = trim_trailing_slashes(p.substr(0, slash));
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

int create_dir_all(const std::string& dir) {
  if (dir.empty() || is_dir(dir)) return 0;
  // Every prefix that ends before a "/", then the whole path, from the root down.
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = dir.find('/', pos);
    std::string prefix = slash == std::string::npos ? dir : dir.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0) {
      int err = errno;
      if (!is_dir(prefix)) return err;
    }
    if (slash == std::string::npos) return 0;
    pos = slash + 1;
  }
}

}  // namespace qel::engine::agent_basics::detail
