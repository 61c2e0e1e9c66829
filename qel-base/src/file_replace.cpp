#include "qel/base/file_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "qel/base/file_lock.hpp"
#include "qel/base/id.hpp"
#include "qel/base/os_error.hpp"
#include "qel/base/text.hpp"

namespace qel {

namespace {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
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

// A descriptor that a write holds open: its temporary, whose lock tells every
// sweep that its writer lives, or the file it writes. A child made by fork()
// during the write would keep copies of them for as long as it lives: a
// killed writer's temporary could not be swept, a replaced file would stay on
// disk, and the lock of a write in place (or the temporary's, on the file it
// became) would stay held, so that every later write of that file waits for
// the child. So each is registered from its open until its close, and a fork
// handler closes the child's copies, as FileLock does with its locks. A fork
// waits for the opens under way to be registered (see open()). The
// descriptor leaves the registry only as it closes, under the registry's
// mutex, so no fork falls in between; a close that may wait for the disk
// lets the file go before that (see drop()). The descriptor is close-on-exec
// as well.
class WriteFd {
 public:
  WriteFd() = default;
  WriteFd(WriteFd&&) noexcept = default;
  WriteFd& operator=(WriteFd&& o) noexcept {
    if (this != &o) {
      drop();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  WriteFd(const WriteFd&) = delete;
  WriteFd& operator=(const WriteFd&) = delete;
  ~WriteFd() { drop(); }

  // Registers the descriptor that `open` returns; -1 (a failed open) leaves
  // its errno in `err`. A fork between the open and the registration would
  // give the child a copy that no handler closes (a replaced file stays on
  // disk for the child's life), so a fork (its handler) waits until the
  // opens under way are registered. It waits kForkWaitsForOpens at most: the
  // open runs outside the registry's mutex, as one may block (a hard-mounted
  // network file system whose server is gone, a stuck FUSE daemon), and
  // neither another write nor a fork should wait for it for as long; every
  // open here is of a new file or non-blocking, and on a local file system
  // returns far sooner. Only after such a wait can a fork fall in between:
  // the file is then opened anew (through /proc/self/fd), so that the locks
  // later taken on it (the temporary's, the in-place write's) are not the
  // child's copy's, which stays unused until the child's exec or end.
  template <class Open>
  static WriteFd open(Open&& opener, int& err) {
    WriteFd w;
    w.slot_ = std::make_unique<int>(-1);
    std::uint64_t forks = 0;
    {
      std::lock_guard lock(s_mu);
      held().insert(w.slot_.get());  // -1 until registered: nothing after the open can fail
      forks = s_forks;
      ++s_opening;
    }
    int fd = -1;
    try {
      fd = opener();
      err = fd < 0 ? errno : 0;
    } catch (...) {
      w.opened(-1);
      throw;
    }
    if (fd < 0) {
      w.opened(-1);
      return w;
    }
    for (;;) {
      if (w.opened_unless_forked(fd, forks)) return w;
      const int flags = ::fcntl(fd, F_GETFL);
      const int again =
          flags < 0 ? -1
                    : ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                             (flags & (O_ACCMODE | O_NONBLOCK | O_APPEND)) | O_CLOEXEC | O_NOCTTY);
      if (again < 0) {
        // Where it cannot be opened anew (no /proc): the child keeps its copy
        // until its exec.
        w.opened(fd);
        return w;
      }
      ::close(fd);
      fd = again;
    }
  }

  // A copy of `fd` (F_DUPFD_CLOEXEC), made and registered with no fork in
  // between: it shares the file's locks, so no child may get it. The copy
  // never waits for the file system.
  static WriteFd copy_of(int fd, int& err) {
    WriteFd w;
    w.slot_ = std::make_unique<int>(-1);
    std::lock_guard lock(s_mu);
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    err = copy < 0 ? errno : 0;
    if (copy >= 0) {
      held().insert(w.slot_.get());
      *w.slot_ = copy;
    }
    return w;
  }

  int get() const noexcept { return slot_ ? *slot_ : -1; }

  // Closes now and reports the close's own error (0 when it succeeded): for
  // the closes whose error tells whether a write reached the file (the file
  // stays, so the close frees nothing; on a network file system it sends
  // what is still unsent).
  //
  // The close runs under the registry's mutex, and so a fork (any thread's)
  // and every other write's registration, copy and close in this process
  // wait for it. On a local file system this close returns at once (the
  // file stays, nothing is freed); one that blocks (a hard-mounted network
  // file system whose server is gone, a stuck FUSE daemon) holds them all
  // for as long, which we accept, as every other form lets a child keep a
  // lock or the file for its life. Outside the mutex the number must leave
  // the registry before the close (a child's handler would otherwise close
  // whatever another thread opened under that number meanwhile), and a fork
  // in between gives a child a copy that nobody closes. A copy shares its
  // file description's lock (the temporary's flock, an in-place write's OFD
  // lock), which the write's own descriptor still needs, so it cannot be let
  // go first; the write's own last descriptor could unlock first, but the
  // child would still keep the file. drop()'s dup3 lets the file go outside
  // the mutex but loses the close's error, which is what these closes are
  // for.
  int close() {
    if (!slot_) return 0;
    std::lock_guard lock(s_mu);
    held().erase(slot_.get());
    const int fd = *slot_;
    slot_.reset();
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }

  // Closes without an error to report, and without the registry's mutex
  // while the file is let go: the last close of a replaced file frees it,
  // which may wait for the disk (a file system that discards freed blocks),
  // and neither a fork nor another write waits for that. The descriptor is
  // first made a copy of a placeholder (dup3 lets the file go, and its
  // number stays taken, so a child forked meanwhile closes whichever it
  // has), then closed under the mutex. (A child forked in between keeps a
  // copy of the placeholder, which holds nothing.) Without a placeholder (no
  // descriptor left) the file is let go under the mutex.
  void drop() {
    if (!slot_) return;
    if (const int fd = *slot_; fd >= 0) {
      const int placeholder = ::eventfd(0, EFD_CLOEXEC);
      if (placeholder >= 0) {
        (void)::dup3(placeholder, fd, O_CLOEXEC);
        ::close(placeholder);
      }
    }
    (void)close();
  }

  static void before_fork() {
    std::unique_lock lock(s_mu);
    s_opened->wait_for(lock, kForkWaitsForOpens, [] { return s_opening == 0; });
    lock.release();  // held until after the fork
    ++s_forks;
  }
  static void after_fork_in_parent() { s_mu.unlock(); }
  static void after_fork_in_child() {
    for (int* fd : held()) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    held().clear();
    // The opens under way are the parent's threads'; so may be the waits on
    // s_opened, which is left behind.
    s_opening = 0;
    s_opened = new std::condition_variable();
    s_mu.unlock();
  }

 private:
  static constexpr auto kForkWaitsForOpens = std::chrono::seconds(2);

  // The open that began in open() has ended: its descriptor `fd` is
  // registered (-1: the slot leaves the registry) and a fork that waits for
  // it goes on.
  void opened(int fd) {
    {
      std::lock_guard lock(s_mu);
      settle(fd);
    }
    s_opened->notify_all();
  }
  // As opened(), unless a fork began since `forks` (then false, and `forks`
  // is the number now).
  bool opened_unless_forked(int fd, std::uint64_t& forks) {
    {
      std::lock_guard lock(s_mu);
      if (s_forks != forks) {
        forks = s_forks;
        return false;
      }
      settle(fd);
    }
    s_opened->notify_all();
    return true;
  }
  void settle(int fd) {  // under s_mu
    if (fd >= 0) {
      *slot_ = fd;
    } else {
      held().erase(slot_.get());
      slot_.reset();
    }
    --s_opening;
  }

  static std::unordered_set<int*>& held() {
    static auto* set = new std::unordered_set<int*>();  // never destroyed: writes may run at exit
    return *set;
  }
  static inline std::mutex s_mu;
  static inline std::uint64_t s_forks = 0;   // forks begun in this process; guarded by s_mu
  static inline int s_opening = 0;           // opens under way in open(); guarded by s_mu
  static inline std::condition_variable* s_opened = new std::condition_variable();  // never destroyed
  std::unique_ptr<int> slot_;  // the descriptor; -1 in a child once the fork handler closed it
};

[[maybe_unused]] const int g_write_fd_fork_handlers =
    ::pthread_atfork(WriteFd::before_fork, WriteFd::after_fork_in_parent, WriteFd::after_fork_in_child);

// Lets go of replaced files on a few threads of their own (see
// ReplaceOptions::close_replaced_later). A queued descriptor stays
// registered as a WriteFd until its drop, so a child forked at any moment
// closes its copy.
class Closer {
 public:
  static void close_later(WriteFd fd) { instance()->push(std::move(fd)); }

  static void hold(bool held) {
    Closer* c = instance();
    {
      std::lock_guard lock(c->mu_);
      c->held_ = held;
    }
    if (!held) c->cv_.notify_all();
  }

  // Around fork(): the child gets the queue in a known state. It has none of
  // the parent's threads: it leaves the queue behind (WriteFd's fork handler
  // has closed the child's copies of what it holds) and starts its own
  // threads when it needs them.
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
  void push(WriteFd fd) {
    {
      std::unique_lock lock(mu_);
      if (threads_ > 0 && fds_.size() < kMaxQueued) {
        fds_.push_back(std::move(fd));
        lock.unlock();
        cv_.notify_one();
        return;
      }
    }
    // The disk is slower than the rewrites: this writer waits for its own
    // close, so descriptors cannot pile up.
    fd.drop();
  }
  static constexpr std::size_t kMaxQueued = 64;
  static constexpr int kThreads = 4;
  [[noreturn]] void run() {
    for (;;) {
      WriteFd fd;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !held_ && !fds_.empty(); });
        fd = std::move(fds_.front());
        fds_.pop_front();
      }
      fd.drop();
    }
  }

  static inline std::mutex s_mu;
  static inline Closer* s_closer = nullptr;  // guarded by s_mu

  int threads_ = 0;  // set before the closer is shared
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WriteFd> fds_;  // guarded by mu_
  bool held_ = false;        // guarded by mu_
};

[[maybe_unused]] const int g_closer_fork_handlers =
    ::pthread_atfork(Closer::before_fork, Closer::after_fork_in_parent, Closer::after_fork_in_child);


// Temporary files. Each is named ".{name}.tmp-locked-{id}" after the file it
// will replace and a fresh id, and its writer holds an exclusive flock on it
// from just after creating it until after the rename. Where that name is too
// long for the file system (a name of over 230 bytes), it keeps only as much
// of the target's name as leaves it no longer than the target's own. A writer
// killed in between leaves it behind, unlocked: a later write in the same
// folder removes it. Whether a writer still lives is told by the lock alone, which holds for
// every process that shares the file (another pid namespace, another
// container), where a process id would name nobody or somebody else.
//
// A temporary that is empty and new may belong to a writer between its
// create and its lock: it is left alone until kEmptyGrace has passed. Any
// other one that can be locked has no writer. A sweep removes only the
// temporaries of its own user and those owned by the owner of the file they
// were made to replace (the one named in the temporary's name, beside it): a
// writer that keeps another user's file as that user's (root, say) hands its
// temporary to that user before its first byte, and a sweep must remove it
// once its writer was killed. Another user's file of such a name beside no
// file of that user (which this user might well be allowed to remove) is
// left as it is.
//
// Earlier writers named them ".{name}.tmp-{pid}-{id}" and ".{name}.tmp-{id}"
// and held no lock: those of the file being written are removed once a day
// old, which no write in progress is.
//
// Listing a folder costs in proportion to what it holds, so a process sweeps
// a folder at its first write there and again only once kResweepAfter has
// passed: the cost of a write does not grow with its folder.
constexpr std::string_view kTmpMark = ".tmp-";
constexpr std::string_view kLockedMark = ".tmp-locked-";
constexpr std::time_t kUnnamedWriterAge = 24 * 60 * 60;
constexpr std::time_t kEmptyGrace = 60 * 60;
constexpr auto kResweepAfter = std::chrono::minutes(10);
constexpr std::size_t kMaxRememberedFolders = 4096;

bool is_id(std::string_view s) {
  return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The folders this process swept, and when. The mutex is taken around fork()
// so that a child never inherits it held.
class SweptFolders {
 public:
  // Whether `dir` is due a sweep; if so, it counts as swept now. A relative
  // folder counts from the working folder of now.
  static bool due(std::string dir) {
    if (!dir.starts_with('/')) {
      std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
      if (cwd) dir = std::string(cwd.get()) + "/" + dir;
    }
    std::lock_guard lock(s_mu);
    const auto now = std::chrono::steady_clock::now();
    auto& swept = folders();
    if (auto it = swept.find(dir); it != swept.end()) {
      if (now - it->second < kResweepAfter) return false;
      it->second = now;
      return true;
    }
    // A process writing into ever new folders forgets the old ones (and
    // sweeps them again should it come back).
    if (swept.size() >= kMaxRememberedFolders) swept.clear();
    swept.emplace(dir, now);
    return true;
  }
  static void forget() {
    std::lock_guard lock(s_mu);
    folders().clear();
  }
  static void before_fork() { s_mu.lock(); }
  static void after_fork() { s_mu.unlock(); }

 private:
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point>& folders() {
    // Never destroyed: writes may run while the process exits.
    static auto* map = new std::unordered_map<std::string, std::chrono::steady_clock::time_point>();
    return *map;
  }
  static inline std::mutex s_mu;
};

[[maybe_unused]] const int g_swept_fork_handlers =
    ::pthread_atfork(SweptFolders::before_fork, SweptFolders::after_fork, SweptFolders::after_fork);

// Whether the temporary `entry` of `dir_fd`, owned by `owner`, is one a
// sweep of this user may remove: this user's own, or one of the owner of the
// file named `target` in the same folder.
bool sweepable(int dir_fd, uid_t owner, const std::string& target) {
  if (owner == ::geteuid()) return true;
  struct stat st {};
  return ::fstatat(dir_fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == owner;
}

// Removes the temporary file `entry` of `dir_fd`, made for the file `target`
// of the same folder (or one whose name starts so, when the temporary's name
// was shortened), when no writer holds it.
void remove_if_unlocked(int dir_fd, const char* entry, const std::string& target) {
  // Registered, as the writers' descriptors are: a child forked meanwhile
  // would otherwise keep the lock this takes.
  int open_err = 0;
  WriteFd fd = WriteFd::open(
      [&] { return ::openat(dir_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }, open_err);
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !sweepable(dir_fd, st.st_uid, target)) return;
  // Checked before the lock is tried, so that a writer between its create and
  // its lock never finds its temporary locked by a sweep.
  if (st.st_size == 0 && std::time(nullptr) - st.st_ctime < kEmptyGrace) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // a writer holds it (or locks fail here: unknown)
  // Removed while this lock keeps any other sweep out; the name is unique, so
  // it names no other file even if its writer had just renamed it.
  ::unlinkat(dir_fd, entry, 0);
}

// An earlier writer's temporary, removed once a day old.
void remove_if_a_day_old(int dir_fd, const char* entry) {
  struct stat st {};
  if (::fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_uid != ::geteuid()) return;
  if (std::time(nullptr) - st.st_mtime > kUnnamedWriterAge) ::unlinkat(dir_fd, entry, 0);
}

// Removes the temporary files in `dir` that writers now gone left behind, for
// any file of the folder, and the earlier writers' ones of `name`. Best
// effort: a folder that cannot be read is left as it is.
void sweep_folder(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const TemporaryName t = classify_temporary(e->d_name);
    if (t.kind == TemporaryKind::locked) {
      remove_if_unlocked(::dirfd(d), e->d_name, std::string(t.target));
    } else if (t.kind == TemporaryKind::earlier && t.target == name) {
      remove_if_a_day_old(::dirfd(d), e->d_name);
    }
  }
  ::closedir(d);
}

// What the replacement must be: its mode (nothing: that of any new file, 0666
// less the file-creation mask), and the owner and group to give it when they
// are not the writer's own.
struct Wanted {
  std::optional<mode_t> mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
};

// The name of a temporary file for `name`: ".{name}.tmp-locked-{id}", or,
// `shortened`, one that keeps only as much of `name` as makes it no longer
// than `name` (at least one byte, and never half a UTF-8 character).
std::string temporary_name(const std::string& name, bool shortened) {
  std::string_view kept = name;
  if (shortened) {
    const std::size_t added = 1 + kLockedMark.size() + 12;
    kept = text::truncate_to_boundary(name, name.size() > added ? name.size() - added : 1);
    if (kept.empty()) kept = std::string_view(name).substr(0, 1);
  }
  return "." + std::string(kept) + std::string(kLockedMark) + new_id();
}

// Makes the locked temporary file for `name` in `dir`, open for writing.
std::expected<std::pair<WriteFd, std::string>, int> make_temporary(const std::string& dir, const std::string& name,
                                                                   const Wanted& wanted) {
  // A mode of its own is set once the file is private to the writer: until
  // then it is 0600.
  const mode_t create_mode = wanted.mode || wanted.owner ? 0600 : 0666;
  bool shortened = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string tmp = dir + temporary_name(name, shortened);
    int err = 0;
    WriteFd fd = WriteFd::open(
        [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, create_mode); }, err);
    if (fd.get() < 0) {
      if (err == EEXIST) continue;
      // A name the file system takes may be too long once the marks are
      // added: the shortened one is no longer than the target's.
      if (err == ENAMETOOLONG && !shortened) {
        shortened = true;
        continue;
      }
      return std::unexpected(err);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
      // Where the file system has no locks at all, no sweep can lock the
      // temporary either, so it goes on without one.
      return std::pair(std::move(fd), std::move(tmp));
    }
    // Nobody locks an empty new temporary (see remove_if_unlocked), so this
    // does not happen; a fresh name is the way out should it ever.
    ::unlink(tmp.c_str());
  }
  return std::unexpected(EAGAIN);
}

// Moves `from` to `to` only when nothing has that name: EEXIST otherwise.
int rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the exclusive rename: a hard link is exclusive too.
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

// The temporary file in `dir` and its rename over `target` (with
// `exclusive`, only to a name nothing has: EEXIST otherwise). Failures that
// concern only the folder or the ownership send the caller to the in-place
// write; failures writing the new content (a full disk) are errors, with the
// file untouched.
Attempt write_and_rename(const std::string& dir, const std::string& name, const Wanted& wanted,
                         std::string_view content, bool sync, bool exclusive = false) {
  const std::string target = dir + name;
  if (SweptFolders::due(dir)) sweep_folder(dir, name);
  auto made = make_temporary(dir, name, wanted);
  if (!made) {
    // A path too long for a temporary even with the shortened name (it is
    // near the system's limit on whole paths) can still be written in place.
    const int err = made.error();
    return folder_refuses(err) || err == ENAMETOOLONG ? Attempt{Outcome::write_in_place, err}
                                                      : Attempt{Outcome::failed, err};
  }
  // This descriptor holds the lock: it stays open until the temporary is
  // renamed or removed.
  WriteFd fd = std::move(made->first);
  const std::string tmp = std::move(made->second);
  auto discard = [&](Attempt a) {
    ::unlink(tmp.c_str());
    fd.drop();
    return a;
  };
  if (wanted.owner) {
    // Keeping another owner or group needs the right to give it; without it
    // the replacement would take the file over.
    if (::fchown(fd.get(), wanted.owner->first, wanted.owner->second) != 0) {
      return discard({Outcome::write_in_place, errno});
    }
  }
  // After the chown, which may clear set-id bits.
  if (wanted.mode && ::fchmod(fd.get(), *wanted.mode) != 0) return discard({Outcome::write_in_place, errno});
  if (int err = write_all(fd.get(), content); err != 0) return discard({Outcome::failed, err});
  if (sync && ::fsync(fd.get()) != 0) return discard({Outcome::failed, errno});
  // The errors a close reports (a network file system's delayed write), from
  // a copy, as the lock must outlive the rename.
  int copy_err = 0;
  WriteFd copy = WriteFd::copy_of(fd.get(), copy_err);
  if (copy.get() < 0) return discard({Outcome::failed, copy_err});
  if (const int err = copy.close(); err != 0) return discard({Outcome::failed, err});
  if (exclusive) {
    if (const int err = rename_no_replace(tmp.c_str(), target.c_str()); err != 0) return discard({Outcome::failed, err});
    return {Outcome::replaced};
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return discard(folder_refuses(err) ? Attempt{Outcome::write_in_place, err} : Attempt{Outcome::failed, err});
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

// Whether `path` is a plain missing name: something else (a dangling
// symbolic link, a name ending in a slash) is left to the in-place write,
// which does what a plain write does with it.
bool plain_missing_name(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.back() != '/' && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"./", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A missing file made by the rename, so that nobody ever sees it half
// written, not even a reader that comes while the first write is under way.
Attempt create_by_rename(const std::string& path, std::optional<mode_t> mode, std::string_view content, bool sync) {
  if (!plain_missing_name(path)) return {Outcome::write_in_place};
  const auto [dir, name] = folder_and_name(path);
  return write_and_rename(dir, name, Wanted{mode, std::nullopt}, content, sync);
}

// Opens `path` for writing as open_for_writing does, its descriptor
// registered (see WriteFd); the UserFile keeps the rest (its stat).
std::pair<WriteFd, std::expected<UserFile, FileError>> open_target(const std::string& path, int flags,
                                                                   mode_t mode = 0666) {
  std::expected<UserFile, FileError> opened = std::unexpected(FileError{});
  int err = 0;
  WriteFd fd = WriteFd::open(
      [&] {
        opened = open_for_writing(path, flags, mode);
        return opened ? opened->release() : -1;
      },
      err);
  return {std::move(fd), std::move(opened)};
}

// Writes all of `data` at `offset`, going on after short writes and EINTR.
// Returns 0, or the errno value of the failed write.
int pwrite_all(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

// The first `limit` bytes of the regular file open (for writing only) as
// `fd` (fewer where it is shorter), read through a descriptor of its own;
// nothing when the writer may not read it (a file of mode 0200) or it cannot
// be opened again.
std::optional<std::string> read_back(int fd, const std::string& path, const struct stat& st, off_t limit) {
  // The descriptor's own file, wherever its path leads now; where /proc is
  // missing, the path, if it still leads to the same file.
  const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
  int err = 0;
  WriteFd in = WriteFd::open([&] { return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags); }, err);
  if (in.get() < 0 && err == ENOENT) in = WriteFd::open([&] { return ::open(path.c_str(), flags); }, err);
  struct stat now {};
  if (in.get() < 0 || ::fstat(in.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(limit, now.st_size)));
  char buf[65536];
  while (static_cast<off_t>(out.size()) < limit) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(sizeof buf, limit - static_cast<off_t>(out.size())));
    const ssize_t n = ::pread(in.get(), buf, want, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Serialises the in-place writes of one file among this system's writers,
// in this process and others: each holds a write lock on the whole file (an
// open-file-description lock, so threads of one process exclude each other
// too) from before it reads what it keeps until after its last byte or its
// restore. Otherwise a failed write would put back content taken before
// another writer's successful one, and two writes at once would leave a mix.
// A writer waits by trying again and again (a waiter holds nothing, so one
// that is stopped keeps nobody waiting) for at most kInPlaceLockWait.
// Where the file system has no such locks, the write goes on without one.
constexpr auto kInPlaceLockWait = std::chrono::milliseconds(10000);

// 0, ETIMEDOUT once kInPlaceLockWait has passed, or another errno value.
int lock_for_writing(int fd) {
  struct flock f {};
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  f.l_start = 0;
  f.l_len = 0;  // the whole file, however long it grows
  const auto deadline = std::chrono::steady_clock::now() + kInPlaceLockWait;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &f) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EACCES) {
      // No such locks here (EINVAL: an old kernel; ENOLCK: some network file systems).
      return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP ? 0 : err;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

// The errors a close of `fd` reports (a network file system's delayed
// write), from a registered copy: 0 or an errno value.
int close_a_copy(int fd) {
  int err = 0;
  WriteFd copy = WriteFd::copy_of(fd, err);
  if (copy.get() < 0) return err;
  return copy.close();
}

// A write in place is not atomic, but a failed one leaves what was there.
// The blocks for the new content are allocated before the first byte changes
// (a full disk fails the write there, with nothing changed); the new content
// is written over the old from the start, and flushed (when the write is to
// be durable); the file is cut to its length only last, so the old content's
// blocks beyond the new content stay the file's until the end. After a
// failure before the cut (a failed fsync included) the old bytes that the
// new content overwrote, kept in memory, are written back and the file is
// cut to its old length (a file that its writer may not read is not
// restored). A failed flush after the cut leaves the new content, as the old
// tail is gone. A writer killed before its first byte leaves the file as it
// was; killed after it, the file holds the new content's beginning and
// whatever of the old content lies beyond it.
//
// The caller holds the lock of lock_for_writing.
int write_regular_in_place(WriteFd& fd, const std::string& path, const struct stat& st, std::string_view content,
                           bool sync) {
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return errno;
  const off_t old_size = now.st_size;
  const auto size = static_cast<off_t>(content.size());
  // Only the bytes the new content overwrites: the rest stays on disk.
  const std::optional<std::string> old = read_back(fd.get(), path, st, std::min(old_size, size));
  if (size > 0) {
    int r;
    while ((r = ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size)) != 0 && errno == EINTR) {
    }
    // A file system without preallocation goes on without it.
    if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      const int err = errno;
      // Frees what was allocated past the end before the failure.
      (void)::ftruncate(fd.get(), old_size);
      return err;
    }
  }
  int err = pwrite_all(fd.get(), content, 0);
  if (err == 0 && sync && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) err = close_a_copy(fd.get());
  if (err == 0 && size < old_size) {
    if (::ftruncate(fd.get(), size) != 0) {
      err = errno;
    } else {
      if (sync && ::fsync(fd.get()) != 0) return errno;  // the old tail is gone: the new content stays
      if (const int close_err = close_a_copy(fd.get()); close_err != 0) return close_err;
    }
  }
  if (err == 0) return fd.close();
  if (old) {
    if (pwrite_all(fd.get(), *old, 0) == 0 && ::ftruncate(fd.get(), old_size) == 0 && sync) (void)::fsync(fd.get());
  }
  return err;
}

}  // namespace

void hold_closing_threads(bool held) { Closer::hold(held); }

void forget_swept_folders() { SweptFolders::forget(); }

std::expected<void, FileError> create_file_content(const std::string& path, std::string_view content) {
  const auto failure = [&](int err) { return std::unexpected(FileError{FileFault::os, err, path, os_error_text(err)}); };
  if (path.empty() || path.back() == '/') return failure(EISDIR);
  if (auto checked = check_not_temporary_name(path); !checked) return checked;
  const auto [dir, name] = folder_and_name(path);
  const Attempt a = write_and_rename(dir, name, Wanted{}, content, true, true);
  if (a.outcome != Outcome::replaced) return failure(a.err != 0 ? a.err : EIO);
  return {};
}

namespace {

// The name of the file a write of `path` writes: where its symbolic links lead
// (the last one's target when it dangles: the write makes that file).
std::string written_name(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own bound on links followed
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[4096];
    const ssize_t n = ::readlink(at.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) break;
    const std::string to(target, static_cast<std::size_t>(n));
    at = to.front() == '/' ? to : folder_and_name(at).first + to;
  }
  return folder_and_name(at).second;
}

}  // namespace

TemporaryName classify_temporary(std::string_view name) {
  const std::size_t mark = name.rfind(kTmpMark);
  if (mark == std::string_view::npos) return {};
  std::string_view suffix = name.substr(mark + kTmpMark.size());
  if (!name.starts_with('.')) {
    constexpr std::string_view kTaskFile = ".json";
    const std::string_view target = name.substr(0, mark);
    if (target.size() > kTaskFile.size() && target.ends_with(kTaskFile) && is_id(suffix)) {
      return {TemporaryKind::earlier_task_file, target};
    }
    return {};
  }
  if (mark < 2) return {};  // no name between the dot and the mark
  const std::string_view target = name.substr(1, mark - 1);
  if (constexpr std::string_view kLocked = "locked-"; suffix.starts_with(kLocked)) {
    return is_id(suffix.substr(kLocked.size())) ? TemporaryName{TemporaryKind::locked, target} : TemporaryName{};
  }
  if (const std::size_t dash = suffix.find('-'); dash != std::string_view::npos) {
    const std::string_view pid = suffix.substr(0, dash);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) return {};
    suffix.remove_prefix(dash + 1);
  }
  return is_id(suffix) ? TemporaryName{TemporaryKind::earlier, target} : TemporaryName{};
}

std::expected<void, FileError> check_not_temporary_name(const std::string& path) {
  constexpr std::string_view kWhy =
      "the form of this system's temporary files, which a later write in the same folder removes; choose another name";
  const auto refused = [&](std::string text) {
    return std::unexpected(FileError{FileFault::temporary_name, EINVAL, path, std::move(text)});
  };
  if (classify_temporary(folder_and_name(path).second).kind != TemporaryKind::none) {
    return refused("the name has " + std::string(kWhy));
  }
  if (const std::string written = written_name(path); classify_temporary(written).kind != TemporaryKind::none) {
    return refused("it leads to '" + written + "', a name of " + std::string(kWhy));
  }
  return {};
}

std::expected<void, FileError> replace_file_content(const std::string& path, std::string_view content,
                                                    const ReplaceOptions& options) {
  const auto failure = [&](int err) { return std::unexpected(FileError{FileFault::os, err, path, os_error_text(err)}); };
  if (auto checked = check_not_temporary_name(path); !checked) return checked;
  // Opening for writing first asks the file itself (and every link on the
  // way to it) whether it may be written, exactly as a plain write would;
  // the open never waits, and what cannot be written as a file (a named
  // pipe, a socket) is refused there.
  bool created = false;
  auto [fd, opened] = open_target(path, O_WRONLY);
  if (!opened && opened.error().fault == FileFault::os && opened.error().errnum == ENOENT) {
    const Attempt a = create_by_rename(path, options.new_file_mode, content, options.sync);
    if (a.outcome == Outcome::replaced) return {};
    if (a.outcome == Outcome::failed) return failure(a.err);
    std::tie(fd, opened) = open_target(path, O_WRONLY | O_CREAT, options.new_file_mode.value_or(0666));
    created = opened.has_value();
  }
  if (!opened) return std::unexpected(std::move(opened).error());
  const struct stat st = opened->stat();

  // A file just made in place (its folder takes no temporary) has nothing to
  // protect; another hard link would be split off by a rename; only a
  // regular file can be renamed over.
  if (!created && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    const Attempt a = replace_by_rename(path, st, content, options.sync);
    if (a.outcome == Outcome::replaced) {
      // This descriptor is the replaced file's last one here.
      if (options.close_replaced_later) Closer::close_later(std::move(fd));
      return {};
    }
    if (a.outcome == Outcome::failed) return failure(a.err);
  }
  if (S_ISREG(st.st_mode)) {
    if (const int err = lock_for_writing(fd.get()); err == ETIMEDOUT) {
      // message() reads as lock_busy_text's does.
      const std::string busy = lock_busy_text(path, kInPlaceLockWait);
      return std::unexpected(FileError{FileFault::lock_busy, ETIMEDOUT, path, busy.substr(path.size() + 4)});
    } else if (err != 0) {
      return failure(err);
    }
    if (int err = write_regular_in_place(fd, path, st, content, options.sync); err != 0) return failure(err);
    return {};
  }
  // A character device (/dev/null): written as it is.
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
