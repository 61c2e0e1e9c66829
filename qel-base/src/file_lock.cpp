#include "qel/base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace qel {

struct FileLock::Held {
  int fd = -1;          // -1 once a forked child closed its copy
  bool locked = false;  // the flock is taken: its release is stamped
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

// Opens (relative to dir_fd) and registers; the lock is not yet taken.
std::expected<std::unique_ptr<FileLock::Held>, int> open_registered(const std::string& lock_path,
                                                                     int dir_fd = AT_FDCWD) {
  auto h = std::make_unique<FileLock::Held>();
  std::lock_guard lock(g_mu);
  h->fd = ::openat(dir_fd, lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (h->fd < 0) return std::unexpected(errno);
  if (!g_held) g_held = new std::unordered_set<FileLock::Held*>();
  g_held->insert(h.get());
  return h;
}

// Releases the lock (closing the last descriptor of its file description
// does) and forgets the descriptor. Both happen under the mutex: a fork
// between them would leave the child a copy that no handler closes, which
// would hold the lock after this process lets it go, for as long as the child
// lives; a child that then waits for the same lock waits for itself.
void drop(std::unique_ptr<FileLock::Held> h) {
  if (!h) return;
  // The release's time, for those who let the waiters it wakes go first. (fd
  // is -1 in a forked child, whose copy the fork handler closed; only the
  // handler, in the child, changes it.)
  if (h->locked && h->fd >= 0) ::futimens(h->fd, nullptr);
  std::lock_guard lock(g_mu);
  if (g_held) g_held->erase(h.get());
  if (h->fd >= 0) ::close(h->fd);
}

int set_lock(FileLock::Held& h, bool wait) {
  for (;;) {
    if (::flock(h.fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) {
      h.locked = true;
      return 0;
    }
    if (errno == EINTR) continue;
    return errno;
  }
}

// Waiting in turn. flock keeps no queue: a holder that releases the lock and
// takes it again at once (a loop of rewrites) has it back before a waiter
// that the release woke gets to run, and may keep it from that waiter for
// ever. So a waiter shows that it waits: while it waits in flock it holds a
// shared lock on the first byte of the lock file (an open-file-description
// lock, apart from flock's; shared, so that no waiter waits for another's),
// and lets it go once it has the flock. Whoever comes for the lock while a
// waiter shows lets it go first: it does not try the flock until no waiter
// shows or kWokenWaiterGrace has passed since the last release (the lock
// file's time of change, set at each release), time enough for a waiter
// that the release woke to take the lock. A waiter that cannot move (a
// stopped process) thus keeps nobody waiting beyond that grace: nothing it
// holds is waited for. (Its flock request itself holds nobody: a stop takes
// the request out of the kernel's queue, and the call asks again when the
// process resumes.) Where the file system has no such locks, the flock alone
// is waited for.
constexpr auto kWokenWaiterGrace = std::chrono::milliseconds(100);

struct flock first_byte(short type) {
  struct flock f {};
  f.l_type = type;
  f.l_whence = SEEK_SET;
  f.l_start = 0;
  f.l_len = 1;
  return f;
}

// Whether a waiter other than `fd`'s own shows on the lock file.
bool others_wait(int fd) {
  struct flock f = first_byte(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
}

// How long the lock file has gone unchanged (since its last release), or
// zero when that cannot be told or the clock is behind it.
std::chrono::nanoseconds since_last_release(int fd) {
  struct stat st {};
  struct timespec now {};
  if (::fstat(fd, &st) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return {};
  const auto since = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
  return std::max(since, std::chrono::nanoseconds::zero());
}

// Lets the waiters that show go first: returns once none shows, the grace
// after the last release has passed, or the deadline has.
void let_waiters_go_first(int fd, std::optional<FileLock::Deadline> deadline) {
  if (!others_wait(fd)) return;
  const auto left = kWokenWaiterGrace - since_last_release(fd);
  if (left <= std::chrono::nanoseconds::zero()) return;  // they had their chance: not moving
  auto until = std::chrono::steady_clock::now() + left;
  if (deadline) until = std::min(until, *deadline);
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    if (!others_wait(fd)) return;
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

// Waits in flock, showing as a waiter meanwhile. 0, or an errno value.
int wait_showing(FileLock::Held& h) {
  struct flock f = first_byte(F_RDLCK);
  const bool shows = ::fcntl(h.fd, F_OFD_SETLK, &f) == 0;
  const int err = set_lock(h, true);
  if (shows) {
    f.l_type = F_UNLCK;
    ::fcntl(h.fd, F_OFD_SETLK, &f);
  }
  return err;
}

// A wait with a deadline: a thread of its own waits in wait_showing, while
// the caller waits for it until the deadline. A caller whose deadline passes
// leaves the wait behind (abandoned): it stays in the queue, and the next
// caller for the same lock file takes it over rather than queue again; when
// it gets the lock with nobody to hand it to, it releases it at once. So a
// lock held for ever costs one thread per caller waiting at a time, not one
// per timed-out call.
struct Wait {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<FileLock::Held> held;  // guarded by mu; handed to the caller when done without error
  FileLock::Held* lock = nullptr;        // held's object, set before the thread starts
  bool done = false;                     // guarded by mu
  int err = 0;                           // guarded by mu
  bool abandoned = false;                // guarded by mu
};

// The abandoned waits by lock path. Lock order: g_waits_mu before any
// Wait::mu; a wait's thread never holds both.
std::mutex g_waits_mu;
auto* g_abandoned = new std::unordered_multimap<std::string, std::shared_ptr<Wait>>();  // guarded by g_waits_mu

void waits_before_fork() { g_waits_mu.lock(); }
void waits_after_fork_in_parent() { g_waits_mu.unlock(); }
void waits_after_fork_in_child() {
  // The child has none of the threads behind these waits: it forgets them
  // (left allocated: their mutexes may have been held at the fork; their
  // descriptors were closed by the handler above).
  g_abandoned = new std::unordered_multimap<std::string, std::shared_ptr<Wait>>();
  g_waits_mu.unlock();
}

[[maybe_unused]] const int g_wait_fork_handlers =
    ::pthread_atfork(waits_before_fork, waits_after_fork_in_parent, waits_after_fork_in_child);

void forget_abandoned(const std::shared_ptr<Wait>& w) {
  std::lock_guard lock(g_waits_mu);
  for (auto it = g_abandoned->begin(); it != g_abandoned->end(); ++it) {
    if (it->second == w) {
      g_abandoned->erase(it);
      return;
    }
  }
}

void run_wait(const std::shared_ptr<Wait>& w) {
  const int err = wait_showing(*w->lock);
  std::unique_ptr<FileLock::Held> unwanted;
  bool abandoned;
  {
    std::lock_guard lock(w->mu);
    w->done = true;
    w->err = err;
    abandoned = w->abandoned;
    if (abandoned || err != 0) unwanted = std::move(w->held);
  }
  w->cv.notify_all();
  drop(std::move(unwanted));
  if (abandoned) forget_abandoned(w);
}

// An abandoned wait for `lock_path` that is still waiting, taken over.
std::shared_ptr<Wait> take_over(const std::string& lock_path) {
  std::lock_guard lock(g_waits_mu);
  auto [first, last] = g_abandoned->equal_range(lock_path);
  for (auto it = first; it != last; ++it) {
    std::shared_ptr<Wait> w = it->second;
    std::lock_guard wait_lock(w->mu);
    if (w->done) continue;  // its thread is letting the lock go
    w->abandoned = false;
    g_abandoned->erase(it);
    return w;
  }
  return nullptr;
}

}  // namespace

std::expected<FileLock, int> FileLock::wait_in_thread(const std::string& lock_path, std::unique_ptr<Held> h,
                                                      Deadline deadline) {
  std::shared_ptr<Wait> w = take_over(lock_path);
  if (w) {
    drop(std::move(h));
  } else {
    w = std::make_shared<Wait>();
    w->lock = h.get();
    w->held = std::move(h);
    try {
      std::thread([w] { run_wait(w); }).detach();
    } catch (const std::system_error&) {
      drop(std::move(w->held));
      return std::unexpected(EAGAIN);
    }
  }
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_until(lock, deadline, [&] { return w->done; })) {
    lock.unlock();
    std::lock_guard waits(g_waits_mu);
    lock.lock();
    if (!w->done) {
      w->abandoned = true;
      g_abandoned->emplace(lock_path, w);
      return std::unexpected(ETIMEDOUT);
    }
  }
  if (w->err != 0) return std::unexpected(w->err);  // the thread closed the descriptor
  return FileLock(std::move(w->held));
}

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
  const int err = set_lock(**h, false);
  if (err == 0) return std::optional<FileLock>(FileLock(std::move(*h)));
  drop(std::move(*h));
  if (err == EWOULDBLOCK) return std::optional<FileLock>();
  return std::unexpected(err);
}

std::expected<FileLock, int> FileLock::acquire_in(int dir_fd, const std::string& name,
                                                  std::optional<Deadline> deadline) {
  auto h = open_registered(name, dir_fd);
  if (!h) return std::unexpected(h.error());
  if (!deadline) return wait_in_turn(std::move(*h));
  // Abandoned waits are taken over by the lock file they wait on: the folder
  // is known by its device and inode, as its path may lead elsewhere.
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) {
    const int err = errno;
    drop(std::move(*h));
    return std::unexpected(err);
  }
  const std::string key = "folder " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name;
  return wait_until(key, std::move(*h), *deadline);
}

std::expected<FileLock, int> FileLock::wait_in_turn(std::unique_ptr<Held> h) {
  let_waiters_go_first(h->fd, std::nullopt);
  if (const int err = wait_showing(*h); err != 0) {
    drop(std::move(h));
    return std::unexpected(err);
  }
  return FileLock(std::move(h));
}

std::expected<FileLock, int> FileLock::acquire(const std::string& lock_path, std::optional<Deadline> deadline) {
  auto h = open_registered(lock_path);
  if (!h) return std::unexpected(h.error());
  if (!deadline) return wait_in_turn(std::move(*h));
  return wait_until(lock_path, std::move(*h), *deadline);
}

// `key` names the lock file among the abandoned waits.
std::expected<FileLock, int> FileLock::wait_until(const std::string& key, std::unique_ptr<Held> h,
                                                  Deadline deadline) {
  let_waiters_go_first(h->fd, deadline);
  const int err = set_lock(*h, false);
  if (err == 0) return FileLock(std::move(h));
  if (err != EWOULDBLOCK) {
    drop(std::move(h));
    return std::unexpected(err);
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    drop(std::move(h));
    return std::unexpected(ETIMEDOUT);
  }
  return wait_in_thread(key, std::move(h), deadline);
}

std::string lock_busy_text(const std::string& lock_path, std::chrono::milliseconds waited) {
  return "'" + lock_path + "': another writer held the lock for the whole " + std::to_string(waited.count()) +
         " ms this call waited; try again";
}

}  // namespace qel
