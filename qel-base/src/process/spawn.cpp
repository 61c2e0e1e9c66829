// Creating the child: everything it needs (argv, envp, the descriptor plan) is
// prepared here first, so that between fork and exec the child calls only
// async-signal-safe functions. The fork itself happens on one long-lived
// thread (see Spawner) because the parent-death signal is tied to the thread
// that created the child.
#include "process/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "qel/base/os_error.hpp"

extern char** environ;

namespace qel::rt::detail {
namespace {

void lock_spawner_for_fork();
void unlock_spawner_after_fork();
void reset_spawner_in_child();

// The thread that forks every child. Started on first use, and again in a
// forked copy of this process (where it does not exist); never ends.
class Spawner {
 public:
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      if (owner_pid_ != ::getpid()) {
        owner_pid_ = ::getpid();
        jobs_.clear();
        std::thread([this] { loop(); }).detach();
      }
      jobs_.emplace_back([t = std::move(task)]() mutable { t(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    pid_t me = ::getpid();
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty() || owner_pid_ != me; });
        if (owner_pid_ != me) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  friend void lock_spawner_for_fork();
  friend void unlock_spawner_after_fork();
  friend void reset_spawner_in_child();

  std::mutex mu_;  // guards owner_pid_ and jobs_
  std::condition_variable cv_;
  pid_t owner_pid_ = 0;
  std::deque<std::move_only_function<void()>> jobs_;
};

Spawner& spawner() {
  // Never destroyed: children may start during exit.
  static Spawner* s = [] {
    auto* made = new Spawner;
    ::pthread_atfork(lock_spawner_for_fork, unlock_spawner_after_fork, reset_spawner_in_child);
    return made;
  }();
  return *s;
}

// Around fork(): the child gets the spawner unlocked. Its condition variable
// is made anew: the parent's spawner thread waits on it, and a wait of a
// thread that does not exist in the child would make the child's second
// notify block for ever. The jobs queued in the parent are not the child's.
void lock_spawner_for_fork() { spawner().mu_.lock(); }
void unlock_spawner_after_fork() { spawner().mu_.unlock(); }
void reset_spawner_in_child() {
  Spawner& s = spawner();
  new (&s.cv_) std::condition_variable();  // the old one is abandoned, not destroyed
  new std::deque<std::move_only_function<void()>>(std::move(s.jobs_));  // their waiters are the parent's
  s.jobs_.clear();
  s.mu_.unlock();
}

ProcessError os_failure(ProcessErrorCode code, const std::string& what, int err) {
  return ProcessError{code, what + ": " + os_error_text(err)};
}

// The environment of the child as "NAME=value" strings.
std::vector<std::string> child_environment(const Command& cmd) {
  std::map<std::string, std::string> vars;
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& name : cmd.env_remove) vars.erase(name);
  for (const auto& [name, value] : cmd.env) vars[name] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The file to execute: `program` itself when it names a path, else the first
// executable regular file of that name on `path_var`.
std::expected<std::string, ProcessError> resolve_program(const Command& cmd, const std::vector<std::string>& envp) {
  const std::string& prog = cmd.program;
  auto not_found = [&] {
    return std::unexpected(ProcessError{ProcessErrorCode::not_found, "program not found: `" + prog + "`"});
  };
  if (prog.empty()) return not_found();
  if (prog.find('/') != std::string::npos) return prog;
  std::string path_var;
  bool have_path = false;
  for (const auto& kv : envp) {
    if (kv.starts_with("PATH=")) {
      path_var = kv.substr(5);
      have_path = true;
    }
  }
  if (!have_path) {
    const char* p = ::getenv("PATH");
    path_var = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  std::size_t start = 0;
  while (start <= path_var.size()) {
    auto end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + prog;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return not_found();
}

// A descriptor owned by the spawning code until handed on.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// What the child must find at one descriptor number.
struct Mapping {
  int source;  // a descriptor of the parent (close-on-exec)
  int target;  // its number in the child
};

// What the child reports when it cannot run the program.
enum Stage : int { stage_setup = 0, stage_cwd = 1, stage_exec = 2 };
struct Report {
  int stage;
  int err;
};

// The child's descriptor calls and its exit go to the kernel directly, past
// the wrappers a sanitizer's runtime puts around close, dup2, write and _exit.
// ThreadSanitizer does not see _Fork: in the child it still counts the
// parent's other threads, takes the closing of a descriptor one of them used
// (the runtime's epoll descriptor) for a data race and reports it from the
// child, which then ends, or runs the program with the descriptors the report
// opened (its symbolizer's pipes).
int child_close(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }
// `from` is never `to` here (every source was first moved above the targets).
int child_dup2(int from, int to) { return static_cast<int>(::syscall(SYS_dup3, from, to, 0)); }
[[noreturn]] void child_exit(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

[[noreturn]] void child_fail(int report_fd, int err, Stage stage = stage_setup) {
  // The parent reads the report from the pipe; a short write leaves it with a
  // generic failure.
  Report r{stage, err};
  ::syscall(SYS_write, report_fd, &r, sizeof r);
  child_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_main(const Command& cmd, const char* file, char* const* argv, char* const* envp,
                             Mapping* maps, std::size_t map_count, int report_fd, pid_t parent) {
  if (cmd.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, cmd.parent_death_signal) != 0) child_fail(report_fd, errno);
    // The parent may have died before the request took hold.
    if (::getppid() != parent) child_exit(127);
  }
  if (cmd.new_process_group && ::setpgid(0, 0) != 0) child_fail(report_fd, errno);

  // Default dispositions and an empty mask: a handler does not survive exec,
  // but an ignored signal and a blocked one would.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move every source above the highest target first, so that placing one
  // cannot overwrite a source still to be placed; the report pipe too.
  int top = 2;
  for (std::size_t i = 0; i < map_count; ++i) top = std::max(top, maps[i].target);
  int floor = top + 1;
  for (std::size_t i = 0; i < map_count; ++i) {
    int moved = ::fcntl(maps[i].source, F_DUPFD_CLOEXEC, floor);
    if (moved < 0) child_fail(report_fd, errno);
    maps[i].source = moved;
  }
  if (report_fd <= top) {
    int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, floor);
    if (moved < 0) child_fail(report_fd, errno);
    report_fd = moved;
  }
  for (std::size_t i = 0; i < map_count; ++i) {
    if (child_dup2(maps[i].source, maps[i].target) < 0) child_fail(report_fd, errno);
  }
  // Close what is not asked for: low numbers that are no target, and
  // everything above the targets except the report pipe (close-on-exec).
  for (int fd = 0; fd <= top; ++fd) {
    bool wanted = false;
    for (std::size_t i = 0; i < map_count; ++i) wanted = wanted || maps[i].target == fd;
    if (!wanted && fd > 2) child_close(fd);
  }
  if (report_fd > floor) ::syscall(SYS_close_range, floor, report_fd - 1, 0);
  if (::syscall(SYS_close_range, report_fd + 1, ~0U, 0) != 0) {
    for (int fd = report_fd + 1; fd < 65536; ++fd) child_close(fd);
  }

  if (cmd.cwd && ::chdir(cmd.cwd->c_str()) != 0) child_fail(report_fd, errno, stage_cwd);
  ::execve(file, argv, envp);
  child_fail(report_fd, errno, stage_exec);
}

}  // namespace

std::expected<Spawned, ProcessError> spawn_process(const Command& cmd) {
  for (const auto& extra : cmd.extra_pipes) {
    if (extra.child_fd < 3) {
      return std::unexpected(ProcessError{ProcessErrorCode::spawn_failed,
                                          "extra pipe descriptors start at 3, not " + std::to_string(extra.child_fd)});
    }
    for (const auto& other : cmd.extra_pipes) {
      if (&other != &extra && other.child_fd == extra.child_fd) {
        return std::unexpected(ProcessError{ProcessErrorCode::spawn_failed,
                                            "two extra pipes at descriptor " + std::to_string(extra.child_fd)});
      }
    }
  }

  std::vector<std::string> env = child_environment(cmd);
  auto file = resolve_program(cmd, env);
  if (!file) return std::unexpected(file.error());

  std::vector<std::string> args;
  args.push_back(cmd.arg0.value_or(cmd.program));
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Descriptors: every one made close-on-exec, so that a child started by
  // another thread meanwhile never inherits them.
  Spawned out;
  std::vector<Fd> child_ends;  // closed in the parent once the child has them
  std::vector<Mapping> maps;
  auto make_pipe = [&](int target, bool child_reads) -> std::expected<int, ProcessError> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_failure(ProcessErrorCode::spawn_failed, "cannot make a pipe", errno));
    int child_end = child_reads ? fds[0] : fds[1];
    int parent_end = child_reads ? fds[1] : fds[0];
    ::fcntl(parent_end, F_SETFL, ::fcntl(parent_end, F_GETFL) | O_NONBLOCK);
    child_ends.emplace_back(child_end);
    maps.push_back({child_end, target});
    return parent_end;
  };
  std::vector<Fd> parent_ends;
  auto stdio = [&](Stdio mode, int target, int& parent_fd) -> std::expected<void, ProcessError> {
    switch (mode) {
      case Stdio::inherit:
        maps.push_back({target, target});
        return {};
      case Stdio::null: {
        int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return std::unexpected(os_failure(ProcessErrorCode::spawn_failed, "cannot open /dev/null", errno));
        child_ends.emplace_back(fd);
        maps.push_back({fd, target});
        return {};
      }
      case Stdio::pipe: {
        auto p = make_pipe(target, target == 0);
        if (!p) return std::unexpected(p.error());
        parent_ends.emplace_back(*p);
        parent_fd = *p;
        return {};
      }
    }
    return {};
  };
  if (auto r = stdio(cmd.stdin_mode, 0, out.stdin_fd); !r) return std::unexpected(r.error());
  if (auto r = stdio(cmd.stdout_mode, 1, out.stdout_fd); !r) return std::unexpected(r.error());
  if (auto r = stdio(cmd.stderr_mode, 2, out.stderr_fd); !r) return std::unexpected(r.error());
  for (const auto& extra : cmd.extra_pipes) {
    auto p = make_pipe(extra.child_fd, extra.direction == ExtraPipe::Direction::to_child);
    if (!p) return std::unexpected(p.error());
    parent_ends.emplace_back(*p);
    out.extra_fds.emplace_back(extra.child_fd, *p);
  }
  // An inherited stream that this process has closed stays closed.
  std::erase_if(maps, [](const Mapping& m) { return m.source == m.target && ::fcntl(m.source, F_GETFD) < 0; });

  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(os_failure(ProcessErrorCode::spawn_failed, "cannot make a pipe", errno));
  Fd report_read(report_pipe[0]), report_write(report_pipe[1]);

  auto forked = spawner().run([&]() -> std::pair<pid_t, int> {
    pid_t parent = ::getpid();
    pid_t pid = ::_Fork();
    if (pid == 0) {
      child_main(cmd, file->c_str(), argv.data(), envp.data(), maps.data(), maps.size(), report_write.fd, parent);
    }
    return {pid, pid < 0 ? errno : 0};
  });
  if (forked.first < 0) return std::unexpected(os_failure(ProcessErrorCode::spawn_failed, "cannot start `" + cmd.program + "`", forked.second));
  pid_t pid = forked.first;
  if (cmd.new_process_group) ::setpgid(pid, pid);  // either side may win the race; both agree
  report_write.reset();
  child_ends.clear();

  Report report{stage_setup, 0};
  ssize_t n;
  do {
    n = ::read(report_read.fd, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The child failed before running the program and has exited: reap it.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != sizeof report) report = Report{stage_setup, EIO};
    if (report.stage == stage_cwd) {
      return std::unexpected(os_failure(ProcessErrorCode::spawn_failed, "cannot enter the folder `" + cmd.cwd->string() + "`", report.err));
    }
    int err = report.err;
    auto code = report.stage == stage_exec && (err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR)
                    ? ProcessErrorCode::not_found
                    : ProcessErrorCode::spawn_failed;
    return std::unexpected(os_failure(code, "cannot start `" + cmd.program + "`", err));
  }
  for (auto& p : parent_ends) p.release();
  out.pid = pid;
  return out;
}

}  // namespace qel::rt::detail
