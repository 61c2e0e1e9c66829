#include "qel/base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace qel {

struct FileLock::Held {
  int fd = -1;  // -1 once a forked child closed its copy
};

namespace {

// Every held lock's descriptor. The mutex is also held across each open of a
// lock file until its registration, so no fork falls between the two: a
// child would otherwise keep a copy of a descriptor that is locked after.
std::mutex g_mu;
std::unordered_set<FileLock::Held*>* g_held = nullptr;  // guarded by g_mu; never freed (used up to exit)

void before_fork() { g_mu.lock(); }
void after_fork_in_parent() { g_mu.unlock(); }
void after_fork_in_child() {
  if (g_held) {
    // Only this process's copies close: the parent's locks stay its own.
    for (FileLock::Held* h : *g_held) {
      ::close(h->fd);
      h->fd = -1;
    }
    g_held->clear();
  }
  g_mu.unlock();
}

[[maybe_unused]] const int g_fork_handlers = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

void unregister(FileLock::Held* h) {
  std::lock_guard lock(g_mu);
  if (g_held) g_held->erase(h);
}

// Opens and registers; the lock is not yet taken.
std::expected<std::unique_ptr<FileLock::Held>, int> open_registered(const std::string& lock_path) {
  auto h = std::make_unique<FileLock::Held>();
  std::lock_guard lock(g_mu);
  h->fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (h->fd < 0) return std::unexpected(errno);
  if (!g_held) g_held = new std::unordered_set<FileLock::Held*>();
  g_held->insert(h.get());
  return h;
}

void drop(std::unique_ptr<FileLock::Held> h) {
  if (!h) return;
  unregister(h.get());
  if (h->fd >= 0) ::close(h->fd);  // closing the last descriptor releases the lock
}

int set_lock(int fd, bool wait) {
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

}  // namespace

FileLock::FileLock(std::unique_ptr<Held> held) noexcept : held_(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    drop(std::move(held_));
    held_ = std::move(o.held_);
  }
  return *this;
}
FileLock::~FileLock() { drop(std::move(held_)); }

std::expected<std::optional<FileLock>, int> FileLock::try_acquire(const std::string& lock_path) {
  auto h = open_registered(lock_path);
  if (!h) return std::unexpected(h.error());
  const int err = set_lock((*h)->fd, false);
  if (err == 0) return std::optional<FileLock>(FileLock(std::move(*h)));
  drop(std::move(*h));
  if (err == EWOULDBLOCK) return std::optional<FileLock>();
  return std::unexpected(err);
}

std::expected<FileLock, int> FileLock::acquire(const std::string& lock_path, std::optional<Deadline> deadline) {
  if (!deadline) {
    auto h = open_registered(lock_path);
    if (!h) return std::unexpected(h.error());
    if (const int err = set_lock((*h)->fd, true); err != 0) {
      drop(std::move(*h));
      return std::unexpected(err);
    }
    return FileLock(std::move(*h));
  }
  // No lock call waits with a time limit: try, and sleep a little longer
  // each time the lock is busy.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto got = try_acquire(lock_path);
    if (!got) return std::unexpected(got.error());
    if (*got) return std::move(**got);
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) return std::unexpected(ETIMEDOUT);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, *deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace qel
