#include "qel/base/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "qel/base/id.hpp"

namespace qel {

namespace {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now and reports the close's own error (0 when it succeeded).
  int close() noexcept {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Errors by which a folder refuses a new entry or a rename, while the file
// itself may still be written: the in-place write is then the way.
bool folder_refuses(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV;
}

enum class Outcome : std::uint8_t { replaced, write_in_place, failed };
struct Attempt {
  Outcome outcome;
  int err = 0;
};

// The temporary file and the rename. Failures that concern only the folder
// or the ownership send the caller to the in-place write; failures writing
// the new content (a full disk) are errors, with the file untouched.
Attempt replace_by_rename(const std::string& path, const struct stat& st, std::string_view content) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return {Outcome::write_in_place};
  const std::string target = real.get();
  const std::size_t slash = target.rfind('/');
  const std::string dir = target.substr(0, slash + 1);
  const std::string tmp = dir + "." + target.substr(slash + 1) + ".tmp-" + new_id();

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    return folder_refuses(err) ? Attempt{Outcome::write_in_place} : Attempt{Outcome::failed, err};
  }
  auto discard = [&](Attempt a) {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmp.c_str());
    return a;
  };
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    // Keeping another owner or group needs the right to give it; without it
    // the replacement would take the file over.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) return discard({Outcome::write_in_place});
  }
  // After the chown, which may clear set-id bits.
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return discard({Outcome::write_in_place});
  if (int err = write_all(fd.get(), content); err != 0) return discard({Outcome::failed, err});
  if (::fsync(fd.get()) != 0) return discard({Outcome::failed, errno});
  if (int err = fd.close(); err != 0) return discard({Outcome::failed, err});
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return discard(folder_refuses(err) ? Attempt{Outcome::write_in_place} : Attempt{Outcome::failed, err});
  }
  return {Outcome::replaced};
}

}  // namespace

std::expected<void, int> replace_file_content(const std::string& path, std::string_view content) {
  // Opening for writing first asks the file itself (and every link on the
  // way to it) whether it may be written, exactly as a plain write would.
  bool created = false;
  int opened = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (opened < 0 && errno == ENOENT) {
    opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    created = opened >= 0;
  }
  if (opened < 0) return std::unexpected(errno);
  Fd fd(opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);

  // A fresh file has nothing to protect; another hard link would be split
  // off by a rename; only a regular file can be renamed over.
  if (!created && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    const Attempt a = replace_by_rename(path, st, content);
    if (a.outcome == Outcome::replaced) return {};
    if (a.outcome == Outcome::failed) return std::unexpected(a.err);
  }
  if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(errno);
  if (int err = write_all(fd.get(), content); err != 0) return std::unexpected(err);
  if (int err = fd.close(); err != 0) return std::unexpected(err);
  return {};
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

}  // namespace qel
