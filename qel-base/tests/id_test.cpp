/*
 * Draws many ids and random bytes and checks their form and spread. The new_id tests look for
 * lower-case hex, for variety at each position and for collisions between threads; the uuid_v4
 * test also checks the hyphens, the version digit and the variant digit. The last test forks after
 * random bytes have been drawn, so that parent and child start from the same memory, and then
 * compares the ids each one makes.
 */
#include "qel/base/id.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_wait.hpp"

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(NewId, IsTwelveLowerCaseHexDigits) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = qel::new_id();
    ASSERT_EQ(id.size(), 12u) << id;
    for (char c : id) ASSERT_TRUE(is_lower_hex(c)) << id;
  }
}

// Every position carries random bits: none is pinned to a version or variant
// digit, and all sixteen digits show up at each position.
TEST(NewId, EveryDigitPositionIsRandom) {
  // With 3000 ids the chance that a fair digit never shows at a position is (15/16)^3000, far too
  // small to fail by luck.
  std::vector<std::set<char>> seen(12);
  for (int i = 0; i < 3000; ++i) {
    const std::string id = qel::new_id();
    for (std::size_t p = 0; p < id.size(); ++p) seen[p].insert(id[p]);
  }
  for (std::size_t p = 0; p < seen.size(); ++p) EXPECT_EQ(seen[p].size(), 16u) << "position " << p;
}

TEST(NewId, UniqueAcrossThreads) {
  std::mutex mu;
  std::set<std::string> all;
  std::vector<std::thread> threads;
  constexpr int kThreads = 4, kEach = 10'000;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread gathers its ids without the lock, so the calls to new_id really overlap; the
      // lock covers the merge alone.
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(qel::new_id());
      std::lock_guard lock(mu);
      all.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so one repeated id would leave fewer than 40,000 entries.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(UuidV4, HyphenatedLowerCaseWithVersionAndVariant) {
  std::set<std::string> all;
  std::vector<std::set<char>> seen(36);
  for (int i = 0; i < 3000; ++i) {
    const std::string u = qel::uuid_v4();
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t p = 0; p < u.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(u[p], '-') << u;
      } else {
        ASSERT_TRUE(is_lower_hex(u[p])) << u;
      }
      seen[p].insert(u[p]);
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    all.insert(u);
  }
  EXPECT_EQ(all.size(), 3000u);
  EXPECT_EQ(seen[19].size(), 4u);  // the variant digit takes all of 8, 9, a, b
  for (std::size_t p = 0; p < seen.size(); ++p) {
    // The four hyphens, the version digit at 14 and the variant digit at 19 do not range over
    // sixteen values.
    if (p == 8 || p == 13 || p == 14 || p == 18 || p == 19 || p == 23) continue;
    EXPECT_EQ(seen[p].size(), 16u) << "position " << p;
  }
}

TEST(OsRandomBytes, FillsLargeAndEmptyBuffers) {
  std::vector<unsigned char> big(1 << 20, 0);
  qel::os_random_bytes(big);
  std::size_t zeros = 0;
  for (unsigned char b : big) zeros += b == 0;
  // About 4096 expected; a buffer left unfilled would be all zeros.
  EXPECT_LT(zeros, 5000u);
  // A byte is zero once in 256, so 1,048,576 bytes give 4096 with a deviation of about 64; both
  // bounds lie over ten deviations away.
  EXPECT_GT(zeros, 3000u);
  qel::os_random_bytes({});
}

// A forked child does not hand out the ids its parent is about to.
TEST(UuidV4, ForkedChildMakesIdsOfItsOwn) {
  (void)qel::uuid_v4();  // the parent holds random bytes ready
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it does not go on to run the remaining tests or the
  // parent's exit handlers.
  if (pid == 0) {
    std::string ids = qel::uuid_v4() + qel::new_id();
    const ssize_t n = ::write(fds[1], ids.data(), ids.size());
    ::_exit(n == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string parent = qel::uuid_v4() + qel::new_id();
  const auto child = qel::testing::read_exactly(fds[0], parent.size());
  ::close(fds[0]);
  EXPECT_EQ(qel::testing::child_exit_code(pid), 0);
  ASSERT_TRUE(child) << "the child did not send its ids";
  // The first 36 characters are the UUID and the rest is the new_id; comparing them apart catches
  // a repeat in either one.
  EXPECT_NE(child->substr(0, 36), parent.substr(0, 36));
  EXPECT_NE(child->substr(36), parent.substr(36));
}

}  // namespace
