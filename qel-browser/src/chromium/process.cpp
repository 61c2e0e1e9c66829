// Starting Chromium: finding the executable, its arguments and private
// profile folder, the child process and its DevTools pipes, and stopping it.
#include "chromium/process.hpp"

#include "chromium/private_folder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <system_error>

#include <boost/asio/redirect_error.hpp>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/os_error.hpp"

namespace qel::browser::chromium {

namespace fs = std::filesystem;

std::optional<std::string> find_executable() {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    std::size_t start = 0;
    while (start <= dirs.size()) {
      auto end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      start = end + 1;
      if (dir.empty()) continue;
      std::string candidate = dir + "/" + name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> browser_arguments(const LaunchOptions& o, const fs::path& profile, bool as_root) {
  std::vector<std::string> args = {
      "--headless=new",
      // CBOR rather than JSON text: the browser then passes the page's
      // replies on as the page wrote them, instead of rewriting each as
      // JSON (for a large accessibility tree, much of the browser's work).
      "--remote-debugging-pipe=cbor",
      "--user-data-dir=" + (profile / "profile").string(),
      "--window-size=" + std::to_string(o.width) + "," + std::to_string(o.height),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-breakpad",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-gpu",
      "--mute-audio",
      "--password-store=basic",
      "--use-mock-keychain",
  };
  // Chromium cannot sandbox its renderers when it runs as root and refuses to
  // start with the sandbox on; everywhere else the sandbox stays on.
  if (as_root) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  return args;
}

namespace {

// Chromium's diagnostics: kept out of the host's stderr; the last few hundred
// bytes explain a failed launch.
rt::awaitable<void> drain_stderr(rt::PipeStream err, std::shared_ptr<std::string> tail) {
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await err.async_read_some(boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    tail->append(buf, n);
    if (tail->size() > 2048) tail->erase(0, tail->size() - 1024);
  }
}

// After the browser itself has ended, its helpers (renderers, zygotes) may
// still be dying: kill what is left of the group and wait, at most 5 s, until
// none lives, so that nothing writes into the profile while it is removed.
// Then the same for the crash handlers it started, which left the group (they
// daemonise). Nothing else is ended: a process that merely names the folder
// is not the browser's.
rt::awaitable<void> settle_group(pid_t pgid, fs::path folder) {
  for (int i = 0; i < 500; ++i) {
    if (live_group_members(pgid).empty()) break;
    ::kill(-pgid, SIGKILL);
    co_await rt::sleep_for(std::chrono::milliseconds(10));
  }
  co_await end_crash_handlers_of(std::move(folder));
}

// Browsers still running when this process exits (a runtime object kept to
// the end, as the host's objects often are): the parent-death signal ends
// them, but their profiles would stay behind. At exit each is killed and its
// profile removed, by the process that started it only: a forked child that
// exits must not touch its parent's browsers, and its own are its own.
// (A process killed outright runs no exit hook: the next launch, in any
// process, removes its folders; see stale_private_folders.)
class ExitCleanup {
 public:
  static ExitCleanup& get() {
    static auto* c = new ExitCleanup;  // never destroyed: used from atexit
    return *c;
  }
  void add(pid_t pgid, const fs::path& profile) {
    std::lock_guard lock(mu_);
    if (!registered_) {
      registered_ = true;
      std::atexit([] { ExitCleanup::get().run(); });
      // A fork while another thread holds the lock would leave it held for
      // good in the child, whose exit then waits on it.
      ::pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); }, [] { get().mu_.unlock(); });
    }
    live_.push_back({::getpid(), pgid, profile});
  }
  void remove(pid_t pgid) {
    std::lock_guard lock(mu_);
    std::erase_if(live_, [&](const Entry& e) { return e.pgid == pgid && e.owner == ::getpid(); });
  }

 private:
  struct Entry {
    pid_t owner;  // the process that launched the browser
    pid_t pgid;
    fs::path folder;
  };
  void run() {
    std::lock_guard lock(mu_);
    const pid_t me = ::getpid();
    std::erase_if(live_, [&](const Entry& e) { return e.owner != me; });
    for (const Entry& e : live_) ::kill(-e.pgid, SIGKILL);
    // A folder removed while a dying helper still writes into it comes back
    // in part: wait (at most 5 s) until none of them lives.
    for (int i = 0; i < 500; ++i) {
      bool any = false;
      for (const Entry& e : live_) {
        if (!live_group_members(e.pgid).empty()) {
          any = true;
          ::kill(-e.pgid, SIGKILL);
        }
      }
      if (!any) break;
      ::usleep(10000);
    }
    for (const Entry& e : live_) {
      end_crash_handlers_of_now(e.folder);
      remove_folder(e.folder);
    }
    live_.clear();
  }
  std::mutex mu_;  // guards everything below
  bool registered_ = false;
  std::vector<Entry> live_;
};

std::string last_line(const std::string& text) {
  auto end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return {};
  auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

rt::awaitable<std::expected<std::unique_ptr<Process>, LaunchError>> Process::launch(LaunchOptions options) {
  using Stage = LaunchError::Stage;
  std::string exe;
  if (options.executable) {
    exe = *options.executable;
  } else if (auto found = find_executable()) {
    exe = *found;
  } else {
    co_return std::unexpected(LaunchError{Stage::config, "Could not auto detect a chrome executable"});
  }
  // Folders left by processes that ended without their exit hook (SIGKILL,
  // _exit): their browsers are gone or orphaned; end what is left of those
  // (by the group each recorded, and their crash handlers) and remove them.
  for (const fs::path& stale : stale_private_folders()) {
    co_await end_stale_browser(stale);
    remove_folder(stale);
  }
  auto profile = make_private_folder();
  if (!profile) co_return std::unexpected(LaunchError{Stage::launch, profile.error()});

  rt::Command cmd;
  cmd.program = exe;
  cmd.args = browser_arguments(options, *profile, ::geteuid() == 0);
  cmd.stdin_mode = rt::Stdio::null;
  cmd.stdout_mode = rt::Stdio::null;
  cmd.stderr_mode = rt::Stdio::pipe;
  cmd.extra_pipes = {{3, rt::ExtraPipe::Direction::to_child}, {4, rt::ExtraPipe::Direction::from_child}};
  // Everything the browser writes goes into its private folder: besides its
  // profile and temporary files, Chromium starts its crash handler
  // (chrome_crashpad_handler, whatever --disable-breakpad says; the switch
  // that stops it also breaks navigation) with its database, which keeps each
  // crashed page's addresses, under $HOME/.config, and dconf writes under
  // XDG_RUNTIME_DIR or $HOME/.cache.
  cmd.env = private_environment(*profile);
  cmd.new_process_group = true;
  cmd.end_group_with_leader = true;
  cmd.parent_death_signal = SIGKILL;
  cmd.kill_on_drop = true;
  auto child = rt::Child::spawn(cmd);
  if (!child) {
    remove_folder(*profile);
    co_return std::unexpected(LaunchError{Stage::launch, child.error().message});
  }
  // Which group is this browser's, for the sweep of a later launch should
  // this process end without its exit hook.
  write_browser_line(*profile, child->pid());
  auto tail = std::make_shared<std::string>();
  if (auto err = child->take_stderr()) (void)rt::spawn_detached(drain_stderr(std::move(*err), tail));
  auto conn = cdp::Connection::start(std::move(*child->take_pipe(3)), std::move(*child->take_pipe(4)));
  ExitCleanup::get().add(child->pid(), *profile);
  std::unique_ptr<Process> proc(new Process(std::move(*child), *profile, conn));

  auto version = co_await conn->call("Browser.getVersion", json::Value(), {}, options.launch_timeout);
  if (!version) {
    co_await proc->shutdown(std::chrono::milliseconds(0));
    std::string why = version.error().message;
    if (auto line = last_line(*tail); !line.empty()) why += " (" + line + ")";
    co_return std::unexpected(LaunchError{Stage::launch, why});
  }
  co_return proc;
}

rt::awaitable<void> Process::shutdown(rt::Duration grace) {
  if (ended_) co_return;
  ended_ = true;
  if (conn_->is_open() && grace > rt::Duration::zero()) {
    auto closed = co_await conn_->call("Browser.close", json::Value(), {}, grace);
    (void)closed;  // the browser may end before it answers
    auto exited = co_await rt::with_timeout(child_.wait(), grace);
    (void)exited;
  }
  conn_->close();
  pid_t pgid = child_.pid();
  co_await child_.terminate(grace);
  co_await settle_group(pgid, profile_);
  remove_folder(profile_);
  ExitCleanup::get().remove(pgid);
}

Process::~Process() {
  if (ended_) return;
  conn_->close();
  child_.signal_group(SIGKILL);
  // Remove the profile once nothing can write into it any more.
  auto remove_later = [](rt::Child child, fs::path profile) -> rt::awaitable<void> {
    pid_t pgid = child.pid();
    co_await child.wait();
    co_await settle_group(pgid, profile);
    remove_folder(profile);
    ExitCleanup::get().remove(pgid);
  };
  if (!rt::spawn_detached(remove_later(std::move(child_), profile_))) {
    remove_folder(profile_);
    ExitCleanup::get().remove(pid());
  }
}

}  // namespace qel::browser::chromium
