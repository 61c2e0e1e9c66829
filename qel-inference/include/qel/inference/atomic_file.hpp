#pragma once
// Whole-file rewrites that never leave a half-written file: the text goes to
// a temporary file in the same folder, is flushed to disk, and is renamed over
// the target, all under an advisory lock on "<target>.lock" that other
// processes using this function honour.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qel::inference {

// An exclusive advisory lock (flock) on a lock file, held until destruction.
class FileLock {
 public:
  // Blocks until the lock is held; creates the lock file.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& lock_path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes `text` as the whole content of `target` atomically. The caller holds
// the lock when it must read and rewrite as one step; otherwise pass lock=true.
// With sync=false the text is not flushed to disk before the rename: readers
// still see the old file or the new one whole, but a system crash may lose
// the last rewrite (for files rewritten after every call, such as statistics).
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view text,
                                                       bool lock = true, bool sync = true);

// Quick rewrites leave the replaced file to closing threads, which free it
// off the writer's thread. For tests: while held, those threads close
// nothing and the replaced files stay open in this process until released.
void hold_closing_threads(bool held);

// Reads a whole file; the operating system's error text on failure.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace qel::inference
