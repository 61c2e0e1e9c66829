// The lock that writers in several processes hold around a read and rewrite
// of a file, seen from its waiters: one that cannot move (a stopped process)
// keeps nobody else from the lock once it is free. Every waiter and taker is
// a process of its own, talking to the test through pipes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qel/base/file_lock.hpp"
#include "temp_folder.hpp"
#include "test_wait.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// How a process asks for the lock.
enum class Way { without_limit, with_deadline, in_folder };

const char* name_of(Way way) {
  switch (way) {
    case Way::without_limit: return "acquire without a deadline";
    case Way::with_deadline: return "acquire with a deadline";
    case Way::in_folder: return "acquire_in";
  }
  return "?";
}

// Takes the lock at `path` the way given; true when it got it.
bool take(Way way, const fs::path& path) {
  switch (way) {
    case Way::without_limit: return qel::FileLock::acquire(path.string()).has_value();
    case Way::with_deadline:
      return qel::FileLock::acquire(path.string(), std::chrono::steady_clock::now() + 60s).has_value();
    case Way::in_folder: {
      const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      auto got = qel::FileLock::acquire_in(dir, path.filename().string());
      ::close(dir);
      return got.has_value();
    }
  }
  return false;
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

// A child that takes the lock the way given, writes "g" to `report` once it
// has it and exits 0 (releasing it); 1 when the take failed.
pid_t start_taker(Way way, const fs::path& path, int report) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool got = take(way, path);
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
  for (Way waiter_way : {Way::without_limit, Way::with_deadline, Way::in_folder}) {
    for (Way taker_way : {Way::with_deadline, Way::without_limit, Way::in_folder}) {
      SCOPED_TRACE(std::string("waiter: ") + name_of(waiter_way) + "; taker: " + name_of(taker_way));
      int reports[2];
      ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
      std::optional<qel::FileLock> held;
      {
        auto got = qel::FileLock::acquire(path.string());
        ASSERT_TRUE(got.has_value()) << got.error();
        held.emplace(std::move(*got));
      }
      const pid_t waiter = start_taker(waiter_way, path, reports[1]);
      ASSERT_GT(waiter, 0);
      ASSERT_TRUE(qel::testing::wait_until([&] { return someone_waits(path); })) << "the waiter never waited";
      ASSERT_EQ(::kill(waiter, SIGSTOP), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(waiter, &status, WUNTRACED), waiter);
      ASSERT_TRUE(WIFSTOPPED(status));
      held.reset();

      // The limit only ends a hang: the lock is free, the taker needs no time.
      const pid_t taker = start_taker(taker_way, path, reports[1]);
      ASSERT_GT(taker, 0);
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

}  // namespace
