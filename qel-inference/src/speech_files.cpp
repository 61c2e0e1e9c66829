/*
 * Guards the speech code's file access. read_regular_file opens first and then examines the open
 * descriptor, while refuse_special_file only looks at a path that another program will open.
 */
#include "speech_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qel/base/os_error.hpp"
#include "qel/inference/speech_runtime.hpp"

namespace qel::inference::speech_detail {

namespace {

std::string not_regular(const std::filesystem::path& p) { return display_path(p) + ": not a regular file"; }

}  // namespace

std::expected<std::string, InferenceError> read_regular_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of started programs, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(InferenceError::io(os_error_text(errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(InferenceError::io(os_error_text(err)));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(InferenceError::io(os_error_text(EISDIR)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(InferenceError::io(not_regular(path)));
  }
  std::string out;
  // The size is only a hint; the loop reads to the end even if the file grows or shrinks
  // meanwhile.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(InferenceError::io(os_error_text(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, InferenceError> refuse_special_file(const std::string& path) {
  struct stat st;
  // Any stat failure passes, leaving the error to whoever opens the path.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  return std::unexpected(InferenceError::io(not_regular(path)));
}

}  // namespace qel::inference::speech_detail
