#include "qel/base/file_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "qel/base/id.hpp"
#include "qel/base/os_error.hpp"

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
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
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

// Closes descriptors on a few threads of their own (see
// ReplaceOptions::close_replaced_later).
class Closer {
 public:
  static void close_later(int fd) { instance()->push(fd); }

  static void hold(bool held) {
    Closer* c = instance();
    {
      std::lock_guard lock(c->mu_);
      c->held_ = held;
    }
    if (!held) c->cv_.notify_all();
  }

  // Around fork(): the child gets the queue in a known state. It has none of
  // the parent's threads, so it closes its copies of the queued descriptors
  // itself and starts its own threads when it needs them. (A descriptor a
  // thread had already taken, at most one per thread, stays open in the child.)
  static void before_fork() {
    s_mu.lock();
    if (s_closer) s_closer->mu_.lock();
  }
  static void after_fork_in_parent() {
    if (s_closer) s_closer->mu_.unlock();
    s_mu.unlock();
  }
  static void after_fork_in_child() {
    if (Closer* old = s_closer) {
      for (int fd : old->fds_) ::close(fd);
      old->fds_.clear();
      old->mu_.unlock();
      s_closer = nullptr;  // left behind: its threads are the parent's
    }
    s_mu.unlock();
  }

 private:
  Closer() {
    // A few threads: a disk takes several discards at once. Fewer when the
    // system refuses more (none: every writer closes its own).
    for (int i = 0; i < kThreads; ++i) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++threads_;
    }
  }
  static Closer* instance() {
    std::lock_guard lock(s_mu);
    if (!s_closer) s_closer = new Closer();  // never destroyed: descriptors may still be queued at exit
    return s_closer;
  }
  void push(int fd) {
    {
      std::unique_lock lock(mu_);
      if (threads_ == 0 || fds_.size() >= kMaxQueued) {
        // The disk is slower than the rewrites: this writer waits for its
        // own close, so descriptors cannot pile up.
        lock.unlock();
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
    }
    cv_.notify_one();
  }
  static constexpr std::size_t kMaxQueued = 64;
  static constexpr int kThreads = 4;
  [[noreturn]] void run() {
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !held_ && !fds_.empty(); });
        fd = fds_.front();
        fds_.pop_front();
      }
      ::close(fd);
    }
  }

  static inline std::mutex s_mu;
  static inline Closer* s_closer = nullptr;  // guarded by s_mu

  int threads_ = 0;  // set before the closer is shared
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> fds_;  // guarded by mu_
  bool held_ = false;    // guarded by mu_
};

[[maybe_unused]] const int g_closer_fork_handlers =
    ::pthread_atfork(Closer::before_fork, Closer::after_fork_in_parent, Closer::after_fork_in_child);

// Temporary files. Each is named ".{name}.tmp-{pid}-{id}" after the writer's
// process and a fresh id: a writer killed between creating it and the rename
// leaves it behind, and the next write of the same file removes those whose
// process is gone. One of a live process is never removed (nor one of a pid
// that another user's process now has). Files of the earlier form
// ".{name}.tmp-{id}" name no writer: they are removed once a day old, which
// no write in progress is.
constexpr std::string_view kTmpMark = ".tmp-";
constexpr std::time_t kUnnamedWriterAge = 24 * 60 * 60;

std::string temporary_name(const std::string& name) {
  return "." + name + std::string(kTmpMark) + std::to_string(::getpid()) + "-" + new_id();
}

bool is_id(std::string_view s) {
  return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether the temporary file with this suffix (after ".tmp-") was left by a
// writer that is gone.
bool left_by_gone_writer(int dir_fd, const char* entry, std::string_view suffix) {
  const std::size_t dash = suffix.find('-');
  if (dash != std::string_view::npos) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + dash, pid);
    if (ec != std::errc{} || end != suffix.data() + dash || pid <= 0 || !is_id(suffix.substr(dash + 1))) return false;
    return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
  }
  if (!is_id(suffix)) return false;
  struct stat st {};
  if (::fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return std::time(nullptr) - st.st_mtime > kUnnamedWriterAge;
}

// Removes the temporary files of `name` in `dir` that writers now gone left
// behind. Best effort: a folder that cannot be read is left as it is.
void remove_orphaned_temporaries(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = "." + name + std::string(kTmpMark);
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (!entry.starts_with(prefix)) continue;
    if (left_by_gone_writer(::dirfd(d), e->d_name, entry.substr(prefix.size()))) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// What the replacement must be: its mode, and the owner and group to give it
// when they are not the writer's own.
struct Wanted {
  mode_t mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
};

// The temporary file in `dir` and its rename over `target`. Failures that
// concern only the folder or the ownership send the caller to the in-place
// write; failures writing the new content (a full disk) are errors, with the
// file untouched.
Attempt write_and_rename(const std::string& dir, const std::string& name, const Wanted& wanted,
                         std::string_view content, bool sync) {
  const std::string target = dir + name;
  remove_orphaned_temporaries(dir, name);
  const std::string tmp = dir + temporary_name(name);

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
  if (wanted.owner) {
    // Keeping another owner or group needs the right to give it; without it
    // the replacement would take the file over.
    if (::fchown(fd.get(), wanted.owner->first, wanted.owner->second) != 0) return discard({Outcome::write_in_place});
  }
  // After the chown, which may clear set-id bits.
  if (::fchmod(fd.get(), wanted.mode) != 0) return discard({Outcome::write_in_place});
  if (int err = write_all(fd.get(), content); err != 0) return discard({Outcome::failed, err});
  if (sync && ::fsync(fd.get()) != 0) return discard({Outcome::failed, errno});
  if (int err = fd.close(); err != 0) return discard({Outcome::failed, err});
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return discard(folder_refuses(err) ? Attempt{Outcome::write_in_place} : Attempt{Outcome::failed, err});
  }
  return {Outcome::replaced};
}

// Over an existing file: the rename goes to the file that the path finally
// names, so a symbolic link stays a link.
Attempt replace_by_rename(const std::string& path, const struct stat& st, std::string_view content, bool sync) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return {Outcome::write_in_place};
  const std::string target = real.get();
  const std::size_t slash = target.rfind('/');
  Wanted wanted{static_cast<mode_t>(st.st_mode & 07777), std::nullopt};
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) wanted.owner = std::pair(st.st_uid, st.st_gid);
  return write_and_rename(target.substr(0, slash + 1), target.substr(slash + 1), wanted, content, sync);
}

// A missing file made by the rename. Something other than a plain missing
// name (a dangling symbolic link, a name ending in a slash) is left to the
// in-place write, which does what a plain write does with it.
Attempt create_by_rename(const std::string& path, mode_t mode, std::string_view content, bool sync) {
  struct stat st {};
  if (path.empty() || path.back() == '/' || ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    return {Outcome::write_in_place};
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return write_and_rename(dir, name, Wanted{mode, std::nullopt}, content, sync);
}

}  // namespace

void hold_closing_threads(bool held) { Closer::hold(held); }

std::expected<void, FileError> replace_file_content(const std::string& path, std::string_view content,
                                                    const ReplaceOptions& options) {
  const auto failure = [&](int err) { return std::unexpected(FileError{FileFault::os, err, path, os_error_text(err)}); };
  // Opening for writing first asks the file itself (and every link on the
  // way to it) whether it may be written, exactly as a plain write would;
  // the open never waits, and what cannot be written as a file (a named
  // pipe, a socket) is refused there.
  bool created = false;
  auto opened = open_for_writing(path, O_WRONLY);
  if (!opened && opened.error().fault == FileFault::os && opened.error().errnum == ENOENT) {
    if (options.new_file_mode) {
      const Attempt a = create_by_rename(path, *options.new_file_mode, content, options.sync);
      if (a.outcome == Outcome::replaced) return {};
      if (a.outcome == Outcome::failed) return failure(a.err);
    }
    opened = open_for_writing(path, O_WRONLY | O_CREAT, options.new_file_mode.value_or(0666));
    created = opened.has_value();
  }
  if (!opened) return std::unexpected(std::move(opened).error());
  Fd fd(opened->release());
  const struct stat st = opened->stat();

  // A fresh file has nothing to protect; another hard link would be split
  // off by a rename; only a regular file can be renamed over.
  if (!created && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    const Attempt a = replace_by_rename(path, st, content, options.sync);
    if (a.outcome == Outcome::replaced) {
      // This descriptor is the replaced file's last one here.
      if (options.close_replaced_later) Closer::close_later(fd.release());
      return {};
    }
    if (a.outcome == Outcome::failed) return failure(a.err);
  }
  if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return failure(errno);
  if (int err = write_all(fd.get(), content); err != 0) return failure(err);
  if (int err = fd.close(); err != 0) return failure(err);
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
