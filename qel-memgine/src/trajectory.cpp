// The trajectory files.
#include "qel/memgine/trajectory.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qel/base/file_replace.hpp"
#include "qel/base/os_error.hpp"
#include "qel/base/user_file.hpp"

namespace qel::memgine {

namespace {

std::unexpected<Error> io_error(int errnum) { return std::unexpected(Error{ErrorCode::io, os_error_text(errnum)}); }

// Closes the descriptor on every path out of append. A failed close is not
// reported: the line was handed to the system by then.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string trajectory_line(const Trajectory& trajectory) {
  std::string line = json::to_string(trajectory);
  line += '\n';
  return line;
}

std::filesystem::path TrajectoryStore::file_for(Timestamp t) const {
  return folder_ / fmt::format("trajectories-{}.jsonl", t.date().to_string());
}

std::expected<void, Error> TrajectoryStore::append(const Trajectory& trajectory) const {
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return io_error(ec.value());
  }
  const std::string line = trajectory_line(trajectory);
  const std::filesystem::path path = file_for(trajectory.timestamp);

  // The day's file may be a symbolic link to a file of a temporary's name,
  // which a later write in its folder would remove.
  if (auto checked = check_not_temporary_name(path.string()); !checked) {
    return std::unexpected(Error{ErrorCode::io, checked.error().message()});
  }
  // Opened without waiting: a named pipe there (whose open would wait for a
  // reader for ever) is refused, as what is neither a file nor a character
  // device is.
  auto opened = open_for_writing(path.string(), O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return std::unexpected(Error{ErrorCode::io, opened.error().os_text_or_message()});
  Fd file{opened->release()};

  // One write of the whole line: with O_APPEND the system places it at the end
  // of the file as one piece, so concurrent appenders never split each
  // other's lines. Only a short write (a full disk, a signal) loops for the
  // rest.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(file.fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qel::memgine
