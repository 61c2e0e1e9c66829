// The system's own rewrites of its files: replace_file_content with its
// options (mode of a new file, no flush, closing threads) and the lock that
// writers in several processes hold around a read and rewrite. The fork cases
// run in children of the test, whose closing threads and locks start fresh.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qel/base/file_lock.hpp"
#include "qel/base/file_replace.hpp"
#include "temp_folder.hpp"
#include "test_wait.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using qel::testing::wait_child;

// The exit code of a child process, or -1 when it did not exit by itself
// before the deadline.
int exit_code(pid_t pid) { return qel::testing::child_exit_code(pid); }

// Whether a fresh process can take the lock at `path` right now.
bool free_for_another_process(const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto got = qel::FileLock::try_acquire(path.string());
    ::_exit(!got ? 2 : *got ? 0 : 1);
  }
  return exit_code(child) == 0;
}

// How many descriptors of this process name a replaced (deleted) file in `dir`.
int replaced_files_open(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(dir.string()) && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

using qel::testing::kThreadSanitizer;

class FileRewrite : public ::testing::Test {
 protected:
  size_t leftovers() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().find(".tmp-") != std::string::npos;
    return n;
  }
  qel::testing::TempFolder temp_{"file-rewrite"};
  fs::path dir_ = temp_.path();
};

constexpr qel::ReplaceOptions kQuick{.sync = false, .new_file_mode = 0600, .close_replaced_later = true};

// Rewrites replace the file whole, flushed or not: a reader that opened the
// old file keeps reading the old text, new readers get the new one, and a
// target that cannot be replaced keeps what it holds.
TEST_F(FileRewrite, RewritesReplaceWholeFiles) {
  const auto path = dir_ / "stats.json";
  struct Case {
    qel::ReplaceOptions options;
    std::string first, second;
  } cases[] = {
      {kQuick, "[1, 2, 3]", "[4]"},
      {kQuick, "", std::string(100000, 'x')},
      {qel::ReplaceOptions{.new_file_mode = 0600}, "{\"a\": 1}", "{}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(qel::replace_file_content(path, c.first, c.options).has_value());
    const int old_reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_reader, 0);
    ASSERT_TRUE(qel::replace_file_content(path, c.second, c.options).has_value());
    std::string seen(c.first.size() + 1, '\0');
    const ssize_t n = ::pread(old_reader, seen.data(), seen.size(), 0);
    ::close(old_reader);
    EXPECT_EQ(seen.substr(0, static_cast<size_t>(std::max<ssize_t>(n, 0))), c.first);
    EXPECT_EQ(slurp(path), c.second);
  }
  const auto folder = dir_ / "a_folder";
  fs::create_directories(folder / "inside");
  for (const auto& options : {kQuick, qel::ReplaceOptions{}}) {
    auto refused = qel::replace_file_content(folder, "text", options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().errnum, EISDIR);
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
  }
  EXPECT_EQ(leftovers(), 0u);
}

// A file the system makes gets the mode it asks for, by a rename (so nobody
// reads it half written); rewrites keep whatever mode the file has then,
// and a symbolic link to it stays a link.
TEST_F(FileRewrite, NewFilesTakeTheirModeAndRewritesKeepModeAndLinks) {
  const auto path = dir_ / "models.json";
  ::umask(022);
  ASSERT_TRUE(qel::replace_file_content(path, "[]", kQuick).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(path), "[]");

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(qel::replace_file_content(path, "[1]", kQuick).has_value());
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  fs::create_directory(dir_ / "elsewhere");
  const auto real = dir_ / "elsewhere" / "models.json";
  fs::rename(path, real);
  fs::create_symlink("elsewhere/models.json", path);
  for (const auto& options : {kQuick, qel::ReplaceOptions{.new_file_mode = 0600}}) {
    ASSERT_TRUE(qel::replace_file_content(path, "[2]", options).has_value());
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(slurp(real), "[2]");
    ASSERT_EQ(::lstat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  EXPECT_EQ(qel::replace_file_content(dir_ / "no" / "such.json", "x", kQuick).error().errnum, ENOENT);
  EXPECT_EQ(leftovers(), 0u);
}

// A child made by fork() while replaced files wait for the closing threads
// (held by their gate, so that they wait for certain) closes its copies of
// them: its own process has no closing thread to do it.
TEST_F(FileRewrite, ForkedChildClosesTheReplacedFilesStillWaiting) {
  const auto path = dir_ / "stats.json";
  // The middle process starts the closing threads, so it must come from a
  // process without threads when ThreadSanitizer watches (as under CTest,
  // which runs each test in a process of its own).
  if (const auto why = qel::testing::why_forked_child_cannot_start_threads(); !why.empty()) GTEST_SKIP() << why;
  // Nor can the child forked from the middle, which has them, start threads of
  // its own: under ThreadSanitizer its rewrite closes the replaced file itself.
  const qel::ReplaceOptions in_child = kThreadSanitizer ? qel::ReplaceOptions{.sync = false, .new_file_mode = 0600} : kQuick;
  if (kThreadSanitizer) {
    std::cout << "ThreadSanitizer: the forked child's own rewrite closes its replaced file itself (a child forked "
                 "from a process with threads cannot start threads under ThreadSanitizer)\n";
  }
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    qel::hold_closing_threads(true);
    if (!qel::replace_file_content(path, "first", kQuick)) ::_exit(10);
    // Five replaced files now wait for the held threads.
    for (int i = 0; i < 5; ++i) {
      if (!qel::replace_file_content(path, "again " + std::to_string(i), kQuick)) ::_exit(15);
    }
    const int waiting = replaced_files_open(dir_);
    const pid_t child = ::fork();
    if (child == 0) {
      const int left = replaced_files_open(dir_);
      // The child's own rewrites still work.
      if (!qel::replace_file_content(path, "child", in_child)) ::_exit(99);
      ::_exit(std::min(left, 90));
    }
    qel::hold_closing_threads(false);
    const auto status = wait_child(child);
    if (!status) ::_exit(97);
    if (waiting != 5) ::_exit(16);
    // Released, the parent's threads close what waited.
    if (!qel::testing::wait_until([&] { return replaced_files_open(dir_) == 0; })) ::_exit(17);
    ::_exit(WIFEXITED(*status) ? WEXITSTATUS(*status) : 98);
  }
  EXPECT_EQ(exit_code(middle), 0)
      << "codes 1..90: replaced files left open in the forked child; 97: the child did not finish; -1: the test's "
         "process did not finish in time; others: a step failed";
}

// Where no closing thread can be started (the system refuses new threads),
// rewrites still succeed and the writer closes the replaced file itself.
TEST_F(FileRewrite, RewritesWorkWhenNoClosingThreadStarts) {
  // The child tries to start closing threads (the system refuses them).
  if (const auto why = qel::testing::why_forked_child_cannot_start_threads(); !why.empty()) GTEST_SKIP() << why;
  const auto path = dir_ / "stats.json";
  ASSERT_TRUE(qel::replace_file_content(path, "first", kQuick).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every clone fails with EAGAIN, as when the thread limit is reached.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(20);
    }
    try {
      for (int i = 0; i < 3; ++i) {
        if (!qel::replace_file_content(path, "text " + std::to_string(i), kQuick)) ::_exit(21);
      }
    } catch (...) {
      ::_exit(22);
    }
    if (slurp(path) != "text 2") ::_exit(23);
    ::_exit(replaced_files_open(dir_) == 0 ? 0 : 24);
  }
  EXPECT_EQ(exit_code(child), 0) << "22: the rewrite threw; 24: a replaced file left open; -1: no exit in time";
}

// A held lock keeps out other holders, in this process and in others; a
// wait with a deadline ends with ETIMEDOUT; a released lock is free again
// (once the wait that timed out, still queued, has let it go).
TEST_F(FileRewrite, LockKeepsOutOtherHoldersUntilReleased) {
  const auto path = dir_ / "stats.json.lock";
  {
    auto held = qel::FileLock::acquire(path.string());
    ASSERT_TRUE(held.has_value()) << held.error();
    auto again = qel::FileLock::try_acquire(path.string());
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value()) << "a second holder in the same process";
    EXPECT_FALSE(free_for_another_process(path));
    // Programs that lock with flock(2) are kept out too.
    const std::string probe = "flock -n " + path.string() + " true";
    EXPECT_NE(std::system(probe.c_str()), 0);
    const auto timed = qel::FileLock::acquire(path.string(), std::chrono::steady_clock::now() + 30ms);
    ASSERT_FALSE(timed.has_value());
    EXPECT_EQ(timed.error(), ETIMEDOUT);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The timed-out wait stayed queued: it takes the lock at the release and
  // lets it go at once.
  EXPECT_TRUE(qel::testing::wait_until([&] { return free_for_another_process(path); }));
  EXPECT_TRUE(qel::testing::wait_until(
      [&] { return std::system(("flock -n " + path.string() + " true").c_str()) == 0; }));
  auto later = qel::FileLock::acquire(path.string(), std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(later.has_value());

  fs::create_symlink("elsewhere", dir_ / "link.lock");
  EXPECT_EQ(qel::FileLock::try_acquire((dir_ / "link.lock").string()).error(), ELOOP);
  EXPECT_EQ(qel::FileLock::try_acquire((dir_ / "no" / "x.lock").string()).error(), ENOENT);
}

// A child made by fork() while a lock is held does not hold it: once the
// parent releases it, a third process takes it while the child still lives.
// (The child drops its copy as it starts to run, so the parent waits for
// that start.)
TEST_F(FileRewrite, ForkedChildDoesNotKeepTheLock) {
  const auto path = dir_ / "stats.json.lock";
  int started[2], release_child[2];
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(release_child), 0);
  std::optional<qel::FileLock> held;
  {
    auto got = qel::FileLock::acquire(path.string());
    ASSERT_TRUE(got.has_value());
    held.emplace(std::move(*got));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(release_child[1]);
    (void)!::write(started[1], "s", 1);
    char c;
    // Lives until the parent lets it go (or is gone: end of file).
    (void)!::read(release_child[0], &c, 1);
    held.reset();  // the child's own copy of the lock object: releases nothing of the parent's
    ::_exit(0);
  }
  ::close(release_child[0]);
  ::close(started[1]);
  ASSERT_TRUE(qel::testing::read_exactly(started[0], 1)) << "the child did not start";
  EXPECT_FALSE(free_for_another_process(path)) << "the parent holds it";
  held.reset();
  EXPECT_TRUE(free_for_another_process(path)) << "the living child must not hold the parent's lock";
  (void)!::write(release_child[1], "x", 1);
  ::close(release_child[1]);
  ::close(started[0]);
  EXPECT_EQ(exit_code(child), 0);
}

// A child made by fork() while another thread is releasing a lock keeps no
// copy of its descriptor either: such a copy would hold the lock after the
// release, for as long as the child lives, and a child that then waited for
// the same lock would wait for itself. The releasing thread is held inside
// its release (a seccomp filter turns the stamp of the release's time into a
// SIGSYS, whose handler waits on a pipe) while the main thread forks.
int releasing_pipe = -1;  // a byte once the releasing thread is inside its release
int go_on_pipe = -1;      // the releasing thread waits here

void hold_inside_release(int) {
  const char byte = 'r';
  (void)!::write(releasing_pipe, &byte, 1);
  char got;
  while (::read(go_on_pipe, &got, 1) < 0 && errno == EINTR) {
  }
}

TEST_F(FileRewrite, AChildForkedDuringAReleaseDoesNotKeepTheLock) {
  // The test's process releases the lock on a thread of its own.
  if (const auto why = qel::testing::why_forked_child_cannot_start_threads(); !why.empty()) GTEST_SKIP() << why;
  const auto path = dir_ / "models.json.lock";
  const pid_t process = ::fork();
  ASSERT_GE(process, 0);
  if (process == 0) {
    int releasing[2], go_on[2], report[2], hold[2];
    if (::pipe2(releasing, O_CLOEXEC) != 0 || ::pipe2(go_on, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
        ::pipe2(hold, O_CLOEXEC) != 0) {
      ::_exit(20);
    }
    releasing_pipe = releasing[1];
    go_on_pipe = go_on[0];
    struct sigaction sa {};
    sa.sa_handler = hold_inside_release;
    if (::sigaction(SIGSYS, &sa, nullptr) != 0) ::_exit(21);
    std::optional<qel::FileLock> held;
    {
      auto got = qel::FileLock::acquire(path.string());
      if (!got) ::_exit(22);
      held.emplace(std::move(*got));
    }
    struct stat lock_file {};
    if (::stat(path.c_str(), &lock_file) != 0) ::_exit(23);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_utimensat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(24);
    }
    std::thread releaser([&] { held.reset(); });
    char byte;
    if (::read(releasing[0], &byte, 1) != 1) ::_exit(25);
    const pid_t child = ::fork();
    if (child == 0) {
      // Only what is safe in a child of a process with threads: the count of
      // this process's descriptors of the lock file, and a wait for the end.
      ::close(hold[1]);
      ::close(report[0]);
      unsigned char copies = 0;
      for (int fd = 0; fd < 1024; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == lock_file.st_dev && st.st_ino == lock_file.st_ino) ++copies;
      }
      (void)!::write(report[1], &copies, 1);
      while (::read(hold[0], &byte, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(hold[0]);
    ::close(report[1]);
    const auto copies = qel::testing::read_exactly(report[0], 1);
    if (!copies) ::_exit(26);
    (void)!::write(go_on[1], "g", 1);
    releaser.join();
    // Released: a new taker gets the lock while the child still lives.
    auto again = qel::FileLock::try_acquire(path.string());
    const bool free = again && *again;
    ::close(hold[1]);
    if (qel::testing::child_exit_code(child) != 0) ::_exit(27);
    ::_exit((*copies)[0] != 0 ? 1 : free ? 0 : 2);
  }
  EXPECT_EQ(exit_code(process), 0) << "1: the child kept a copy of the lock's descriptor; 2: the lock stayed held "
                                      "after its release while the child lived; -1: the test's process did not "
                                      "finish in time; others: a step failed";
}

// Whether some waiter shows on the lock file `path` (an open-file-description
// lock on its first byte).
bool someone_waits(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock f {};
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  f.l_start = 0;
  f.l_len = 1;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// A waiter is not overtaken by a holder that releases the lock and takes it
// again at once: once it waits, the lock goes to it at the next release, and
// the holder's next attempt waits behind it.
TEST_F(FileRewrite, AWaiterIsNotOvertakenByAHolderTakingTheLockAgain) {
  const auto path = dir_ / "models.json.lock";
  std::optional<qel::FileLock> held;
  {
    auto got = qel::FileLock::acquire(path.string());
    ASSERT_TRUE(got.has_value());
    held.emplace(std::move(*got));
  }
  std::promise<int> waited;
  std::promise<void> release_waiter;
  std::thread waiter([&] {
    auto got = qel::FileLock::acquire(path.string(), std::chrono::steady_clock::now() + 60s);
    waited.set_value(got ? 0 : got.error());
    release_waiter.get_future().wait();
  });
  ASSERT_TRUE(qel::testing::wait_until([&] { return someone_waits(path); }))
      << "the waiter never queued";
  // Released and wanted again at once, as by a loop of rewrites.
  held.reset();
  auto again = qel::FileLock::acquire(path.string(), std::chrono::steady_clock::now() + 50ms);
  auto got = waited.get_future();
  ASSERT_TRUE(qel::testing::ready_within(got));
  EXPECT_EQ(got.get(), 0) << "the waiter had the lock";
  ASSERT_FALSE(again.has_value()) << "the holder overtook the waiter";
  EXPECT_EQ(again.error(), ETIMEDOUT);
  release_waiter.set_value();
  waiter.join();
  EXPECT_TRUE(qel::FileLock::acquire(path.string(), std::chrono::steady_clock::now() + 10s).has_value());
}

// Waits that time out stay queued and the next caller takes them over: a
// lock that another process keeps costs one waiting thread, not one per
// timed-out call; once it is free, the wait left behind lets it go.
TEST_F(FileRewrite, TimedOutWaitsAreTakenOverAndLetTheLockGo) {
  const auto path = dir_ / "models.json.lock";
  int release[2], locked[2];
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(locked), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(release[1]);
    auto got = qel::FileLock::acquire(path.string());
    (void)!::write(locked[1], got ? "l" : "e", 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  ::close(locked[1]);
  ASSERT_TRUE(qel::testing::read_exactly(locked[0], 1));
  auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()); };
  auto timed = qel::FileLock::acquire(path.string(), std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error(), ETIMEDOUT);
  const auto after_first = threads();
  for (int i = 0; i < 5; ++i) {
    auto again = qel::FileLock::acquire(path.string(), std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), ETIMEDOUT);
  }
  EXPECT_LE(threads(), after_first) << "each timed-out call left a thread of its own";
  ::close(release[1]);
  EXPECT_EQ(exit_code(holder), 0);
  EXPECT_TRUE(qel::testing::wait_until([&] { return free_for_another_process(path); }))
      << "the wait left behind kept the lock";
  ::close(locked[0]);
}

}  // namespace
