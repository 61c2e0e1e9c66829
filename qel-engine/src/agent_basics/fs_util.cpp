#include "agent_basics/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "qel/base/id.hpp"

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

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int replace_file_contents(const std::string& path, std::string_view data) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return errno;
    target = real.get();
    if (::stat(target.c_str(), &st) != 0) return errno;
  }
  std::string_view t = target;
  std::size_t slash = t.rfind('/');
  std::string dir(slash == std::string_view::npos ? std::string_view(".") : t.substr(0, slash + 1));
  std::string base(slash == std::string_view::npos ? t : t.substr(slash + 1));
  std::string tmp = dir + "." + base + ".tmp-" + new_id();

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = write_all(fd, data);
  if (err == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
  if (err == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Keeping the owner needs privileges; without them the file becomes ours.
    (void)::fchown(fd, st.st_uid, st.st_gid);
    if (::fchmod(fd, st.st_mode & 07777) != 0) err = errno;  // chown may clear set-id bits
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace qel::engine::agent_basics::detail
