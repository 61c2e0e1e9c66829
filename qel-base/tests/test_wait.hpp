#pragma once
// Waits with a deadline for the tests of every component: a latch that
// threads meet at, a polled condition, a future, a child process and the
// output of a child. A fault that would leave a wait pending for ever fails
// the test with a message instead of hanging CTest. The limit is a guard
// against hanging, never a claim about speed: it is far beyond what any
// loaded or instrumented build needs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qel::testing {

using WaitLimit = std::chrono::milliseconds;
inline constexpr WaitLimit kWaitLimit = std::chrono::seconds(60);

// True once `cond()` holds; false when it still does not at the deadline.
// Polls every millisecond.
template <class Cond>
bool wait_until(Cond&& cond, WaitLimit limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(cond());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// True when the future is ready before the deadline.
template <class Future>
bool ready_within(const Future& f, WaitLimit limit = kWaitLimit) {
  return f.wait_for(limit) == std::future_status::ready;
}

// Threads (or blocking calls) that must all be inside at once meet here: each
// arrives and waits for the others. A wait that the others never join ends at
// the deadline with false, and lets every later wait through, so that a
// failed test does not leave threads parked behind it.
class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : left_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    std::lock_guard lock(mu_);
    if (left_ > 0 && --left_ == 0) cv_.notify_all();
  }
  // True when the count reached zero before the deadline.
  bool wait(WaitLimit limit = kWaitLimit) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return left_ <= 0 || broken_; })) return !broken_;
    broken_ = true;
    cv_.notify_all();
    return false;
  }
  bool arrive_and_wait(WaitLimit limit = kWaitLimit) {
    count_down();
    return wait(limit);
  }
  // Arrivals still missing.
  std::ptrdiff_t left() const {
    std::lock_guard lock(mu_);
    return left_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t left_;  // guarded by mu_
  bool broken_ = false;  // guarded by mu_: a wait passed its deadline
};

// The wait status of child `pid` once it has ended; nothing when it did not
// end before the deadline, in which case it is killed and reaped.
inline std::optional<int> wait_child(pid_t pid, WaitLimit limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The exit code of child `pid`, or -1 when it was ended by a signal or did not
// end before the deadline (then it is killed).
inline int child_exit_code(pid_t pid, WaitLimit limit = kWaitLimit) {
  const auto status = wait_child(pid, limit);
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

// One read of at most `size` bytes from the pipe `fd` once it has something:
// the count read, 0 when the pipe ended, -1 when the deadline passed first or
// reading failed.
inline ssize_t read_before(int fd, char* buf, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    struct pollfd pfd {fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// What a child wrote to the pipe `fd` until it closed its end; `complete` is
// false when the end did not come before the deadline (the text is then what
// had arrived).
struct ChildOutput {
  std::string text;
  bool complete = false;
};

inline ChildOutput read_child_output(int fd, WaitLimit limit = kWaitLimit) {
  ChildOutput out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (ssize_t n; (n = read_before(fd, buf, sizeof buf, deadline)) != 0;) {
    if (n < 0) return out;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  out.complete = true;
  return out;
}

// The first line (without its end) that a child writes to the pipe `fd`, read
// a byte at a time so that nothing after it is taken; nothing when the line
// did not come before the deadline or the pipe ended first.
inline std::optional<std::string> read_child_line(int fd, WaitLimit limit = kWaitLimit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  while (read_before(fd, &c, 1, deadline) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// Exactly `size` bytes from the pipe `fd` (a child's report), or nothing when
// they did not all come before the deadline or the pipe ended first.
inline std::optional<std::string> read_exactly(int fd, std::size_t size, WaitLimit limit = kWaitLimit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (got.size() < size) {
    const ssize_t n = read_before(fd, buf, std::min(sizeof buf, size - got.size()), deadline);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether ThreadSanitizer watches this build. It cannot follow a child forked
// from a process that has threads once that child starts threads of its own:
// it ends the child.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// How many threads this process has now.
inline std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Why a child forked now could not start threads (empty when it can): under
// ThreadSanitizer, from a process that has threads. CTest runs each test in a
// process of its own, where this stays empty.
inline std::string why_forked_child_cannot_start_threads() {
  if (!kThreadSanitizer) return {};
  const std::size_t n = threads_now();
  if (n <= 1) return {};
  return "under ThreadSanitizer a child forked from this process, which has " + std::to_string(n) +
         " threads, cannot start threads; run the test in a process of its own (as CTest does)";
}

// What `sh -c command` writes to its standard output (its errors go to the
// test's), as popen would give it, but with a deadline: a command that has
// not ended by then is killed. `status` is its wait status, -1 when it was
// killed or could not start.
struct ShellOutput {
  std::string text;
  int status = -1;
  bool complete = false;  // it ended by itself, with all its output read
};

inline ShellOutput shell_output(const std::string& command, WaitLimit limit = kWaitLimit) {
  ShellOutput out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  auto read = read_child_output(fds[0], limit);
  ::close(fds[0]);
  if (!read.complete) ::kill(pid, SIGKILL);
  const auto status = wait_child(pid, limit);
  out.text = std::move(read.text);
  out.complete = read.complete && status.has_value();
  out.status = out.complete ? *status : -1;
  return out;
}

}  // namespace qel::testing
