#pragma once
// An exclusive lock on a lock file, for writers in several processes that
// read, change and rewrite one file as a single step.
//
// The lock (flock) belongs to one open file description, so every holder of
// a descriptor of it shares the lock: the descriptor is opened close-on-exec,
// and at a fork() the child's copies of every held lock's descriptor are
// closed. The lock is then released when its holder releases it, however long
// a child lives, and a program a child executes never holds it. Other
// programs that lock the same files with flock (an older version of this
// system, the Hugging Face hub library on its cache) are kept out as well.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qel {

class FileLock {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Takes the lock when nobody holds it: nothing when another holder does.
  // Creates the lock file (mode 0600); a symbolic link in its place is
  // refused (ELOOP). The error is an errno value.
  static std::expected<std::optional<FileLock>, int> try_acquire(const std::string& lock_path);

  // Waits for the lock, in turn with the other waiters that wait this way
  // (a holder that takes it again at once does not overtake them): without a
  // deadline as long as it takes; with one, ETIMEDOUT once it passed. A
  // waiter holds nothing that others wait for: one that cannot move (a
  // stopped process) delays another taker by at most 100 ms after a release.
  // A wait with a deadline blocks in a thread of its own while the caller
  // waits for it; a wait that timed out stays queued and is taken over by the
  // next caller for the same lock file, or lets the lock go as soon as it
  // gets it.
  static std::expected<FileLock, int> acquire(const std::string& lock_path,
                                              std::optional<Deadline> deadline = std::nullopt);

  // As acquire, for the lock file `name` inside the folder open at dir_fd:
  // where the folder's path leads no longer matters once it is open (a link
  // put in its place cannot move the lock files).
  static std::expected<FileLock, int> acquire_in(int dir_fd, const std::string& name,
                                                 std::optional<Deadline> deadline = std::nullopt);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock

  struct Held;  // the descriptor, known to the fork handler while held

 private:
  explicit FileLock(std::unique_ptr<Held> held) noexcept;
  static std::expected<FileLock, int> wait_in_turn(std::unique_ptr<Held> h);
  static std::expected<FileLock, int> wait_in_thread(const std::string& lock_path, std::unique_ptr<Held> h,
                                                     Deadline deadline);
  static std::expected<FileLock, int> wait_until(const std::string& key, std::unique_ptr<Held> h,
                                                 Deadline deadline);
  std::unique_ptr<Held> held_;
};

// The error of a wait for `lock_path` that ended with ETIMEDOUT after
// `waited`: "'<lock_path>': another writer held the lock for the whole <ms> ms
// this call waited; try again".
std::string lock_busy_text(const std::string& lock_path, std::chrono::milliseconds waited);

}  // namespace qel
