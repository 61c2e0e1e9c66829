#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "qel/base/os_error.hpp"
#include "replace_file.hpp"

namespace qel::ffi {

namespace {

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> write_in_place(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_os_error_text());
  auto written = write_all(fd, text);
  if (::close(fd) != 0 && written) return std::unexpected(last_os_error_text());
  return written;
}

// The file a path finally names: links followed, the last one may dangle.
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) return path;
    std::string target(buf, static_cast<std::size_t>(n));
    if (!target.empty() && target.front() != '/') {
      std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
  return path;
}

}  // namespace

std::expected<void, std::string> replace_file(const std::string& path, std::string_view text) {
  const std::string target = resolve_links(path);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, text);

  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device rd;
  const std::string tmp = fmt::format("{}.{}.tmp-{:08x}", dir, base, rd());
  const mode_t mode = exists ? (st.st_mode & 07777) : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_os_error_text());
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(why));
  };
  if (auto w = write_all(fd, text); !w) return fail(w.error());
  if (exists && ::fchmod(fd, mode) != 0) return fail(last_os_error_text());  // umask may have cut it
  if (::fsync(fd) != 0) return fail(last_os_error_text());
  if (::close(fd) != 0) {
    std::string why = last_os_error_text();
    ::unlink(tmp.c_str());
    return std::unexpected(why);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string why = last_os_error_text();
    ::unlink(tmp.c_str());
    return std::unexpected(why);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = last_os_error_text();
      ::close(fd);
      return std::unexpected(why);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qel::ffi
