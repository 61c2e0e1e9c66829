#include "agent_basics/dir_reader.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent_basics/common.hpp"
#include "qel/base/os_error.hpp"
#include "qel/base/user_file.hpp"

namespace qel::engine::agent_basics::detail {

std::string DirError::message(const std::string& dir) const {
  if (entry) return fmt::format("failed to read dir entry: {}", os_error_text(err));
  if (err == 0) return fmt::format("failed to read dir '{}': {}", display(dir), kNulInPath);
  return fmt::format("failed to read dir '{}': {}", display(dir), os_error_text(err));
}

std::expected<DirListing, DirError> read_dir_names(const std::string& dir) {
  if (has_nul(dir)) return std::unexpected(DirError{false, 0});
  // Opened as a folder only, without waiting on whatever else the path names.
  auto folder = open_directory(dir);
  if (!folder) return std::unexpected(DirError{false, folder.error().errnum});
  DIR* d = ::fdopendir(folder->fd());
  if (!d) return std::unexpected(DirError{false, errno});
  folder->release();  // closedir closes it
  DirListing out;
  struct stat st {};
  if (::fstat(::dirfd(d), &st) == 0) out.id = {st.st_dev, st.st_ino};
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(DirError{true, err});
      return out;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.names.emplace_back(e->d_name);
  }
}

}  // namespace qel::engine::agent_basics::detail
