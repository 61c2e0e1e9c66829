#include "qel/inference/atomic_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <random>
#include <thread>

namespace qel::inference {

namespace fs = std::filesystem;

namespace {
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Closes descriptors on a thread of its own. A file replaced by a rename is
// freed when its last descriptor closes, and freeing may wait for the disk
// (a file system that discards freed blocks does so synchronously): holding
// the old file open across the rename moves that wait here, off the writer.
class Closer {
 public:
  static void close_later(int fd) { instance()->push(fd); }

  // While held, the threads take no descriptor: replaced files wait in the
  // queue, as they do behind a slow disk, for as long as a test needs.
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
  static constexpr size_t kMaxQueued = 64;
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
}  // namespace

void hold_closing_threads(bool held) { Closer::hold(held); }

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view text, bool lock,
                                                       bool sync) {
  std::optional<FileLock> held;
  if (lock) {
    auto l = FileLock::acquire(fs::path(target.string() + ".lock"));
    if (!l) return std::unexpected(l.error());
    held.emplace(std::move(*l));
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(errno_text(e));
    }
    off += static_cast<size_t>(n);
  }
  if ((sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  }
  // Without a flush to disk the caller wants a quick rewrite: the file being
  // replaced stays open until the rename is done, so it is freed on the
  // closing thread rather than by the rename on this one.
  const int replaced = sync ? -1 : ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    if (replaced >= 0) ::close(replaced);
    return std::unexpected(errno_text(e));
  }
  if (replaced >= 0) Closer::close_later(replaced);
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qel::inference
