#include "qel/base/user_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "qel/base/os_error.hpp"

namespace qel {

namespace {

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

FileError os_failure(int err, const std::string& path) {
  return FileError{FileFault::os, err, path, os_error_text(err)};
}

FileError refusal(FileFault fault, int err, const std::string& path, std::string text) {
  return FileError{fault, err, path, std::move(text)};
}

FileError not_a_file(mode_t mode, const std::string& path) {
  // A folder gets the system's own answer, the one reading it would give.
  if (S_ISDIR(mode)) return os_failure(EISDIR, path);
  return refusal(FileFault::not_regular, EINVAL, path, fmt::format("not a regular file ({})", file_kind_name(mode)));
}

bool writable_kind(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); }

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A failed open. A socket (and a named pipe without a reader, opened for
// writing) gives ENXIO, which says nothing clear: name what is there instead.
FileError open_failure(int err, const std::string& path) {
  struct stat st {};
  if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) {
    return not_a_file(st.st_mode, path);
  }
  return os_failure(err, path);
}

// What an open is for, and so which kinds of file it takes.
enum class Wanted { reading, writing, directory };

// The refusal of an open descriptor of kind `mode`, or nullopt when the kind
// is the wanted one.
std::optional<FileError> wrong_kind(Wanted wanted, mode_t mode, const std::string& path) {
  switch (wanted) {
    case Wanted::reading:
      if (S_ISREG(mode)) return std::nullopt;
      break;
    case Wanted::writing:
      if (writable_kind(mode)) return std::nullopt;
      break;
    case Wanted::directory:
      if (S_ISDIR(mode)) return std::nullopt;
      return os_failure(ENOTDIR, path);
  }
  return not_a_file(mode, path);
}

// What the result of a non-blocking open becomes: a UserFile when its kind is
// the wanted one (O_NONBLOCK cleared for a file, so that its reads and writes
// wait as usual), otherwise the refusal (the descriptor closed). Takes errno
// of a failed open, so nothing may run between the open and this call.
std::expected<UserFile, FileError> adopt(int fd, const std::string& path, Wanted wanted) {
  if (fd < 0) return std::unexpected(open_failure(errno, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_failure(err, path));
  }
  UserFile file(fd, st, path);
  if (auto refused = wrong_kind(wanted, st.st_mode, path)) return std::unexpected(std::move(*refused));
  if (wanted == Wanted::directory) return file;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_failure(errno, path));
  return file;
}

}  // namespace

std::string FileError::message() const { return fmt::format("'{}': {}", path, text); }

std::string FileError::os_text_or_message() const {
  if (fault == FileFault::os) return text;
  if (fault == FileFault::lock_busy) return fmt::format("{} ('{}': {})", text, path, os_error_text(errnum));
  return message();
}

std::string_view file_kind_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

UserFile::UserFile(UserFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), st_(o.st_), path_(std::move(o.path_)) {}

UserFile& UserFile::operator=(UserFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    st_ = o.st_;
    path_ = std::move(o.path_);
  }
  return *this;
}

UserFile::~UserFile() {
  if (fd_ >= 0) ::close(fd_);
}

int UserFile::release() noexcept { return std::exchange(fd_, -1); }

std::expected<std::size_t, FileError> UserFile::read_some(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd_, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno, path_));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::expected<std::string, FileError> UserFile::read_all(std::size_t max_bytes) {
  const auto too_large = [&] {
    return refusal(FileFault::too_large, EFBIG, path_,
                   fmt::format("larger than the limit of {} bytes", max_bytes));
  };
  // The size from fstat is only a hint (the file may grow or shrink, procfs
  // says 0): the limit holds for the bytes actually read.
  const std::uint64_t hint = size();
  if (hint > max_bytes) return std::unexpected(too_large());
  const std::size_t cap = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hint, cap)) + 1);
  char buf[65536];
  while (out.size() < cap) {
    const std::size_t want = std::min(sizeof buf, cap - out.size());
    const ssize_t r = ::read(fd_, buf, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno, path_));
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  if (out.size() > max_bytes) return std::unexpected(too_large());
  return out;
}

std::expected<UserFile, FileError> open_regular_file(const std::string& path) {
  if (has_nul(path)) return std::unexpected(refusal(FileFault::os, EINVAL, path, std::string(kNulInPath)));
  return adopt(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), path, Wanted::reading);
}

std::expected<UserFile, FileError> open_regular_file_at(int dir_fd, const std::string& name,
                                                        const std::string& display_path, bool follow_links) {
  if (has_nul(name)) return std::unexpected(refusal(FileFault::os, EINVAL, display_path, std::string(kNulInPath)));
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  return adopt(::openat(dir_fd, name.c_str(), flags), display_path, Wanted::reading);
}

std::expected<UserFile, FileError> open_directory(const std::string& path) {
  if (has_nul(path)) return std::unexpected(refusal(FileFault::os, EINVAL, path, std::string(kNulInPath)));
  return adopt(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), path,
               Wanted::directory);
}

std::expected<std::string, FileError> read_regular_file(const std::string& path, std::size_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file).error());
  return file->read_all(max_bytes);
}

std::expected<UserFile, FileError> open_for_writing(const std::string& path, int flags, mode_t mode) {
  if (has_nul(path)) return std::unexpected(refusal(FileFault::os, EINVAL, path, std::string(kNulInPath)));
  return adopt(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode), path, Wanted::writing);
}

std::expected<void, FileError> check_write_target(const std::string& path) {
  if (has_nul(path)) return std::unexpected(refusal(FileFault::os, EINVAL, path, std::string(kNulInPath)));
  struct stat st {};
  // A missing path, and a folder, are left to the open, which says what is
  // wrong in the system's words; so is a character device (/dev/null).
  if (::stat(path.c_str(), &st) != 0) return {};
  if (writable_kind(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return std::unexpected(not_a_file(st.st_mode, path));
}

}  // namespace qel
