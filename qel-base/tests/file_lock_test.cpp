// The lock that writers in several processes hold around a read and rewrite
// of a file, seen from its waiters: one that cannot move (a stopped process)
// keeps nobody else from the lock once it is free. Every waiter and taker is
// a process of its own, talking to the test through pipes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel/base/file_lock.hpp"
#include "temp_folder.hpp"
#include "test_wait.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// How a process asks for the lock.
enum class Way { without_limit, with_deadline, in_folder, in_folder_with_deadline };

const char* name_of(Way way) {
  switch (way) {
    case Way::without_limit: return "acquire without a deadline";
    case Way::with_deadline: return "acquire with a deadline";
    case Way::in_folder: return "acquire_in";
    case Way::in_folder_with_deadline: return "acquire_in with a deadline";
  }
  return "?";
}

// Takes the lock at `path` the way given: the lock, or nothing when the take
// failed.
std::optional<qel::FileLock> take(Way way, const fs::path& path) {
  std::expected<qel::FileLock, int> got = std::unexpected(EINVAL);
  switch (way) {
    case Way::without_limit: got = qel::FileLock::acquire(path.string()); break;
    case Way::with_deadline: got = qel::FileLock::acquire(path.string(), std::chrono::steady_clock::now() + 60s); break;
    case Way::in_folder:
    case Way::in_folder_with_deadline: {
      const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::optional<qel::FileLock::Deadline> deadline;
      if (way == Way::in_folder_with_deadline) deadline = std::chrono::steady_clock::now() + 60s;
      got = qel::FileLock::acquire_in(dir, path.filename().string(), deadline);
      ::close(dir);
      break;
    }
  }
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Whether some process shows as a waiter on the lock file `path` (a lock on
// its first byte).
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

// How many requests for a lock on the file `path` wait blocked, whatever
// their kind ("->" lines of /proc/locks on its inode).
int blocked_requests(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  int n = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, arrow, kind, advisory, mode, pid, file;
    if (words >> number >> arrow >> kind >> advisory >> mode >> pid >> file && arrow == "->" && file.ends_with(inode)) ++n;
  }
  return n;
}

// Children still alive when a case ends (a failed assertion) are resumed,
// killed and reaped, so that none outlives the test.
struct Children {
  std::vector<pid_t> pids;
  ~Children() {
    for (pid_t pid : pids) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
      ::kill(pid, SIGKILL);
      ::kill(pid, SIGCONT);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A child that takes the lock the way given, writes "g" to `report` once it
// has it and exits 0 (releasing it); 1 when the take failed.
pid_t start_taker(Way way, const fs::path& path, int report) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool got = take(way, path).has_value();  // released at once
    if (got) (void)!::write(report, "g", 1);
    ::_exit(got ? 0 : 1);
  }
  return pid;
}

// A waiter stopped (Ctrl-Z) while it waits for the lock: once the holder lets
// the lock go, another process takes it at once, whichever way each of them
// asks for it; the stopped waiter, resumed, gets it after that one.
TEST(FileLockWaiters, AStoppedWaiterKeepsNobodyFromAFreeLock) {
  if (const std::string why = qel::testing::why_forked_child_cannot_start_threads(); !why.empty()) GTEST_SKIP() << why;
  const qel::testing::TempFolder temp{"file-lock"};
  const auto path = temp.path() / "models.json.lock";
  for (Way waiter_way : {Way::without_limit, Way::with_deadline, Way::in_folder, Way::in_folder_with_deadline}) {
    for (Way taker_way : {Way::with_deadline, Way::without_limit, Way::in_folder, Way::in_folder_with_deadline}) {
      SCOPED_TRACE(std::string("waiter: ") + name_of(waiter_way) + "; taker: " + name_of(taker_way));
      int reports[2];
      ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
      std::optional<qel::FileLock> held;
      {
        auto got = qel::FileLock::acquire(path.string());
        ASSERT_TRUE(got.has_value()) << got.error();
        held.emplace(std::move(*got));
      }
      Children children;
      const pid_t waiter = start_taker(waiter_way, path, reports[1]);
      ASSERT_GT(waiter, 0);
      children.pids.push_back(waiter);
      ASSERT_TRUE(qel::testing::wait_until([&] { return someone_waits(path); })) << "the waiter never waited";
      ASSERT_EQ(::kill(waiter, SIGSTOP), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(waiter, &status, WUNTRACED), waiter);
      ASSERT_TRUE(WIFSTOPPED(status));
      held.reset();

      // The limit only ends a hang: the lock is free, the taker needs no time.
      const pid_t taker = start_taker(taker_way, path, reports[1]);
      ASSERT_GT(taker, 0);
      children.pids.push_back(taker);
      const int taker_exit = qel::testing::child_exit_code(taker, 10s);
      EXPECT_EQ(taker_exit, 0) << "1: the take failed; -1: still waiting behind the stopped waiter after 10 s";

      ASSERT_EQ(::kill(waiter, SIGCONT), 0);
      EXPECT_EQ(qel::testing::child_exit_code(waiter), 0) << "the resumed waiter did not get the lock";
      ::close(reports[1]);
      auto got = qel::testing::read_child_output(reports[0]);
      ::close(reports[0]);
      EXPECT_EQ(got.text, taker_exit == 0 ? "gg" : "g");
    }
  }
}

// A wait in a folder with a deadline ends with ETIMEDOUT while another
// holds the lock; the wait it left behind keeps nobody from the lock once
// that one lets it go.
TEST(FileLock, AWaitInAFolderEndsAtItsDeadline) {
  const qel::testing::TempFolder temp{"file-lock"};
  const auto path = temp.path() / "model.lock";
  const int dir = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::optional<qel::FileLock> held;
  {
    auto got = qel::FileLock::acquire(path.string());
    ASSERT_TRUE(got.has_value()) << got.error();
    held.emplace(std::move(*got));
  }
  for (auto wait : {0ms, 50ms}) {
    auto late = qel::FileLock::acquire_in(dir, "model.lock", std::chrono::steady_clock::now() + wait);
    ASSERT_FALSE(late.has_value()) << wait.count();
    EXPECT_EQ(late.error(), ETIMEDOUT) << wait.count();
  }
  held.reset();
  auto got = qel::FileLock::acquire_in(dir, "model.lock", std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(got.has_value()) << got.error();
  got = std::unexpected(0);
  auto again = qel::FileLock::try_acquire(path.string());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value()) << "the lock was kept after its holder let it go";
  ::close(dir);
}

// The other side: a stopped waiter does not keep the waiters that can move
// from their turn. A holder that releases the lock and wants it again at once
// does not overtake a live waiter while a stopped one also waits.
TEST(FileLockWaiters, ALiveWaiterKeepsItsTurnBesideAStoppedOne) {
  if (const std::string why = qel::testing::why_forked_child_cannot_start_threads(); !why.empty()) GTEST_SKIP() << why;
  const qel::testing::TempFolder temp{"file-lock"};
  const auto path = temp.path() / "models.json.lock";
  int reports[2], release_live[2];
  ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release_live, O_CLOEXEC), 0);
  std::optional<qel::FileLock> held;
  {
    auto got = qel::FileLock::acquire(path.string());
    ASSERT_TRUE(got.has_value()) << got.error();
    held.emplace(std::move(*got));
  }
  Children children;
  const pid_t stopped = start_taker(Way::in_folder, path, reports[1]);
  ASSERT_GT(stopped, 0);
  children.pids.push_back(stopped);
  ASSERT_TRUE(qel::testing::wait_until([&] { return blocked_requests(path) >= 1; })) << "the first waiter never waited";
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(stopped, &status, WUNTRACED), stopped);
  ASSERT_TRUE(WIFSTOPPED(status));

  const pid_t live = ::fork();
  if (live == 0) {
    const auto got = take(Way::with_deadline, path);
    (void)!::write(reports[1], got ? "l" : "e", 1);
    char c;
    (void)!::read(release_live[0], &c, 1);  // holds the lock until the test lets it go
    ::_exit(0);
  }
  ASSERT_GT(live, 0);
  children.pids.push_back(live);
  // A stopped process's request left the queue as it stopped (the call is
  // made again when it resumes): the one blocked now is the live waiter's.
  ASSERT_TRUE(qel::testing::wait_until([&] { return blocked_requests(path) >= 1; })) << "the live waiter never waited";

  // Released and wanted again at once, as by a loop of rewrites.
  held.reset();
  auto again = qel::FileLock::acquire(path.string(), std::chrono::steady_clock::now() + 300ms);
  // The limit only ends a hang: the live waiter had the lock before `again` gave up.
  EXPECT_EQ(qel::testing::read_exactly(reports[0], 1, 10s), std::optional<std::string>("l"))
      << "the live waiter did not get the free lock";
  ASSERT_FALSE(again.has_value()) << "the holder overtook the live waiter";
  EXPECT_EQ(again.error(), ETIMEDOUT);

  (void)!::write(release_live[1], "x", 1);
  EXPECT_EQ(qel::testing::child_exit_code(live), 0);
  ASSERT_EQ(::kill(stopped, SIGCONT), 0);
  EXPECT_EQ(qel::testing::child_exit_code(stopped), 0) << "the resumed waiter did not get the lock";
  EXPECT_EQ(qel::testing::read_exactly(reports[0], 1), std::optional<std::string>("g"));
  for (int fd : {reports[0], reports[1], release_live[0], release_live[1]}) ::close(fd);
}

}  // namespace
