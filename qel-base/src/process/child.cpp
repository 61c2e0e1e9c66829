// A started child: its watcher (which reaps it), waits, signals and pipes.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "process/spawn.hpp"
#include "qel/base/os_error.hpp"
#include "qel/base/process.hpp"

namespace qel::rt {

namespace asio = boost::asio;

std::string ExitStatus::to_string() const {
  if (signal != 0) {
    const char* abbrev = ::sigabbrev_np(signal);
    return "signal " + std::to_string(signal) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
  }
  if (code >= 0) return "exit status " + std::to_string(code);
  return "unknown status";
}

namespace detail {

struct ChildState {
  pid_t pid = -1;
  bool group = false;
  bool end_group = false;
  bool kill_on_drop = false;

  // Held around every signal and around reaping, so that no signal is ever
  // sent to a pid that has been reaped (and may belong to someone else).
  std::mutex mu;
  bool reaped = false;  // guarded by mu
  ExitStatus status;    // guarded by mu; set when reaped
  Event exited;         // set after reaped

  // This process's pipe ends, owned by the Child until taken.
  std::optional<PipeStream> in, out, err;
  std::vector<std::pair<int, std::optional<PipeStream>>> extras;

  // Sends sig to the child or its group unless it has been reaped.
  bool send(int sig, bool to_group) {
    std::lock_guard lock(mu);
    if (reaped) return false;
    int rc = (to_group && group) ? ::kill(-pid, sig) : ::kill(pid, sig);
    return rc == 0;
  }

  // Reaps the child when it has exited; true once it is reaped.
  bool try_reap() {
    std::unique_lock lock(mu);
    if (reaped) return true;
    if (group && end_group) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        ::kill(-pid, SIGKILL);  // the leader is a zombie: its group id is still ours
      }
    }
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r == pid) {
      if (WIFEXITED(st)) status = ExitStatus{WEXITSTATUS(st), 0};
      else if (WIFSIGNALED(st)) status = ExitStatus{-1, WTERMSIG(st)};
    }
    // r < 0 (ECHILD): someone else reaped it; the status stays unknown.
    reaped = true;
    lock.unlock();
    exited.set();
    return true;
  }
};

namespace {

// Watches the child until it is reaped: through a pidfd when the kernel has
// them, else by polling with a growing pause (at most 50 ms).
awaitable<void> watch(std::shared_ptr<ChildState> s, asio::any_io_executor io) {
  try {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0));
    if (pidfd >= 0) {
      PipeStream pd(io, pidfd);
      while (!s->try_reap()) {
        boost::system::error_code ec;
        co_await pd.async_wait(PipeStream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;  // fall back to polling
      }
    }
    auto pause = std::chrono::milliseconds(1);
    while (!s->try_reap()) {
      asio::steady_timer t(io, pause);
      co_await t.async_wait(asio::use_awaitable);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
    }
  } catch (...) {
    // Nothing may stop the reaping: poll on a plain thread as a last resort.
    std::thread([s] {
      while (!s->try_reap()) ::usleep(50'000);
    }).detach();
  }
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end this
// process: SIGPIPE is ignored once children with pipes exist, unless the host
// installed a handler of its own. (Children get the default back.)
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old{};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace
}  // namespace detail

std::expected<Child, ProcessError> Child::spawn(const Command& cmd) {
  auto io = io_executor();
  if (!io) return std::unexpected(ProcessError{ProcessErrorCode::runtime, io.error().message});
  detail::ignore_sigpipe_once();
  auto spawned = detail::spawn_process(cmd);
  if (!spawned) return std::unexpected(spawned.error());
  auto s = std::make_shared<detail::ChildState>();
  s->pid = spawned->pid;
  s->group = cmd.new_process_group;
  s->end_group = cmd.end_group_with_leader;
  s->kill_on_drop = cmd.kill_on_drop;
  if (spawned->stdin_fd >= 0) s->in.emplace(*io, spawned->stdin_fd);
  if (spawned->stdout_fd >= 0) s->out.emplace(*io, spawned->stdout_fd);
  if (spawned->stderr_fd >= 0) s->err.emplace(*io, spawned->stderr_fd);
  for (auto [num, fd] : spawned->extra_fds) s->extras.emplace_back(num, PipeStream(*io, fd));
  if (auto w = spawn_detached(detail::watch(s, *io)); !w) {
    // Cannot happen once io_executor() succeeded; reap on a thread regardless.
    std::thread([s] {
      while (!s->try_reap()) ::usleep(50'000);
    }).detach();
  }
  return Child(std::move(s));
}

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child dropped(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  state_->in.reset();
  state_->out.reset();
  state_->err.reset();
  state_->extras.clear();
  if (state_->kill_on_drop) state_->send(SIGKILL, true);
}

pid_t Child::pid() const noexcept { return state_ ? state_->pid : -1; }

std::optional<PipeStream> Child::take_stdin() { return std::exchange(state_->in, std::nullopt); }
std::optional<PipeStream> Child::take_stdout() { return std::exchange(state_->out, std::nullopt); }
std::optional<PipeStream> Child::take_stderr() { return std::exchange(state_->err, std::nullopt); }
std::optional<PipeStream> Child::take_pipe(int child_fd) {
  for (auto& [num, stream] : state_->extras) {
    if (num == child_fd) return std::exchange(stream, std::nullopt);
  }
  return std::nullopt;
}

awaitable<ExitStatus> Child::wait() const {
  auto s = state_;
  co_await s->exited.wait();
  std::lock_guard lock(s->mu);
  co_return s->status;
}

std::optional<ExitStatus> Child::try_wait() const {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) return std::nullopt;
  return state_->status;
}

bool Child::signal(int sig) const { return state_->send(sig, false); }
bool Child::signal_group(int sig) const { return state_->send(sig, true); }

awaitable<ExitStatus> Child::terminate(Duration grace) const {
  if (auto st = try_wait()) co_return *st;
  state_->send(SIGTERM, true);
  auto polite = co_await with_timeout(wait(), grace);
  if (polite) co_return *polite;
  state_->send(SIGKILL, true);
  co_return co_await wait();
}

namespace {

awaitable<std::expected<void, ProcessError>> feed(std::optional<PipeStream> in, std::string data) {
  if (!in) co_return std::expected<void, ProcessError>{};
  auto r = co_await write_all(*in, data);
  in.reset();  // the child sees the end of its input
  co_return r;
}

awaitable<std::expected<std::string, ProcessError>> drain(std::optional<PipeStream> stream) {
  if (!stream) co_return std::string();
  co_return co_await read_to_end(*stream);
}

}  // namespace

awaitable<std::expected<Output, ProcessError>> Child::output(std::string input) {
  auto [fed, out, err] = co_await join(feed(take_stdin(), std::move(input)), drain(take_stdout()), drain(take_stderr()));
  ExitStatus status = co_await wait();
  if (!out) co_return std::unexpected(out.error());
  if (!err) co_return std::unexpected(err.error());
  (void)fed;  // a child that stops reading its input early is its own affair
  co_return Output{status, std::move(*out), std::move(*err)};
}

awaitable<std::expected<std::string, ProcessError>> read_to_end(PipeStream& stream) {
  std::string data;
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    data.append(buf, n);
    if (ec == asio::error::eof) co_return data;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(ProcessError{ProcessErrorCode::io_failed, "cannot read from the child: " + ec.message()});
  }
}

awaitable<std::expected<void, ProcessError>> write_all(PipeStream& stream, std::string_view data) {
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(ProcessError{ProcessErrorCode::io_failed, "cannot write to the child: " + ec.message()});
  co_return std::expected<void, ProcessError>{};
}

std::string read_proc_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qel::rt
