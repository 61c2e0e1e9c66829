// The runtime's asynchronous primitives, above all under waiters that are
// abandoned by a timeout or an abort.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/base/rt.hpp"
#include "qel/base/rt_sync.hpp"
#include "rt_test_util.hpp"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;
using testing::yield;

// Drives the runtime's mutex, semaphore, read-write lock, event and once-cell from plain gtest
// threads. Scenarios that need to suspend are coroutines, several of which return a string naming
// the step that went wrong, and the test bodies pass them to run. Rival tasks are started with
// spawn, which fixes no order between them, so the queueing scenarios poll waiting() until a rival
// has parked before they unlock, abort or destroy anything. Many end by taking the primitive once
// more without waiting, which fails if an abandoned or finished holder kept a permit.
awaitable<bool> lock_then_release(AsyncMutex& m) {
  auto g = co_await m.lock();
  co_return g.owns_lock();
}

// --- Mutex -----------------------------------------------------------------

awaitable<void> add_under_lock(AsyncMutex& m, int& counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await m.lock();
    int seen = counter;
    // Without exclusion, two tasks could both read 5 here and both write 6, losing an increment.
    co_await yield();  // hold the lock across a suspension
    counter = seen + 1;
  }
}

TEST(RtMutex, ExcludesTasksOnManyThreads) {
  AsyncMutex m;
  int counter = 0;  // guarded by m
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(spawn(add_under_lock(m, counter, 200)));
  // The tasks hold references to m and counter, and the plain int may be read without the lock
  // only once every task has ended.
  for (auto& t : tasks) ASSERT_TRUE(run(t.join()).has_value());
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_TRUE(m.try_lock().has_value());
}

// A waiter queued at `position` (0 = first in line) gives up by timeout; the
// holder then unlocks and the remaining waiters must all get the lock.
class RtMutexAbandoned : public ::testing::TestWithParam<int> {};

// With position 3, three lockers queue first and the one that gives up is fourth. With position 0
// it heads the queue itself, so the unlock meets its abandoned place first.
awaitable<std::string> abandon_in_queue(int position) {
  AsyncMutex m;
  auto held = co_await m.lock();
  std::vector<JoinHandle<bool>> before;
  for (int i = 0; i < position; ++i) before.push_back(spawn(lock_then_release(m)));
  // Spawned tasks queue in their own time, so the count must be reached before the next lock call,
  // or the abandoned waiter's position would be random. For position 0 the condition holds at
  // once.
  if (!co_await eventually([&] { return m.waiting() == static_cast<std::size_t>(position); })) {
    co_return "the waiters before it did not queue";
  }
  // The guard in held is alive throughout, so the lock cannot be granted within the 20 ms and
  // timed_out is the one right outcome.
  auto gave_up = co_await with_timeout(m.lock(), 20ms);
  if (gave_up) co_return "the abandoned waiter got the lock";
  if (gave_up.error().code != ErrorCode::timed_out) co_return gave_up.error().message;
  // Nothing waits for this task to queue, so it may reach the lock before or after the unlock
  // below, and it must get the lock either way.
  auto after = spawn(lock_then_release(m));
  held.unlock();
  for (auto& b : before) {
    auto r = co_await with_timeout(b.join(), 10s);
    // The three tests peel off three layers: the timeout, the join result, and the bool from
    // owns_lock.
    if (!r || !*r || !**r) co_return "a waiter queued before it never got the lock";
  }
  auto r = co_await with_timeout(after.join(), 10s);
  if (!r || !*r || !**r) co_return "the next locker was blocked";
  if (!m.try_lock()) co_return "the lock leaked";
  co_return "";
}

TEST_P(RtMutexAbandoned, NextLockerProceeds) { EXPECT_EQ(run(abandon_in_queue(GetParam())), ""); }

INSTANTIATE_TEST_SUITE_P(Positions, RtMutexAbandoned, ::testing::Values(0, 1, 3),
                         [](const auto& info) { return "behind_" + std::to_string(info.param); });

// The event is set before the lock is requested, so it proves only that the coroutine runs;
// callers must also poll waiting() to know that it has parked. The long sleep keeps a wrongly
// granted lock from being given back quietly.
awaitable<void> lock_forever(AsyncMutex& m, Event& started) {
  started.set();
  auto g = co_await m.lock();
  co_await sleep_for(1h);
}

TEST(RtMutex, AbortedWaiterDoesNotBlockNextLocker) {
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  Event started;
  auto waiter = spawn(lock_forever(m, started));
  run(started.wait());
  ASSERT_TRUE(qel::testing::wait_until([&] { return m.waiting() == 1; })) << "the waiter did not park";
  waiter.abort();
  auto r = run(waiter.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::cancelled);
  // The unlock must not hand the lock to the aborted waiter, or the try_lock that follows would
  // find it taken.
  held->unlock();
  EXPECT_TRUE(m.try_lock().has_value());
}

// Many tasks lock with deadlines so short that timeouts race with grants; at
// the end no permit may be lost or doubled.
awaitable<int> churn(AsyncMutex& m, int& inside, int rounds) {
  int got = 0;
  for (int i = 0; i < rounds; ++i) {
    // The deadlines cycle through 50, 80 and so on up to 230 microseconds, then start again at 50
    // when i is 7, so tasks give up at varied moments relative to the unlocks.
    auto r = co_await with_timeout(m.lock(), std::chrono::microseconds(50 + (i % 7) * 30));
    if (!r) continue;
    // Since inside is a plain int changed only under the lock, a second holder would make it 2.
    // The exception ends the task, and the test sees it as a failed join.
    if (++inside != 1) throw std::logic_error("two holders at once");
    co_await yield();
    --inside;
    ++got;
  }
  co_return got;
}

TEST(RtMutex, TimeoutsRacingWithGrantsLoseNothing) {
  AsyncMutex m;
  int inside = 0;  // guarded by m
  std::vector<JoinHandle<int>> tasks;
  for (int i = 0; i < 12; ++i) tasks.push_back(spawn(churn(m, inside, 300)));
  for (auto& t : tasks) {
    auto r = run(t.join());
    // The number of locks each task got depends on timing and is not checked; what matters is that
    // no task failed.
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(inside, 0);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(RtMutex, DestroyedWithWaitersWakesThemCancelled) {
  auto m = std::make_unique<AsyncMutex>();
  auto held = m->try_lock();
  Event started;
  auto waiter = spawn(lock_forever(*m, started));
  run(started.wait());
  ASSERT_TRUE(qel::testing::wait_until([&] { return m->waiting() == 1; })) << "the waiter did not park";
  // The mutex goes while its guard is still held and a waiter is parked. The waiter has to be
  // woken with an error, as no later unlock could grant it the lock.
  m.reset();
  auto r = run(waiter.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::cancelled);
  held->unlock();  // releasing into a destroyed mutex's queue is safe
}

// --- Semaphore -------------------------------------------------------------

awaitable<void> hold_permit(AsyncSemaphore& s, std::atomic<int>& now, std::atomic<int>& peak) {
  auto p = co_await s.acquire();
  int n = ++now;
  int old = peak.load();
  // A failed exchange reloads old, so the loop ends once another task has published a peak at
  // least as high. With n at 2 and old at 1, a rival's 3 makes old 3 and the loop stops.
  while (n > old && !peak.compare_exchange_weak(old, n)) {
  }
  co_await sleep_for(2ms);
  // The count drops before p is destroyed at the end of the coroutine, so now never exceeds the
  // number of permits actually held.
  --now;
}

TEST(RtSemaphore, NeverMoreHoldersThanPermits) {
  AsyncSemaphore s(3);
  std::atomic<int> now{0}, peak{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 24; ++i) tasks.push_back(spawn(hold_permit(s, now, peak)));
  for (auto& t : tasks) ASSERT_TRUE(run(t.join()));
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(s.available(), 3u);
}

TEST(RtSemaphore, TryAcquireCountsPermits) {
  AsyncSemaphore s(3);
  auto two = s.try_acquire(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->count(), 2u);
  // One permit is left, and a request for two must not take it: the single try_acquire below still
  // needs it.
  EXPECT_FALSE(s.try_acquire(2));
  auto one = s.try_acquire();
  ASSERT_TRUE(one);
  EXPECT_EQ(s.available(), 0u);
  EXPECT_FALSE(s.try_acquire(4));  // more than it has in all
  two->release();
  // One of the three permits is still held by one.
  EXPECT_EQ(s.available(), 2u);
}

// The head waiter collects permits as they come; when it gives up, what it
// collected goes to the waiters behind it.
awaitable<std::string> partial_then_cancel() {
  AsyncSemaphore s(3);
  auto two = co_await s.acquire(2);
  // The semaphore is a parameter and not a capture because the lambda object is a temporary that
  // dies with this statement, while parameters live in the coroutine's frame.
  auto big = spawn([](AsyncSemaphore& sem) -> awaitable<std::size_t> {
    auto p = co_await sem.acquire(3);
    co_return p.count();
  }(s));
  // big is at the head and holds the free permit
  if (!co_await eventually([&] { return s.waiting() == 1; })) co_return "the head waiter did not queue";
  // Two permits are held by two and the third is already set aside for big, so even a request for
  // one must fail.
  if (s.try_acquire(1)) co_return "a later try_acquire overtook the head waiter";
  auto small = spawn([](AsyncSemaphore& sem) -> awaitable<std::size_t> {
    auto p = co_await sem.acquire(1);
    co_return p.count();
  }(s));
  // Stopping on either condition lets an overtaking task be reported as such, not as one that
  // failed to queue.
  if (!co_await eventually([&] { return s.waiting() == 2 || small.is_finished(); })) {
    co_return "the small waiter did not queue";
  }
  if (small.is_finished()) co_return "a small waiter overtook the head waiter";
  // Only big's collected permit can satisfy small, because two is not released until small has
  // been joined.
  big.abort();
  auto b = co_await big.join();
  if (b || b.error().code != ErrorCode::cancelled) co_return "the head waiter was not cancelled";
  auto r = co_await with_timeout(small.join(), 10s);
  if (!r || !*r || **r != 1) co_return "the permit collected by the cancelled waiter was lost";
  two.release();
  if (s.available() != 3) co_return "permits leaked: " + std::to_string(s.available());
  co_return "";
}

TEST(RtSemaphore, CancelledHeadWaiterGivesBackCollectedPermits) {
  EXPECT_EQ(run(partial_then_cancel()), "");
}

awaitable<bool> acquire_too_many(AsyncSemaphore& s) {
  try {
    // Five exceeds the four permits in all, so waiting could never succeed. The call and the await
    // both sit inside the try, so a throw from either is caught.
    co_await s.acquire(5);
  } catch (const std::invalid_argument&) {
    co_return true;
  }
  co_return false;
}

TEST(RtSemaphore, AskingForMoreThanAllPermitsThrows) {
  AsyncSemaphore s(4);
  EXPECT_TRUE(run(acquire_too_many(s)));
}

// --- Read-write lock -------------------------------------------------------

awaitable<std::string> readers_share_writer_excludes() {
  AsyncRwLock rw;
  auto r1 = co_await rw.read();
  auto r2 = co_await with_timeout(rw.read(), 10s);  // a second reader at once
  if (!r2) co_return "a second reader waited for the first";
  if (rw.try_write()) co_return "a writer got in beside readers";
  auto writer = spawn([](AsyncRwLock& l) -> awaitable<bool> {
    auto w = co_await l.write();
    co_return w.owns_lock();
  }(rw));
  if (!co_await eventually([&] { return rw.waiting() == 1 || writer.is_finished(); })) {
    co_return "the writer did not queue";
  }
  if (writer.is_finished()) co_return "the writer did not wait for the readers";
  // The lock is still in read mode, so a reader would fit beside r1 and r2. It is refused because
  // the writer is queued, which keeps a stream of readers from starving writers.
  if (rw.try_read()) co_return "a new reader overtook a waiting writer";
  r1.unlock();
  r2->unlock();
  auto w = co_await with_timeout(writer.join(), 10s);
  if (!w || !*w || !**w) co_return "the writer never got the lock";
  // The writer task's guard was destroyed when its coroutine ended, so the write lock is free
  // again here.
  auto held = co_await rw.write();
  if (rw.try_read()) co_return "a reader got in beside the writer";
  co_return "";
}

TEST(RtRwLock, ReadersShareWriterExcludes) { EXPECT_EQ(run(readers_share_writer_excludes()), ""); }

// A writer that gives up must not hold back the readers queued behind it. The
// writer gives up (is cancelled) only once the reader has queued behind it.
awaitable<std::string> abandoned_writer() {
  AsyncRwLock rw;
  auto r1 = co_await rw.read();
  auto gave_up = spawn([](AsyncRwLock& l) -> awaitable<bool> {
    auto w = co_await l.write();
    co_return w.owns_lock();
  }(rw));
  if (!co_await eventually([&] { return rw.waiting() == 1; })) co_return "the writer did not queue";
  auto reader = spawn([](AsyncRwLock& l) -> awaitable<bool> {
    auto r = co_await l.read();
    co_return r.owns_lock();
  }(rw));
  if (!co_await eventually([&] { return rw.waiting() == 2; })) co_return "the reader did not queue behind the writer";
  gave_up.abort();
  auto g = co_await gave_up.join();
  if (g || g.error().code != ErrorCode::cancelled) co_return "the writer did not give up";
  // r1 is still held, so no unlock can wake the reader. It gets in only if removing the writer
  // makes the lock look at its queue again.
  auto r = co_await with_timeout(reader.join(), 10s);
  if (!r || !*r || !**r) co_return "a reader stayed blocked behind the abandoned writer";
  r1.unlock();
  if (!rw.try_write()) co_return "the lock leaked";
  co_return "";
}

TEST(RtRwLock, AbandonedWriterReleasesQueuedReaders) { EXPECT_EQ(run(abandoned_writer()), ""); }

// --- Event -----------------------------------------------------------------

TEST(RtEvent, SetWakesEveryWaiterAndLaterWaitsPass) {
  Event ev;
  std::vector<JoinHandle<void>> waiters;
  // Some of these tasks may not have begun to wait when the event is set; they must finish just
  // like those already parked.
  for (int i = 0; i < 8; ++i) waiters.push_back(spawn(ev.wait()));
  EXPECT_FALSE(ev.is_set());
  ev.set();
  for (auto& w : waiters) EXPECT_TRUE(run(w.join()));
  EXPECT_TRUE(run(with_timeout(ev.wait(), 10s)).has_value());
}

// --- Once-cell -------------------------------------------------------------

struct InitScript {
  std::atomic<int> calls{0};
  int fail_first = 0;  // the first n calls fail
};

// The call number is taken before the wait, so it records the order of entry, and the value 40 + n
// tells which call filled the cell: 41 for the first, 42 for the second. The event go lets a test
// hold an initialiser open.
awaitable<std::expected<int, std::string>> scripted_init(InitScript& s, Event& go) {
  int n = ++s.calls;
  co_await go.wait();
  if (n <= s.fail_first) co_return std::unexpected("init " + std::to_string(n) + " failed");
  co_return 40 + n;
}

TEST(RtOnceCell, FailedInitLeavesItEmptyAndNextCallerRetries) {
  OnceCell<int> cell;
  InitScript s;
  s.fail_first = 1;
  Event go;
  // Setting the event beforehand lets each initialiser run straight through, as this test has no
  // rivals.
  go.set();
  auto init = [&] { return scripted_init(s, go); };
  auto first = run(cell.get_or_try_init(init));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "init 1 failed");
  EXPECT_EQ(cell.get(), nullptr);
  auto second = run(cell.get_or_try_init(init));
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, 42);
  auto third = run(cell.get_or_try_init(init));
  ASSERT_TRUE(third);
  // This compares pointers, and together with the call count of 2 it shows that the third request
  // ran no initialiser.
  EXPECT_EQ(*third, *second);  // the same stored value
  EXPECT_EQ(s.calls.load(), 2);
}

awaitable<std::expected<int*, std::string>> init_cell(OnceCell<int>& cell, InitScript& s, Event& go) {
  // The lambda captures this coroutine's parameters by reference, which holds because the frame
  // stays alive until the awaited call is done.
  co_return co_await cell.get_or_try_init([&] { return scripted_init(s, go); });
}

// Initialisers that arrive while one runs wait for it; when it fails, exactly
// one of them runs next, and the rest share its value.
TEST(RtOnceCell, ConcurrentInitialisersWaitForTheRunningOne) {
  for (int fail_first : {0, 1}) {
    OnceCell<int> cell;
    InitScript s;
    s.fail_first = fail_first;
    Event go;
    std::vector<JoinHandle<std::expected<int*, std::string>>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(spawn(init_cell(cell, s, go)));
    // One initialiser runs (held by go) and the seven others wait for it.
    ASSERT_TRUE(qel::testing::wait_until([&] { return s.calls.load() >= 1 && cell.waiting() == 7; }))
        << "calls " << s.calls.load() << ", waiting " << cell.waiting();
    EXPECT_EQ(s.calls.load(), 1) << "fail_first=" << fail_first;
    go.set();
    int failures = 0;
    for (auto& t : tasks) {
      auto r = run(t.join());
      ASSERT_TRUE(r);
      if (!*r) {
        ++failures;
        continue;
      }
      EXPECT_EQ(**r, cell.get());
    }
    // With fail_first at 1, only the caller whose initialiser failed gets the error. Call 2 then
    // fills the cell with 42, and the other six callers share it.
    EXPECT_EQ(failures, fail_first);
    EXPECT_EQ(s.calls.load(), 1 + fail_first);
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), 41 + fail_first);
  }
}

// The yield makes the exception arise after a suspension, not during the first step of the
// initialiser.
awaitable<int> throwing_init() {
  co_await yield();
  throw std::runtime_error("no engine");
}

awaitable<std::string> init_throws_then_works(OnceCell<int>& cell) {
  try {
    co_await cell.get_or_init(throwing_init);
    co_return "no exception";
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) != "no engine") co_return e.what();
  }
  if (cell.get()) co_return "a failed init filled the cell";
  int* v = co_await cell.get_or_init([]() -> awaitable<int> { co_return 7; });
  co_return *v == 7 ? "" : "wrong value";
}

TEST(RtOnceCell, ThrowingInitLeavesItEmpty) {
  OnceCell<int> cell;
  EXPECT_EQ(run(init_throws_then_works(cell)), "");
  // A filled cell refuses a new value, so the 7 from the successful retry stays.
  EXPECT_FALSE(cell.try_set(9));
  EXPECT_EQ(*cell.get(), 7);
}

}  // namespace
}  // namespace qel::rt
