#include "backend/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qel/base/os_error.hpp"

namespace qel::inference::backend {

std::expected<int, std::string> open_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_os_error_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string err = last_os_error_text();
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  // Reads of a regular file never block; clear the flag all the same so that
  // the descriptor behaves as an ordinary one.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace qel::inference::backend
