// Child processes: exit statuses, pipes read and written at once, environment,
// working folder, extra descriptors, descriptor hygiene, reaping and ending.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qel/base/process.hpp"
#include "rt_test_util.hpp"
#include "temp_folder.hpp"
#include "test_wait.hpp"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Runs the script through `sh -c` with both outputs piped and stdin set to null. Tests change the
// returned command before spawning it, and one that writes to the child must first switch
// stdin_mode to pipe.
Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  c.stdout_mode = Stdio::pipe;
  c.stderr_mode = Stdio::pipe;
  c.stdin_mode = Stdio::null;
  return c;
}

// Spawns the command, feeds it the input and collects its status and both streams. A failed spawn
// or read is recorded as a non-fatal failure and gives a value-initialized Output, so the calling
// test continues with its own checks.
Output output_of(const Command& cmd, std::string input = {}) {
  auto child = Child::spawn(cmd);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return {};
  }
  auto out = run(child->output(std::move(input)));
  if (!out) {
    ADD_FAILURE() << out.error().message;
    return {};
  }
  return *out;
}


// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char proc_state(pid_t pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself contain `)`, so the search runs from the
  // right. In "42 (a) b) S 1" the last `)` is followed by a space and then the state, hence close
  // + 2.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// The processes of group `pgid` that are alive (not zombies).
std::vector<pid_t> live_in_group(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // /proc also holds entries such as "self" and "meminfo"; the leading digit is what lets
    // std::stoi parse the name below.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string text = read_proc_file(e.path() / "stat");
    auto close = text.rfind(')');
    // A process may end between the listing and the read, leaving nothing to parse.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    long ppid, pgrp;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Waits (with a deadline, as a guard against hanging) for the process to be gone.
bool gone_eventually(pid_t pid) {
  // A zombie still has a stat line, with state Z, so this holds only once the process has been
  // reaped, not merely killed.
  return qel::testing::wait_until([&] { return proc_state(pid) == 0; });
}

TEST(Process, ExitCodesAndSignals) {
  // A normal exit carries its code and signal 0; a death by signal carries code -1 and the
  // signal's number, so the two cannot be confused.
  struct Case {
    const char* script;
    ExitStatus expected;
    const char* text;
  } cases[] = {
      {"exit 0", {0, 0}, "exit status 0"},
      {"exit 3", {3, 0}, "exit status 3"},
      {"kill -TERM $$", {-1, SIGTERM}, "signal 15 (SIGTERM)"},
      {"kill -KILL $$", {-1, SIGKILL}, "signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto out = output_of(sh(c.script));
    EXPECT_EQ(out.status, c.expected) << c.script;
    EXPECT_EQ(out.status.to_string(), c.text);
    EXPECT_EQ(out.status.success(), std::string_view(c.script) == "exit 0");
  }
}

TEST(Process, StdinToStdoutRoundTripsLargeData) {
  std::string input;
  // Over 4 MiB is far more than a pipe holds, so output() must read while it writes: otherwise cat
  // blocks on its full stdout and stops taking input. The numbered lines make a lost or reordered
  // block show up.
  for (int i = 0; input.size() < (4 << 20); ++i) input += "line " + std::to_string(i) + "\n";
  auto cmd = sh("cat");
  cmd.stdin_mode = Stdio::pipe;
  auto out = output_of(cmd, input);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_text.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large strings.
  EXPECT_TRUE(out.stdout_text == input);
}

TEST(Process, LargeStdoutAndStderrAtOnceDoNotDeadlock) {
  // Both streams far beyond a pipe's buffer, written interleaved.
  auto out = output_of(sh("i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero | tr '\\0' a; "
                          "head -c 65536 /dev/zero | tr '\\0' b >&2; i=$((i+1)); done"));
  EXPECT_TRUE(out.status.success());
  // 40 rounds of 65536 bytes make 2,621,440 bytes per stream. Reading one stream to its end before
  // the other would leave the child stuck on the unread one.
  EXPECT_EQ(out.stdout_text, std::string(40 * 65536, 'a'));
  EXPECT_EQ(out.stderr_text, std::string(40 * 65536, 'b'));
}

TEST(Process, Environment) {
  ::setenv("QEL_PROC_TEST_KEEP", "kept", 1);
  ::setenv("QEL_PROC_TEST_DROP", "dropped", 1);
  auto cmd = sh("echo \"$QEL_PROC_TEST_KEEP|$QEL_PROC_TEST_DROP|$QEL_PROC_TEST_ADD\"");
  cmd.env_remove = {"QEL_PROC_TEST_DROP"};
  cmd.env = {{"QEL_PROC_TEST_ADD", "first"}, {"QEL_PROC_TEST_ADD", "a b=c"}};
  // The removed variable expands to nothing, hence the two adjacent bars. Of the two entries for
  // the same name the later wins, and its space and `=` arrive unchanged.
  EXPECT_EQ(output_of(cmd).stdout_text, "kept||a b=c\n");

  auto clean = sh("env");
  // An absolute path starts the shell without a PATH lookup, as the child's environment is
  // cleared.
  clean.program = "/bin/sh";
  clean.clear_env = true;
  clean.env = {{"ONLY", "this"}};
  auto out = output_of(clean).stdout_text;
  // The shell may add variables of its own, such as PWD, so the test searches the output rather
  // than comparing all of it.
  EXPECT_NE(out.find("ONLY=this\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("QEL_PROC_TEST_KEEP"), std::string::npos) << out;
}

TEST(Process, WorkingFolder) {
  qel::testing::TempFolder dir("proc-cwd");
  auto cmd = sh("pwd");
  cmd.cwd = dir.path();
  // The temporary path may lead through symlinks, so it is resolved before being compared with
  // what the shell prints.
  EXPECT_EQ(output_of(cmd).stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, StartFailuresAreErrorsAndLeaveNothing) {
  Command missing;
  missing.program = "qel-no-such-program-here";
  auto a = Child::spawn(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, ProcessErrorCode::not_found);
  EXPECT_EQ(a.error().message, "program not found: `qel-no-such-program-here`");

  Command bad_path;
  bad_path.program = "/nonexistent/qel-prog";
  auto b = Child::spawn(bad_path);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, ProcessErrorCode::not_found);
  // A path that fails to start shares the code of a bare name that is not found, but its message
  // carries the system's reason.
  EXPECT_EQ(b.error().message, "cannot start `/nonexistent/qel-prog`: No such file or directory (os error 2)");

  auto bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/qel-dir";
  auto c = Child::spawn(bad_cwd);
  ASSERT_FALSE(c);
  // The underlying error is again a missing file, yet the code differs, so callers can tell a bad
  // folder from a missing program.
  EXPECT_EQ(c.error().code, ProcessErrorCode::spawn_failed);
  EXPECT_EQ(c.error().message, "cannot enter the folder `/nonexistent/qel-dir`: No such file or directory (os error 2)");

  auto low = sh("true");
  // Descriptor 2 is the child's stderr, so an extra pipe cannot claim it.
  low.extra_pipes = {{2, ExtraPipe::Direction::to_child}};
  EXPECT_FALSE(Child::spawn(low));
}

TEST(Process, ExtraPipesAtFixedNumbers) {
  // The shape a DevTools pipe has: the child reads fd 3 and writes fd 4.
  auto cmd = sh("tr a-z A-Z <&3 >&4");
  cmd.extra_pipes = {{3, ExtraPipe::Direction::to_child}, {4, ExtraPipe::Direction::from_child}};
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message;
  auto to = child->take_pipe(3);
  auto from = child->take_pipe(4);
  ASSERT_TRUE(to && from);
  // Taking a pipe hands it over, so a second take of the same number gives nothing.
  EXPECT_FALSE(child->take_pipe(3));
  auto got = run([&]() -> awaitable<std::string> {
    auto w = co_await write_all(*to, "hello");
    (void)w;
    // Closing the write end is what gives tr its end of input. Without it tr would keep reading,
    // fd 4 would stay open and read_to_end would never finish.
    to.reset();
    auto r = co_await read_to_end(*from);
    co_return r.value_or("read failed");
  }());
  EXPECT_EQ(got, "HELLO");
  EXPECT_TRUE(run(child->wait()).success());
}

// The descriptors the child has, listed by the child itself.
std::set<std::string> child_fds(Command cmd) {
  // This replaces the command's own script, so callers pass sh("") and vary only the pipes.
  // Collecting into a set makes the order of the listing irrelevant.
  cmd.args = {"-c", "ls /proc/$$/fd"};
  std::set<std::string> fds;
  std::istringstream lines(output_of(cmd).stdout_text);
  for (std::string l; std::getline(lines, l);) fds.insert(l);
  return fds;
}

TEST(Process, ChildGetsOnlyTheDescriptorsAskedFor) {
  // A descriptor without close-on-exec, as careless code elsewhere makes.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec off, so a cleanup
  // that covers only low numbers would be caught.
  int leaky_high = ::fcntl(leaky, F_DUPFD, 100);
  EXPECT_EQ(child_fds(sh("")), (std::set<std::string>{"0", "1", "2"}));
  auto with_extras = sh("");
  // The gap between 3 and 7 matters: 4 to 6 must not appear in the child either.
  with_extras.extra_pipes = {{3, ExtraPipe::Direction::to_child}, {7, ExtraPipe::Direction::from_child}};
  EXPECT_EQ(child_fds(with_extras), (std::set<std::string>{"0", "1", "2", "3", "7"}));
  ::close(leaky);
  ::close(leaky_high);
}

TEST(Process, EveryChildIsReapedAlsoWhenDropped) {
  // The pids outlive the Child objects, so reaping can be checked after the handles are gone.
  pid_t pids[3];
  {
    auto quick = Child::spawn(sh("exit 0"));
    auto slow = Child::spawn(sh("read x"));  // ends when its stdin pipe closes
    ASSERT_TRUE(quick && slow);
    pids[0] = quick->pid();
    pids[1] = slow->pid();
  }
  {
    auto waited = Child::spawn(sh("exit 5"));
    ASSERT_TRUE(waited);
    pids[2] = waited->pid();
    EXPECT_EQ(run(waited->wait()).code, 5);
    // The handle still exists here, so it is wait() and not the destructor that must have reaped
    // the child.
    EXPECT_EQ(proc_state(pids[2]), 0) << "reaped before wait answers";
  }
  for (pid_t p : pids) EXPECT_TRUE(gone_eventually(p)) << "pid " << p << " state " << proc_state(p);
}

TEST(Process, TerminateThenKillAfterGrace) {
  auto polite = Child::spawn(sh("sleep 30"));
  ASSERT_TRUE(polite);
  auto st = run(polite->terminate(10s));
  EXPECT_EQ(st.signal, SIGTERM);
  // Once a child is reaped the system may give its pid to another process, so signalling it must
  // be refused.
  EXPECT_FALSE(polite->signal(SIGTERM)) << "no signal after reaping";

  // Ignores SIGTERM (and so does the sleep it starts): SIGKILL after the grace.
  auto stubborn_cmd = sh("trap '' TERM; echo ready; sleep 30; exit 0");
  // The sleep is a separate process, which killing the shell alone would leave running; the check
  // at the end looks at the whole group.
  stubborn_cmd.end_group_with_leader = true;
  auto stubborn = Child::spawn(stubborn_cmd);
  ASSERT_TRUE(stubborn);
  auto out = stubborn->take_stdout();
  // The first byte of "ready" proves that the trap is set. A SIGTERM sent earlier could end the
  // shell by itself, and the status would show SIGTERM instead of SIGKILL.
  run([&]() -> awaitable<void> {
    char c;
    co_await out->async_read_some(boost::asio::buffer(&c, 1), boost::asio::use_awaitable);
  }());
  EXPECT_EQ(run(stubborn->terminate(100ms)).signal, SIGKILL);
  // SIGKILL is sent; the dying may take a moment.
  EXPECT_TRUE(qel::testing::wait_until([&] { return live_in_group(stubborn->pid()).empty(); }))
      << "nothing left alive in the group";
}

TEST(Process, KillOnDrop) {
  auto cmd = sh("sleep 30");
  // The sleep would otherwise run for 30 s, so dropping the handle has to end the child as well as
  // reap it.
  cmd.kill_on_drop = true;
  pid_t pid;
  {
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(gone_eventually(pid));
}

TEST(Process, ManyWaitersAndTryWait) {
  auto cmd = sh("read x; exit 4");
  cmd.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->try_wait()) << "blocked on its input";
  auto in = child->take_stdin();
  auto both = run([&]() -> awaitable<std::tuple<ExitStatus, ExitStatus, bool>> {
    auto release = [&]() -> awaitable<bool> {
      auto w = co_await write_all(*in, "go\n");
      co_return w.has_value();
    };
    // The child cannot exit before the line is written, so the waits and the write must run
    // together; finishing a wait first would block for ever.
    co_return co_await join(child->wait(), child->wait(), release());
  }());
  EXPECT_EQ(std::get<0>(both).code, 4);
  EXPECT_EQ(std::get<1>(both).code, 4);
  EXPECT_TRUE(std::get<2>(both));
  // The status stays readable after both waits have taken it.
  EXPECT_EQ(child->try_wait()->code, 4);
}

TEST(Process, ParentDeathKillsTheChild) {
  // The middle process starts the runtime's threads to spawn its child.
  if (const auto why = qel::testing::why_forked_child_cannot_start_threads(); !why.empty()) GTEST_SKIP() << why;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    // A short-lived parent: starts a long child, says its pid, dies.
    ::close(report[0]);
    auto child = Child::spawn(sh("sleep 60"));
    // A failed spawn is reported as pid -1, which the test rejects after reading it back.
    pid_t p = child ? child->pid() : -1;
    ssize_t w = ::write(report[1], &p, sizeof p);
    ::_exit(w == sizeof p ? 0 : 1);
  }
  ::close(report[1]);
  const auto said = qel::testing::read_exactly(report[0], sizeof(pid_t));
  ::close(report[0]);
  // Collecting the middle process confirms that it has died, so the check on the grandchild starts
  // only after its parent's death.
  EXPECT_EQ(qel::testing::child_exit_code(middle), 0);
  ASSERT_TRUE(said) << "the middle process did not say its child's pid";
  pid_t grandchild = -1;
  std::memcpy(&grandchild, said->data(), sizeof grandchild);
  ASSERT_GT(grandchild, 0);
  // Killed: gone, or a zombie left to whoever adopted it.
  EXPECT_TRUE(qel::testing::wait_until([&] {
    const char s = proc_state(grandchild);
    return s == 0 || s == 'Z';
  }));
}

}  // namespace
}  // namespace qel::rt
