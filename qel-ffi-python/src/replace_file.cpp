#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qel/base/file_replace.hpp"
#include "qel/base/os_error.hpp"
#include "replace_file.hpp"

namespace qel::ffi {

std::expected<void, std::string> replace_file(const std::string& path, std::string_view text) {
  if (auto written = replace_file_content(path, text); !written) return std::unexpected(os_error_text(written.error()));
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
