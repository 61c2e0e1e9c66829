#pragma once
// Opening the paths a user names or owns: a memory file, models.json, the
// records of a task folder, a watched file, a file tool's path, a model file.
//
// Any such path may name something that is not a file: a named pipe (whose
// open or read waits for a writer for ever), a device (/dev/zero never ends),
// a socket, a folder. Every open of such a path goes through here, so that
// one rule holds everywhere:
//   - the open never blocks: it is made with O_NONBLOCK, the kind is taken
//     from the open descriptor (fstat, so nothing can be swapped in between
//     the check and the read), and only then is O_NONBLOCK cleared;
//   - anything but a regular file is refused (a folder where a folder is
//     expected), before a single byte is read;
//   - a read stops at the limit its format has, with an error rather than an
//     allocation of whatever size the file claims.
// Symbolic links are followed (a dangling one fails with ENOENT).
//
// The functions block the calling thread on ordinary disk I/O only; callers
// on a Python thread release the interpreter lock around them.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel {

// Why a user's path was not opened or read.
enum class FileFault {
  os,           // a system call failed, or would have: errnum is its errno (a
                // folder where a file is expected: EISDIR; a file where a
                // folder is expected: ENOTDIR)
  not_regular,  // a named pipe, device or socket where a file is expected
  too_large,    // the file is over the limit of its format
  temporary_name,  // a name of the form of this system's temporary files, which
                   // a later write in the folder removes: not written
  lock_busy,       // another writer held the file's write lock for the whole
                   // wait: errnum is ETIMEDOUT
};

struct FileError {
  FileFault fault = FileFault::os;
  // The errno value that stands for the failure: that of the failed call;
  // EINVAL for not_regular and temporary_name, EFBIG for too_large.
  int errnum = 0;
  std::string path;
  // The failure without the path: for FileFault::os the system's text, "No
  // such file or directory (os error 2)"; otherwise "not a regular file (a
  // named pipe)", "larger than the limit of N bytes" or "another writer held
  // the lock for the whole N ms this call waited; try again".
  std::string text;

  // The failure naming the path once: "'<path>': <text>".
  std::string message() const;
  // For callers that report a failed call in the system's words (an OSError's
  // text, which callers match from its start), yet must say which path was
  // refused and why: `text` for FileFault::os; for lock_busy `text` followed by
  // the path and the system's error, "... try again ('<path>': Connection
  // timed out (os error 110))"; message() otherwise.
  std::string os_text_or_message() const;
};

// "a named pipe", "a folder", "a character device", ... of a st_mode.
std::string_view file_kind_name(mode_t mode);

// An open descriptor of a checked file or folder; closes it on destruction.
class UserFile {
 public:
  UserFile() = default;
  UserFile(int fd, const struct stat& st, std::string path) : fd_(fd), st_(st), path_(std::move(path)) {}
  UserFile(UserFile&& o) noexcept;
  UserFile& operator=(UserFile&& o) noexcept;
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;
  ~UserFile();

  int fd() const noexcept { return fd_; }
  const struct stat& stat() const noexcept { return st_; }
  const std::string& path() const noexcept { return path_; }
  // The size fstat saw at open (0 for a folder).
  std::uint64_t size() const noexcept { return S_ISREG(st_.st_mode) ? static_cast<std::uint64_t>(st_.st_size) : 0; }

  // Reads from the current offset to the end of the file. More than
  // `max_bytes` bytes fails with FileFault::too_large (only max_bytes + 1
  // bytes are ever held), whatever size the file claims or grows to.
  std::expected<std::string, FileError> read_all(std::size_t max_bytes = SIZE_MAX);

  // Up to `n` bytes (fewer only at the end of the file), going on after
  // short reads and EINTR.
  std::expected<std::size_t, FileError> read_some(char* buf, std::size_t n);

  // Gives up ownership of the descriptor.
  int release() noexcept;

 private:
  int fd_ = -1;
  struct stat st_ {};
  std::string path_;
};

inline constexpr std::size_t kNoSizeLimit = SIZE_MAX;

// Opens `path` read-only if it names a regular file (after links).
std::expected<UserFile, FileError> open_regular_file(const std::string& path);

// The same for `name` inside the folder open as `dir_fd` (openat); `name` is
// taken as it is, and `display_path` is the path errors name. A final
// symbolic link is not followed when `follow_links` is false (ELOOP).
std::expected<UserFile, FileError> open_regular_file_at(int dir_fd, const std::string& name,
                                                        const std::string& display_path, bool follow_links);

// Opens `path` as a folder (O_DIRECTORY), for openat and fdopendir.
std::expected<UserFile, FileError> open_directory(const std::string& path);

// The whole content of a regular file, at most `max_bytes` of it.
std::expected<std::string, FileError> read_regular_file(const std::string& path, std::size_t max_bytes = kNoSizeLimit);

// Writing. A regular file and a character device (/dev/null) may be written;
// a named pipe (whose open waits for a reader), a socket and a block device
// are refused with FileFault::not_regular. A folder is left to the open,
// which refuses it in the system's words (EISDIR).

// Opens `path` for writing with `flags` (O_WRONLY or O_RDWR, with O_CREAT,
// O_TRUNC, O_APPEND as wanted; O_CLOEXEC and O_NOCTTY are added) without
// blocking, and refuses what may not be written; O_NONBLOCK is cleared.
std::expected<UserFile, FileError> open_for_writing(const std::string& path, int flags, mode_t mode = 0666);

// The same check for a writer that opens the path itself (it must still open
// with O_NONBLOCK, since the path may change in between). Opens nothing.
std::expected<void, FileError> check_write_target(const std::string& path);

}  // namespace qel
