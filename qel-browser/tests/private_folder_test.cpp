// The browser's private folder: which owner lines count, how they are read
// (never a blocking open), which folders the sweep of a launch takes, and
// which processes ending a browser may end. Real processes and files; no
// browser.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chromium/private_folder.hpp"

extern char** environ;

namespace qel::browser::chromium {
namespace {

namespace fs = std::filesystem;

// A folder for one test under /tmp, removed with its content at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = "/tmp/qel-pf-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string start_time(pid_t pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 0; i < 20; ++i) rest >> field;
  return field;
}

std::string our_namespace() {
  char buf[128];
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

// A process that waits on `stdin_fd` (a pipe this test holds open) until the
// test closes it; in a new process group when `pgroup` is 0, in group
// `pgroup` when positive, in the test's group when negative.
pid_t start_waiter(const std::string& exe, const std::vector<std::string>& args, int stdin_fd, pid_t pgroup) {
  std::vector<std::string> argv = {exe, "-c", "read line", "waiter"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (pgroup >= 0) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, pgroup);
  }
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) throw std::runtime_error("cannot start " + exe);
  return pid;
}

// Waiting processes, ended (their stdin closed, then reaped) at the end.
class Waiters {
 public:
  Waiters() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Waiters() {
    ::close(fds_[1]);
    ::close(fds_[0]);
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Returns once the process shows its own command line: posix_spawn may
  // return while the kernel is still setting up the new program, when
  // /proc/<pid>/cmdline and exe are not yet its own.
  pid_t start(const std::string& exe, const std::vector<std::string>& args, pid_t pgroup = 0) {
    const pid_t pid = start_waiter(exe, args, fds_[0], pgroup);
    pids_.push_back(pid);
    std::string expected = exe + '\0' + "-c" + '\0' + "read line" + '\0' + "waiter" + '\0';
    for (const std::string& a : args) expected += a + '\0';
    // A guard against hanging, not a measure.
    for (int i = 0; i < 60000 && read_proc_file("/proc/" + std::to_string(pid) + "/cmdline") != expected; ++i) {
      ::usleep(1000);
    }
    EXPECT_EQ(read_proc_file("/proc/" + std::to_string(pid) + "/cmdline"), expected);
    return pid;
  }
  // Whether `pid` still runs (a killed child stays a zombie until reaped).
  static bool alive(pid_t pid) {
    std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }

 private:
  int fds_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

// A copy of the shell under the crash handler's name: a process whose
// executable is what Chromium starts as its crash handler.
fs::path fake_crash_handler(const fs::path& dir) {
  fs::path exe = dir / "bin" / "chrome_crashpad_handler";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sh", exe);
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

TEST(OwnerLine, OnlyTheLineAsWrittenIsRead) {
  const std::string ns = "pid:[4026531836]";
  auto ok = parse_owner_line("1234 5678 " + ns + "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pid, 1234);
  EXPECT_EQ(ok->start_time, "5678");
  EXPECT_EQ(ok->pid_namespace, ns);
  auto top = parse_owner_line("2147483647 0 -\n");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->pid, 2147483647);

  const std::vector<std::string> refused = {
      "4294967297 5678 " + ns + "\n",  // wraps to pid 1 in 32 bits
      "2147483648 5678 " + ns + "\n",  // a negative pid_t
      "99999999999999999999 5678 " + ns + "\n",
      "+1234 5678 " + ns + "\n",
      "-1234 5678 " + ns + "\n",
      "01234 5678 " + ns + "\n",
      "0 5678 " + ns + "\n",
      "1234 +5678 " + ns + "\n",
      "1234 05678 " + ns + "\n",
      "1234 99999999999999999999 " + ns + "\n",
      "1234 56x8 " + ns + "\n",
      "1234\t5678\t" + ns + "\n",
      "1234\n5678\n" + ns + "\n",
      "1234  5678 " + ns + "\n",
      " 1234 5678 " + ns + "\n",
      "1234 5678 " + ns + " \n",
      "1234 5678 " + ns + "\r\n",
      "1234 5678 " + ns + "\n\n",
      "1234 5678 " + ns,
      "1234 5678 " + ns + " extra\n",
      "1234 5678\n",
      "1234  " + ns + "\n",
      std::string("1234 5678 pid:[40\0]\n", 20),
      "\n",
      "",
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_owner_line(text)) << testing::PrintToString(text);
}

TEST(BrowserLine, OnlyTheLineAsWrittenIsRead) {
  auto ok = parse_browser_line("4321 99\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pgid, 4321);
  EXPECT_EQ(ok->start_time, "99");
  for (const std::string text : {"4321 99", "4321\t99\n", "+4321 99\n", "4294967297 99\n", "4321 99 x\n", "4321\n"}) {
    EXPECT_FALSE(parse_browser_line(text)) << testing::PrintToString(text);
  }
}

// An ended process of this namespace: its pid and start time.
std::pair<pid_t, std::string> ended_process() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    char c;
    (void)::read(fds[0], &c, 1);
    ::_exit(0);
  }
  std::string start = start_time(pid);
  ::close(fds[1]);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return {pid, start};
}

TEST(StaleFolders, OnlyARegularOwnerFileWithAStrictLineOfAnEndedOwnerCounts) {
  Scratch base;
  auto [pid, start] = ended_process();
  const std::string ns = our_namespace();
  const std::string dead = std::to_string(pid) + " " + start + " " + ns + "\n";
  auto folder = [&](const std::string& name) {
    fs::create_directory(base.path() / name);
    return base.path() / name;
  };
  write_file(folder("qel-chromium-Dead01") / "owner", dead);
  write_file(folder("qel-chromium-Dead02") / "owner", dead);
  write_file(folder("qel-chromium-Dead02") / "browser", "garbage");
  // A named pipe: its open would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((folder("qel-chromium-Fifo01") / "owner").c_str(), 0600), 0);
  fs::create_directory(folder("qel-chromium-Dir001") / "owner");
  write_file(folder("qel-chromium-Target") / "owner-target", dead);
  fs::create_symlink(base.path() / "qel-chromium-Target" / "owner-target", folder("qel-chromium-Link01") / "owner");
  write_file(folder("qel-chromium-Big001") / "owner", dead + std::string(1 << 20, ' '));
  write_file(folder("qel-chromium-Wrap01") / "owner", "4294967297 " + start + " " + ns + "\n");
  write_file(folder("qel-chromium-Neg001") / "owner", "2147483648 " + start + " " + ns + "\n");
  write_file(folder("qel-chromium-Plus01") / "owner", "+" + dead);
  write_file(folder("qel-chromium-Tab001") / "owner", std::to_string(pid) + "\t" + start + "\t" + ns + "\n");
  write_file(folder("qel-chromium-Nl0001") / "owner", std::to_string(pid) + "\n" + start + "\n" + ns + "\n");
  write_file(folder("qel-chromium-Alive1") / "owner", std::to_string(::getpid()) + " " + start_time(::getpid()) + " " + ns + "\n");

  auto stale = stale_private_folders_in(base.path());
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(stale, (std::vector<fs::path>{base.path() / "qel-chromium-Dead01", base.path() / "qel-chromium-Dead02"}));
}

TEST(CrashHandlers, RecognisedByTheirExecutableAndTheirOwnOptionNamingTheFolder) {
  Scratch dir;
  const fs::path folder = dir.path() / "qel-chromium-Handlr";
  fs::create_directory(folder);
  const std::string handler = fake_crash_handler(dir.path()).string();
  const std::string inside = folder.string() + "/home/.config/chromium/Crash Reports";
  Waiters w;
  const pid_t ours = w.start(handler, {"--monitor-self", "--database=" + inside});
  const std::vector<pid_t> bystanders = {
      // The shell itself, naming the folder exactly as a handler does.
      w.start("/bin/sh", {"--database=" + inside}),
      w.start("/bin/sh", {"see " + folder.string() + "/ for details"}),
      w.start("/bin/sh", {folder.string() + "/profile/x"}, -1),
      // A handler of another folder, or naming the folder but not as its option.
      w.start(handler, {"--database=/backup" + folder.string() + "/x"}),
      w.start(handler, {"--database=" + folder.string() + "X/x"}),
      w.start(handler, {"--database=" + folder.string()}),
      w.start(handler, {inside}),
  };
  EXPECT_TRUE(is_crash_handler_of(ours, folder));
  EXPECT_EQ(crash_handlers_of(folder), std::vector<pid_t>{ours});
  for (pid_t pid : bystanders) EXPECT_FALSE(is_crash_handler_of(pid, folder)) << pid;

  end_crash_handlers_of_now(folder);
  EXPECT_FALSE(Waiters::alive(ours));
  for (pid_t pid : bystanders) EXPECT_TRUE(Waiters::alive(pid)) << pid;
}

TEST(StaleBrowser, OnlyMembersOfItsRecordedGroupThatCarryItsProfile) {
  Scratch dir;
  const fs::path folder = dir.path() / "qel-chromium-Browsr";
  fs::create_directory(folder);
  const std::string profile = "--user-data-dir=" + (folder / "profile").string();
  Waiters w;
  const pid_t leader = w.start("/bin/sh", {profile, "--type=browser"});
  const pid_t helper = w.start("/bin/sh", {"--type=renderer", profile}, leader);
  // A helper that rewrote its command line into one text, as Chromium's do.
  const pid_t rewritten = w.start("/bin/sh", {"/usr/lib/chromium/chromium --type=utility " + profile + " --lang=en-US"}, leader);
  const std::vector<pid_t> bystanders = {
      // In the group, but not the browser's.
      w.start("/bin/sh", {"--note", folder.string() + "/profile"}, leader),
      w.start("/bin/sh", {profile + "X", "x" + profile}, leader),
      w.start("/bin/sh", {"--note=" + profile}, leader),
      w.start("/bin/sh", {profile}),                                          // the browser's argument, another group
      w.start("/bin/sh", {profile}, -1),
  };
  // No browser line, or one not as written: nothing is the browser's.
  EXPECT_EQ(stale_browser_processes(folder), std::vector<pid_t>{});
  write_file(folder / "browser", std::to_string(leader) + "\t" + start_time(leader) + "\n");
  EXPECT_EQ(stale_browser_processes(folder), std::vector<pid_t>{});
  fs::remove(folder / "browser");

  write_browser_line(folder, leader);
  auto found = stale_browser_processes(folder);
  std::sort(found.begin(), found.end());
  std::vector<pid_t> browser = {leader, helper, rewritten};
  std::sort(browser.begin(), browser.end());
  EXPECT_EQ(found, browser);

  ASSERT_TRUE(rt::block_on(end_stale_browser(folder)));
  for (pid_t pid : browser) EXPECT_FALSE(Waiters::alive(pid)) << pid;
  for (pid_t pid : bystanders) EXPECT_TRUE(Waiters::alive(pid)) << pid;
}

}  // namespace
}  // namespace qel::browser::chromium
