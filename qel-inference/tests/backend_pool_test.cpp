// ComputePool: every index of a parallel_for is run exactly once; run reaches
// every thread with its own index; callers on several threads are serialised;
// a pool of one thread runs on the caller.
#include "../../qel-base/tests/test_wait.hpp"
#include "qel/inference/backend/compute_pool.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using qel::inference::backend::ComputePool;

// Counts with atomics how often and on which thread the pool runs its jobs. parallel_for hands out
// index ranges no longer than the grain, while run calls the job once per pool thread with that
// thread's index and the pool size. The checks read the counters right after a call, which relies
// on both calls returning only when the whole job is done.
TEST(ComputePool, ParallelForRunsEveryIndexOnce) {
  for (unsigned threads : {1u, 2u, 5u}) {
    ComputePool pool(threads);
    // 4099 with a grain of 64 leaves a rest of 3 after 64 full ranges, and 0 must touch nothing.
    for (std::size_t n : {0u, 1u, 7u, 1000u, 4099u}) {
      for (std::size_t grain : {1u, 3u, 64u}) {
        std::vector<std::atomic<int>> hits(n);
        pool.parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
          ASSERT_LE(e - b, grain);
          for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << "/" << grain << " at " << i;
      }
    }
  }
}

TEST(ComputePool, RunCallsEachThreadIndexOnceWithTheCallerAsZero) {
  ComputePool pool(4);
  ASSERT_EQ(pool.size(), 4u);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::atomic<int>> seen(4);
    std::atomic<bool> caller_is_zero{false};
    const auto me = std::this_thread::get_id();
    pool.run([&](unsigned ith, unsigned nth) {
      ASSERT_EQ(nth, 4u);
      seen[ith].fetch_add(1);
      if (ith == 0) caller_is_zero = std::this_thread::get_id() == me;
    });
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
    ASSERT_TRUE(caller_is_zero.load());
  }
}

TEST(ComputePool, AllThreadsOfAJobRunAtOnce) {
  // A barrier inside the job completes only if every thread is in the job together.
  ComputePool pool(3);
  qel::testing::Latch sync(3);
  std::atomic<int> passed{0};
  pool.run([&](unsigned, unsigned) {
    if (sync.arrive_and_wait()) passed.fetch_add(1);
  });
  EXPECT_EQ(passed.load(), 3);
}

TEST(ComputePool, CallersOnSeveralThreadsAreSerialised) {
  ComputePool pool(3);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        pool.run([&](unsigned ith, unsigned) {
          // Only thread 0 of a job counts, so inside is the number of jobs under way; a second
          // caller let in early would find it at 1.
          if (ith == 0 && inside.fetch_add(1) != 0) overlap = true;
          total.fetch_add(1);
          if (ith == 0) inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(total.load(), 4 * 100 * 3);
}

TEST(ComputePool, AForkedChildRunsJobsOnItsCaller) {
  ComputePool pool(3);
  pool.parallel_for(10, 1, [](std::size_t, std::size_t) {});  // workers started in the parent
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // fork copies only the calling thread, so the pool's workers do not exist here and a job that
  // waited for them would never end.
  if (child == 0) {
    std::vector<int> hits(1000);
    pool.parallel_for(hits.size(), 7, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) ++hits[i];
    });
    for (int h : hits) {
      // _exit leaves without running the exit handlers and static destructors the child inherited
      // from the test process.
      if (h != 1) _exit(1);
    }
    _exit(0);
  }
  EXPECT_EQ(qel::testing::child_exit_code(child), 0) << "1: a job ran wrongly in the child; -1: it did not end";
}

}  // namespace
