#include "qel/inference/models/system_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "qel/base/file_replace.hpp"
#include "qel/base/os_error.hpp"
#include "qel/base/text.hpp"
#include "qel/base/user_file.hpp"
#include "qel/inference/models/hub.hpp"
#include "qel/inference/models/registry.hpp"
#include "qel/inference/models/routing_types.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

std::string path_error(const fs::path& path, int errnum) { return "'" + path.string() + "': " + os_error_text(errnum); }

std::expected<void, std::string> create_private_folders(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(path_error(dir, ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(path_error(dir, errno));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = create_private_folders(dir.parent_path()); !up) return up;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(path_error(dir, errno));
  return {};
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  auto text = read_regular_file(path.string());
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

std::expected<FileLock, std::string> wait_for_lock(const fs::path& lock_path) {
  auto got = FileLock::acquire(lock_path.string());
  if (!got) return std::unexpected(path_error(lock_path, got.error()));
  return std::move(*got);
}

std::string download_lock_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".lock";
  constexpr size_t kNameMax = 255;  // bytes in one file name (NAME_MAX)
  if (name.size() + kSuffix.size() <= kNameMax) return std::string(name) + std::string(kSuffix);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  const size_t room = kNameMax - 1 - 1 - hex.size() - kSuffix.size();  // ".", "-"
  return "." + std::string(text::truncate_to_boundary(name, room)) + "-" + hex + std::string(kSuffix);
}

namespace {

// The lock folder ".locks" of `folder` (made when missing), opened without
// following a link.
std::expected<int, std::string> open_lock_folder(const fs::path& folder) {
  const fs::path locks = folder / ".locks";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(path_error(folder, errno));
  if (::mkdirat(dir, ".locks", 0700) != 0 && errno != EEXIST) {
    const int e = errno;
    ::close(dir);
    return std::unexpected(path_error(locks, e));
  }
  const int held = ::openat(dir, ".locks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int open_errno = errno;
  ::close(dir);
  if (held < 0) {
    if (open_errno == ELOOP || open_errno == ENOTDIR) {
      return std::unexpected("'" + locks.string() +
                             "' is not a folder (a symbolic link or a file is in its place); the download locks are "
                             "kept there and never follow a link: remove it");
    }
    return std::unexpected(path_error(locks, open_errno));
  }
  return held;
}

// A shared lock on the first byte of a lock file: what FileLock's waiters
// hold while they wait in turn, so that a taker lets them go first and a
// holder removing the file sees that it is waited for.
bool show_waiting(int fd, bool waiting) {
  struct flock f {};
  f.l_type = waiting ? F_RDLCK : F_UNLCK;
  f.l_whence = SEEK_SET;
  f.l_start = 0;
  f.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &f) == 0;
}

bool waited_for(int fd) {
  struct flock f {};
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  f.l_start = 0;
  f.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
}

constexpr auto kLongestLockPoll = std::chrono::milliseconds(20);

// Whether the file open at `fd` is the one at `name` in the folder open at `dir`.
bool at_path(int dir, const std::string& name, int fd) {
  struct stat open_file {}, there {};
  return ::fstat(fd, &open_file) == 0 && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_file.st_dev == there.st_dev && open_file.st_ino == there.st_ino;
}

}  // namespace

std::expected<FileLock, std::string> wait_for_lock_in_lock_folder(const fs::path& folder, const std::string& name,
                                                                  std::optional<std::chrono::milliseconds> wait,
                                                                  const std::function<void()>& on_wait,
                                                                  std::optional<std::chrono::steady_clock::time_point> waiting_since) {
  const fs::path locks = folder / ".locks";
  auto opened = open_lock_folder(folder);
  if (!opened) return std::unexpected(std::move(opened).error());
  const int held = *opened;
  const std::string lock_name = download_lock_name(name);
  const auto start = waiting_since.value_or(std::chrono::steady_clock::now());
  std::expected<FileLock, int> got = std::unexpected(ETIMEDOUT);
  bool told = false;
  for (;;) {
    // A lock file is removed by its holder once no model has its name (see
    // remove_download_lock_file), so one opened before that may be locked
    // after it, while the path leads to a new file that another locks. The
    // lock taken counts only when the file opened first (the witness) is
    // still the one at the path afterwards: the lock's own file was opened
    // between the two, and a removed file never comes back to the path.
    const int witness =
        ::openat(held, lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (witness < 0) {
      got = std::unexpected(errno);
      break;
    }
    if (!wait) {
      got = FileLock::acquire_in(held, lock_name);
    } else {
      // Tried afresh until the limit: a wait left running past it could be
      // handed on to a later call with a file opened before that call's
      // witness. Meanwhile the witness shows the wait, as FileLock's waiters do.
      auto now = std::chrono::steady_clock::now();
      got = FileLock::acquire_in(held, lock_name, now);  // free now, or held by another
      std::chrono::steady_clock::duration pause = std::chrono::milliseconds(1);
      const bool shows = !got && got.error() == ETIMEDOUT && show_waiting(witness, true);
      bool removed = false;
      while (!got && got.error() == ETIMEDOUT && now < start + *wait) {
        if (!told && on_wait) on_wait();
        told = true;
        std::this_thread::sleep_for(std::min(pause, start + *wait - now));
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestLockPoll);
        now = std::chrono::steady_clock::now();
        // The wait shows on the file at the path: a removed one is left.
        if ((removed = !at_path(held, lock_name, witness))) break;
        got = FileLock::acquire_in(held, lock_name, now);
      }
      if (shows) show_waiting(witness, false);
      if (removed) {
        ::close(witness);
        continue;
      }
    }
    const bool current = got && at_path(held, lock_name, witness);
    ::close(witness);
    if (!got || current) break;
    got = std::unexpected(ETIMEDOUT);  // a removed file: its lock goes, the one at the path is taken
  }
  ::close(held);  // the lock keeps its own descriptor
  if (got) return std::move(*got);
  const fs::path lock_path = locks / lock_name;
  if (got.error() == ETIMEDOUT && wait) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::unexpected("'" + lock_path.string() + "': a download held the lock for the whole " +
                           std::to_string(waited.count()) + " ms this call waited; try again once it ends");
  }
  return std::unexpected(path_error(lock_path, got.error()));
}

void remove_download_lock_file(const fs::path& folder, const std::string& name) noexcept {
  auto opened = open_lock_folder(folder);
  if (!opened) return;
  const int held = *opened;
  const std::string lock_name = download_lock_name(name);
  // The caller holds the lock, and only a holder removes the file: the file at
  // the path is the one held. One that others wait for is left to them.
  const int fd = ::openat(held, lock_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    if (!waited_for(fd)) ::unlinkat(held, lock_name.c_str(), 0);
    ::close(fd);
  }
  ::close(held);
}

void remove_unused_lock_files(const fs::path& folder, const std::set<std::string>& kept) noexcept {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder / ".locks", ec)) || ec) return;  // made by a lock, not here
  std::vector<std::string> unused;
  for (fs::directory_iterator it(folder / ".locks", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".lock") && !kept.contains(name)) unused.push_back(std::move(name));
  }
  if (unused.empty()) return;
  auto opened = open_lock_folder(folder);
  if (!opened) return;
  const int held = *opened;
  for (const auto& name : unused) {
    // As a holder would remove it (remove_download_lock_file), and only when
    // free now: one in use, or waited for, is left to the next look. Whoever
    // opened it meanwhile takes the lock again on a file made anew.
    const int witness = ::openat(held, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (witness < 0) continue;
    struct stat st {};
    if (::fstat(witness, &st) == 0 && S_ISREG(st.st_mode)) {
      auto lock = FileLock::acquire_in(held, name, std::chrono::steady_clock::now());
      if (lock && at_path(held, name, witness) && !waited_for(witness)) ::unlinkat(held, name.c_str(), 0);
    }
    ::close(witness);
  }
  ::close(held);
}

bool is_runtime_file_name(std::string_view name) noexcept {
  if (name.starts_with('.')) return true;
  for (std::string_view own : {"outcome_profiles.json", "key_pool_stats.json", "benchmark_priors.json", "models.json"}) {
    if (name.size() < own.size() || !equals_ascii_nocase(name.substr(0, own.size()), own)) continue;
    // The file itself, or a name made from it: "<file>.lock", "<file>.unreadable-<secs>".
    if (name.size() == own.size() || name[own.size()] == '.') return true;
  }
  return false;
}

bool is_model_folder_name(std::string_view name) noexcept {
  return is_safe_relative_path(name) && name.find('/') == std::string_view::npos && !is_runtime_file_name(name);
}

namespace {
std::string lock_path_of(const fs::path& path) { return path.string() + ".lock"; }
constexpr auto kLongestPause = std::chrono::milliseconds(20);
}  // namespace

rt::awaitable<std::expected<std::optional<FileLock>, std::string>> lock_for_rewrite(const fs::path& path,
                                                                                     std::chrono::milliseconds wait) {
  const std::string lock_path = lock_path_of(path);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(1);
  for (;;) {
    auto got = FileLock::try_acquire(lock_path);
    if (!got) co_return std::unexpected(path_error(lock_path, got.error()));
    if (*got) co_return std::move(*got);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::optional<FileLock>();
    co_await rt::sleep_for(std::min(pause, deadline - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
  }
}

std::expected<FileLock, std::string> lock_for_rewrite_now(const fs::path& path, std::chrono::milliseconds wait,
                                                          std::optional<std::chrono::steady_clock::time_point> waiting_since) {
  const std::string lock_path = lock_path_of(path);
  const auto start = waiting_since.value_or(std::chrono::steady_clock::now());
  auto got = FileLock::acquire(lock_path, start + wait);
  if (got) return std::move(*got);
  if (got.error() == ETIMEDOUT) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::unexpected(lock_busy_text(lock_path, waited));
  }
  return std::unexpected(path_error(lock_path, got.error()));
}

std::expected<void, std::string> write_stats_file(const fs::path& path, std::string_view text) {
  const ReplaceOptions quick{.sync = false, .new_file_mode = 0600, .close_replaced_later = true};
  if (auto w = replace_file_content(path.string(), text, quick); !w) return std::unexpected(w.error().message());
  return {};
}

std::expected<void, std::string> write_cache_file(const fs::path& path, std::string_view text) {
  auto lock = wait_for_lock(lock_path_of(path));
  if (!lock) return std::unexpected(lock.error());
  const ReplaceOptions durable{.sync = true, .new_file_mode = 0644};
  if (auto w = replace_file_content(path.string(), text, durable); !w) return std::unexpected(w.error().message());
  return {};
}

std::expected<fs::path, std::string> set_aside(const fs::path& path) {
  const std::string base = path.string() + ".unreadable-" + std::to_string(unix_now_secs());
  for (int n = 0; n < 100; ++n) {
    const fs::path aside = n == 0 ? fs::path(base) : fs::path(base + "." + std::to_string(n));
    // Never over a file of that name: a file system that cannot refuse a
    // taken name in the rename itself gets a look first.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EINVAL || errno == ENOSYS) {
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    }
    if (errno != EEXIST) return std::unexpected(path_error(path, errno));
  }
  return std::unexpected(path_error(path, EEXIST));
}

}  // namespace qel::inference
