// The pieces under the shared runtime: its build, the retrying slot that holds
// it, and the elastic blocking pool.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "rt/blocking_pool.hpp"
#include "test_wait.hpp"
#include "rt/runtime.hpp"

namespace qel::rt::detail {
namespace {

using namespace std::chrono_literals;

// Polls cond until it holds; the deadline is a guard against hanging, not a
// timing claim.
template <class Cond>
bool eventually(Cond cond) {
  return qel::testing::wait_until(cond);
}

TEST(RtRuntime, FailedThreadStartStopsTheStartedWorkersAndReportsWhy) {
  std::atomic<int> running{0};
  int started = 0;
  Runtime::Options o = Runtime::default_options();
  o.workers = 4;
  o.start_thread = [&](std::function<void()> body) {
    if (++started == 3) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread([&running, body = std::move(body)] {
      ++running;
      body();
      --running;
    });
  };
  auto rt = Runtime::build(o);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().code, ErrorCode::build_failed);
  EXPECT_EQ(rt.error().message,
            "building the asynchronous runtime failed: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(running.load(), 0);  // the two started workers were joined
}

TEST(RtRuntime, BuiltRuntimeRunsWorkOnItsWorkers) {
  Runtime::Options o = Runtime::default_options();
  o.workers = 2;
  auto rt = Runtime::build(o);
  ASSERT_TRUE(rt) << rt.error().message;
  EXPECT_EQ((*rt)->worker_count(), 2u);
  std::promise<std::thread::id> ran;
  boost::asio::post((*rt)->io(), [&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(RtRuntime, RetryingSlotStaysEmptyAfterAFailedBuild) {
  RetryingSlot<int, std::string> slot;
  int builds = 0;
  auto build = [&]() -> std::expected<std::unique_ptr<int>, std::string> {
    if (++builds == 1) return std::unexpected("no threads");
    return std::make_unique<int>(builds);
  };
  auto first = slot.get(build);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "no threads");
  EXPECT_EQ(slot.peek(), nullptr);
  auto second = slot.get(build);
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, 2);
  auto third = slot.get(build);
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(builds, 2);
  delete *second;  // the slot never frees what it holds
}

// A gate that jobs wait at until the test opens it. A test that stops before it
// opens the gate (a failed assertion) must not leave its jobs waiting for ever,
// and the pool's end with them: after 60 s a job goes on and fails the test.
// A job may still be inside pass() after the gate opens, so a test declares
// its gates, and whatever else its jobs touch, before the pool: the pool's
// destructor then waits for the jobs before any of it goes.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  int peak = 0;
  void pass() {
    std::unique_lock lock(mu);
    peak = std::max(peak, ++waiting);
    cv.notify_all();
    if (!cv.wait_for(lock, 60s, [&] { return open; })) ADD_FAILURE() << "the gate stayed shut for 60 s";
    --waiting;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int now() {
    std::lock_guard lock(mu);
    return waiting;
  }
};

TEST(RtBlockingPool, StartsThreadsUpToItsMaximumThenQueues) {
  Gate gate;
  std::atomic<int> done{0};
  {
    BlockingPool pool({.max_threads = 3, .keep_alive = 10s});
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        gate.pass();
        ++done;
      }));
    }
    ASSERT_TRUE(eventually([&] { return gate.now() == 3; }));
    EXPECT_EQ(pool.threads(), 3u);
    gate.release();
    ASSERT_TRUE(eventually([&] { return done == 8; }));
  }  // the destructor waits for the threads to leave
  EXPECT_EQ(gate.peak, 3);
}

// The keep-alive is long where the test needs the idle thread to stay (a busy
// machine may not run the test again within a short one) and short where it
// waits for the thread to leave.
TEST(RtBlockingPool, IdleThreadIsReused) {
  std::atomic<int> done{0};
  BlockingPool pool({.max_threads = 4, .keep_alive = 60s});
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_EQ(pool.threads(), 1u);  // the idle thread took it
  ASSERT_TRUE(eventually([&] { return done == 2; }));
}

TEST(RtBlockingPool, IdleThreadLeavesAfterKeepAlive) {
  std::atomic<int> done{0};
  BlockingPool pool({.max_threads = 4, .keep_alive = 30ms});
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // A new call after every thread left starts a fresh one.
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done == 2; }));
}

// Ends the process as the thread that made it leaves (without the exit's
// handlers: a leak checker would take what the parent's threads held, not
// there, for leaks).
struct EndsTheProcessAsTheThreadLeaves {
  ~EndsTheProcessAsTheThreadLeaves() { ::_exit(0); }
};

// A call that forks: in the child its thread is the only one, and the pool the
// parent's. The thread leaves as the call returns there, rather than stay idle
// for the keep-alive (an hour here), and the child ends.
TEST(RtBlockingPool, AThreadWhoseCallForkedLeavesAtOnceInTheChild) {
  std::promise<pid_t> forked;
  BlockingPool pool({.max_threads = 4, .keep_alive = std::chrono::hours(1)});
  ASSERT_TRUE(pool.submit([&] {
    const pid_t pid = ::fork();
    if (pid != 0) {
      forked.set_value(pid);
      return;
    }
    thread_local EndsTheProcessAsTheThreadLeaves ends;  // the child returns at once
    (void)ends;
  }));
  const pid_t pid = forked.get_future().get();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(qel::testing::child_exit_code(pid), 0);
}

TEST(RtBlockingPool, SubmitsRacingForIdleThreadsEachGetOne) {
  Gate warm;
  Gate gate;
  BlockingPool pool({.max_threads = 16, .keep_alive = 10s});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { warm.pass(); }));
  ASSERT_TRUE(eventually([&] { return warm.now() == 4; }));
  warm.release();
  ASSERT_TRUE(eventually([&] { return pool.idle() == 4; }));
  // Four calls that all must run at once: if two were handed the same idle
  // thread, the gate would never see four.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
  EXPECT_TRUE(eventually([&] { return gate.now() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  gate.release();
}

TEST(RtBlockingPool, ACallAbandonedBeforeItStartsNeverStartsAndIsDestroyedAtOnce) {
  Gate gate;
  std::atomic<int> ran{0};
  std::atomic<bool> after{false};
  auto held = std::make_shared<int>(1);
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
  ASSERT_TRUE(eventually([&] { return gate.now() == 1; }));
  auto queued = pool.submit([&ran, held] { ++ran; });
  ASSERT_TRUE(queued);
  EXPECT_EQ(held.use_count(), 2);
  pool.abandon(*queued);
  EXPECT_EQ(held.use_count(), 1);  // its captures went with the abandon
  ASSERT_TRUE(pool.submit([&] { after = true; }));
  gate.release();
  ASSERT_TRUE(eventually([&] { return after.load(); }));
  EXPECT_EQ(ran, 0);
}

TEST(RtBlockingPool, AbandonedRunningCallsGiveUpTheirPlaceUpToABound) {
  Gate gate;
  std::atomic<bool> third{false};
  BlockingPool pool({.max_threads = 1, .max_abandoned = 1, .keep_alive = 10s});
  auto first = pool.submit([&] { gate.pass(); });
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return gate.now() == 1; }));
  // The only thread is busy with a call nobody waits for: a later call still runs.
  pool.abandon(*first);
  EXPECT_EQ(pool.abandoned(), 1u);
  auto second = pool.submit([&] { gate.pass(); });
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return gate.now() == 2; }));
  // With the bound of abandoned calls reached, the next one waits.
  pool.abandon(*second);
  ASSERT_TRUE(pool.submit([&] { third = true; }));
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_FALSE(third.load());
  gate.release();
  ASSERT_TRUE(eventually([&] { return third.load(); }));
  EXPECT_TRUE(eventually([&] { return pool.abandoned() == 0 && pool.threads() <= 1; }));
}

// Calls that may wait on one another must not queue behind each other:
// submit_now takes an idle or a new thread, or fails at once, naming the
// pool's size.
TEST(RtBlockingPool, SubmitNowStartsAtOnceOrFailsNamingThePoolSize) {
  Gate gate;
  std::atomic<int> done{0};
  BlockingPool pool({.max_threads = 2, .keep_alive = 60s});
  ASSERT_TRUE(pool.submit_now([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit_now([&] { gate.pass(); }));  // the idle one, a new one
  ASSERT_TRUE(eventually([&] { return gate.now() == 2; }));
  auto held = std::make_shared<int>(1);
  auto refused = pool.submit_now([&done, held] { ++done; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::pool_exhausted);
  EXPECT_EQ(refused.error().message, "no blocking thread is free: all 2 threads of the runtime's blocking pool are busy");
  EXPECT_EQ(held.use_count(), 1);  // the refused job is gone, captures and all
  // An ordinary submit still queues behind the busy threads.
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_EQ(pool.threads(), 2u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return done == 2; }));
}

// A call that only waits for work it drives sets its thread aside: the pool
// starts another in its place, and takes the thread back when it is done.
TEST(RtBlockingPool, AThreadSetAsideMakesRoomForAnother) {
  Gate gate;
  BlockingPool pool({.max_threads = 1, .keep_alive = 60s});
  ASSERT_TRUE(pool.submit_now([&] {
    BlockingPool::set_aside(true);
    gate.pass();
    BlockingPool::set_aside(false);
  }));
  ASSERT_TRUE(eventually([&] { return gate.now() == 1; }));
  EXPECT_EQ(pool.abandoned(), 1u);
  ASSERT_TRUE(pool.submit_now([&] { gate.pass(); }));
  ASSERT_TRUE(eventually([&] { return gate.now() == 2; }));
  auto third = pool.submit_now([] {});
  ASSERT_FALSE(third);  // one thread counted, one set aside: the maximum
  EXPECT_EQ(third.error().code, ErrorCode::pool_exhausted);
  BlockingPool::set_aside(true);  // not a pool thread: nothing happens
  EXPECT_EQ(pool.abandoned(), 1u);
  gate.release();
  // Both count again as they end; one thread is one too many and leaves.
  EXPECT_TRUE(eventually([&] { return pool.abandoned() == 0 && pool.threads() == 1; }));
}

}  // namespace
}  // namespace qel::rt::detail
