// The shared runtime: block_on, spawned tasks, blocking calls, timeouts and joins.
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/base/rt.hpp"
#include "qel/base/rt_nested.hpp"
#include "rt_test_util.hpp"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::yield;

awaitable<long> square(long n) {
  co_await yield();
  co_return n * n;
}

awaitable<int> fail_with(std::string what) {
  co_await yield();
  throw std::runtime_error(what);
}

// --- block_on --------------------------------------------------------------

TEST(RtBlockOn, ReturnsTheValueOrTheEscapedException) {
  auto v = block_on(square(12));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 144);
  auto e = block_on(fail_with("disk on fire"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, ErrorCode::task_failed);
  EXPECT_EQ(e.error().message, "task failed: disk on fire");
  EXPECT_TRUE(block_on(sleep_for(1ms)).has_value());
}

awaitable<std::thread::id> rendezvous(Event& all_in, std::atomic<int>& arrived, int expected) {
  if (++arrived == expected) all_in.set();
  co_await all_in.wait();  // passes only once every caller is inside block_on
  co_await sleep_for(1ms);
  co_return std::this_thread::get_id();
}

TEST(RtBlockOn, ManyThreadsBlockAtOnceEachRunningItsOwnWork) {
  constexpr int kThreads = 16;
  Event all_in;
  std::atomic<int> arrived{0};
  std::atomic<int> on_own_thread{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto r = block_on(rendezvous(all_in, arrived, kThreads));
      if (r && *r == std::this_thread::get_id()) ++on_own_thread;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(on_own_thread.load(), kThreads);
}

// Where block_on is refused: on every thread that already drives the runtime.
awaitable<int> answer() { co_return 42; }

std::expected<int, Error> nested() { return block_on(answer()); }

awaitable<std::expected<int, Error>> nested_in_coroutine() { co_return nested(); }

awaitable<std::expected<int, Error>> nested_in_task() {
  auto r = co_await spawn(nested_in_coroutine()).join();
  if (!r) co_return std::unexpected(r.error());
  co_return *r;
}

awaitable<std::expected<int, Error>> nested_in_blocking_call() {
  auto r = co_await run_blocking(nested);
  if (!r) co_return std::unexpected(r.error());
  co_return *r;
}

struct NestedCase {
  const char* name;
  awaitable<std::expected<int, Error>> (*make)();
};

class RtBlockOnRefused : public ::testing::TestWithParam<NestedCase> {};

TEST_P(RtBlockOnRefused, FromThreadAlreadyDrivingTheRuntime) {
  auto outer = block_on(GetParam().make());
  ASSERT_TRUE(outer) << outer.error().message;
  ASSERT_FALSE(*outer);
  EXPECT_EQ(outer->error().code, ErrorCode::nested_block_on);
  EXPECT_EQ(outer->error().message,
            "cannot block on the asynchronous runtime from a thread that is already driving it");
  // The thread that was refused is fine afterwards.
  EXPECT_EQ(block_on(answer()).value_or(0), 42);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, RtBlockOnRefused,
    ::testing::Values(NestedCase{"caller_inside_block_on", nested_in_coroutine},
                      NestedCase{"worker", nested_in_task},
                      NestedCase{"blocking_pool", nested_in_blocking_call}),
    [](const auto& info) { return std::string(info.param.name); });

// A call on the blocking pool that allows it may drive work of its own,
// whose own blocking calls get pool threads while it waits.
TEST(RtBlockOn, AllowedOnAPoolThreadWhoseCallSaysSo) {
  auto outer = run([]() -> awaitable<std::expected<int, Error>> {
    auto r = co_await run_blocking([] {
      AllowBlockOn allow;
      return block_on([]() -> awaitable<int> {
        auto inner = co_await run_blocking([] { return 2; });
        int base = co_await answer();
        co_return base - 2 + inner.value_or(0);
      }());
    });
    if (!r) co_return std::unexpected(r.error());
    co_return *r;
  }());
  ASSERT_TRUE(outer) << outer.error().message;
  EXPECT_EQ(*outer, 42);
  // The scope does not lift the refusal inside block_on.
  auto inside = run([]() -> awaitable<std::expected<int, Error>> {
    AllowBlockOn allow;
    co_return nested();
  }());
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().code, ErrorCode::nested_block_on);
}

TEST(RtBlockOn, RuntimeThreadsKnowTheyAreRuntimeThreads) {
  EXPECT_FALSE(in_runtime_thread());
  EXPECT_TRUE(run([]() -> awaitable<bool> { co_return in_runtime_thread(); }()));
  auto on_worker = run(spawn([]() -> awaitable<bool> { co_return in_runtime_thread(); }()).join());
  EXPECT_TRUE(on_worker && *on_worker);
  EXPECT_FALSE(in_runtime_thread());
  EXPECT_GE(worker_count().value_or(0), 1u);
  // A timer made on the runtime's own executor, awaited from block_on.
  auto io = io_executor();
  ASSERT_TRUE(io);
  EXPECT_TRUE(run([](boost::asio::any_io_executor ex) -> awaitable<bool> {
    boost::asio::steady_timer timer(ex, 1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return true;
  }(*io)));
}

// Work left on block_on's executor when its coroutine returns moves to the
// workers instead of being lost or touching the departed caller.
awaitable<void> set_after(Event& go, std::promise<std::thread::id>& done) {
  co_await go.wait();
  done.set_value(std::this_thread::get_id());
}

awaitable<void> leave_detached_work(Event& go, std::promise<std::thread::id>& done) {
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, set_after(go, done),
                        boost::asio::detached);
  co_return;
}

TEST(RtBlockOn, DetachedLeftoversMoveToTheWorkers) {
  Event go;
  std::promise<std::thread::id> done;
  auto finished = done.get_future();
  run(leave_detached_work(go, done));
  go.set();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_NE(finished.get(), std::this_thread::get_id());
}

// --- spawn and join --------------------------------------------------------

awaitable<long> fan_out(long base, int n) {
  std::vector<JoinHandle<long>> parts;
  for (int i = 0; i < n; ++i) parts.push_back(spawn(square(base + i)));
  long sum = 0;
  for (auto& p : parts) {
    auto r = co_await p.join();
    if (!r) throw std::runtime_error(r.error().message);
    sum += *r;
  }
  co_return sum;
}

TEST(RtTask, SpawnAndJoinFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kTasks = 40;
  std::atomic<long> total{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads join from plain code, half from tasks that fan out.
      if (t % 2 == 0) {
        std::vector<JoinHandle<long>> hs;
        for (int i = 0; i < kTasks; ++i) hs.push_back(spawn(square(t * kTasks + i)));
        for (auto& h : hs) {
          auto r = block_on(h.join());
          if (r && *r) total += **r; else ++failures;
        }
      } else {
        auto r = block_on(spawn(fan_out(t * kTasks, kTasks)).join());
        if (r && *r) total += **r; else ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  long expected = 0;
  for (long n = 0; n < kThreads * kTasks; ++n) expected += n * n;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(total.load(), expected);
}

TEST(RtTask, JoinGivesTheErrorOnceThenAlreadyJoined) {
  auto h = spawn(fail_with("bad tool"));
  auto first = run(h.join());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "task failed: bad tool");
  EXPECT_TRUE(h.is_finished());
  auto second = run(h.join());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::already_joined);
  auto empty = run(JoinHandle<int>().join());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, ErrorCode::already_joined);
}

TEST(RtTask, AbortCancelsAtTheNextWait) {
  auto h = spawn(sleep_for(1h));
  h.abort();
  auto r = run(with_timeout(h.join(), 10s));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().code, ErrorCode::cancelled);
}

TEST(RtTask, TimedOutJoinLeavesTheTaskRunning) {
  Event go;
  auto h = spawn([](Event& g) -> awaitable<int> {
    co_await g.wait();
    co_return 5;
  }(go));
  auto early = run(with_timeout(h.join(), 5ms));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, ErrorCode::timed_out);
  go.set();
  auto r = run(h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
}

TEST(RtTask, SpawnDetachedRuns) {
  std::promise<void> done;
  auto f = done.get_future();
  ASSERT_TRUE(spawn_detached([](std::promise<void>& d) -> awaitable<void> {
    co_await yield();
    d.set_value();
  }(done)));
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
}

// --- run_blocking ----------------------------------------------------------

// Every call waits at the latch until all n are inside at once: they can
// meet only when they run side by side, each on its own thread.
struct Sleeper {
  explicit Sleeper(int n) : all_in(n) {}
  qel::testing::Latch all_in;
  std::atomic<int> missed{0};
  std::mutex mu;
  std::set<std::thread::id> threads;  // guarded by mu
};

awaitable<std::string> many_blocking_calls(Sleeper& s, int n) {
  auto caller = std::this_thread::get_id();
  std::vector<awaitable<std::expected<int, Error>>> calls;
  for (int i = 0; i < n; ++i) {
    calls.push_back(run_blocking([&s, i] {
      if (!s.all_in.arrive_and_wait()) ++s.missed;
      std::lock_guard lock(s.mu);
      s.threads.insert(std::this_thread::get_id());
      return i;
    }));
  }
  auto results = co_await join_all(std::move(calls));
  for (int i = 0; i < n; ++i) {
    if (!results[i] || *results[i] != i) co_return "wrong result at " + std::to_string(i);
  }
  if (s.missed) co_return std::to_string(s.missed) + " calls waited in vain for the others to run beside them";
  if (s.threads.count(caller)) co_return "a blocking call ran on the caller";
  co_return "";
}

TEST(RtBlocking, ManyBlockedCallsRunSideBySide) {
  Sleeper s(64);
  EXPECT_EQ(run(many_blocking_calls(s, 64)), "");
  EXPECT_EQ(s.threads.size(), 64u);
}

TEST(RtBlocking, ExceptionBecomesTaskFailed) {
  auto r = run(run_blocking([]() -> int { throw std::runtime_error("callback raised"); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::task_failed);
  EXPECT_EQ(r.error().message, "task failed: callback raised");
  auto v = run(run_blocking([] {}));
  EXPECT_TRUE(v);
}

// What a blocking call holds is let go before its waiter resumes.
awaitable<std::string> captures_gone_on_resume() {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  auto call = run_blocking([held = std::move(held)] { return *held; });
  auto r = co_await std::move(call);
  if (!r || *r != 7) co_return "wrong result";
  if (!watch.expired()) co_return "the call's function was still alive when its waiter resumed";
  co_return "";
}

TEST(RtBlocking, TheFunctionIsDestroyedBeforeTheWaiterResumes) {
  for (int i = 0; i < 200; ++i) ASSERT_EQ(run(captures_gone_on_resume()), "");
}

// --- stopping a block_on from outside ----------------------------------------

awaitable<std::string> wait_forever_then_clean_up(std::atomic<bool>& cleaned) {
  Event never;
  try {
    co_await never.wait();
  } catch (...) {
    cleaned = true;
    throw;
  }
  co_return "not cancelled";
}

// Tells `started` once it is inside its wait, so that a stop made after that
// meets running work. The wait has a deadline: a stop that never reaches the
// work ends it with a result instead of hanging the test.
awaitable<std::string> signal_then_wait_then_clean_up(std::atomic<bool>& cleaned, qel::testing::Latch& started) {
  try {
    started.count_down();
    co_await sleep_for(qel::testing::kWaitLimit);
  } catch (...) {
    cleaned = true;
    throw;
  }
  co_return "not cancelled";
}

TEST(RtStop, ARequestFromAnotherThreadCancelsTheWork) {
  StopSource stop;
  std::atomic<bool> cleaned{false};
  qel::testing::Latch started(1);
  std::atomic<bool> saw_start{false};
  std::thread other([&] {
    saw_start = started.wait();
    stop.request_stop();
  });
  auto r = block_on(signal_then_wait_then_clean_up(cleaned, started), stop);
  other.join();
  ASSERT_TRUE(saw_start) << "the work never started";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::cancelled);
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(stop.stop_requested());
}

TEST(RtStop, TheCheckRunsOnTheCallingThreadAndMayStopTheWork) {
  StopSource stop;
  std::atomic<bool> cleaned{false};
  const auto caller = std::this_thread::get_id();
  int checks = 0;
  bool elsewhere = false;
  auto r = block_on(wait_forever_then_clean_up(cleaned), stop, 1ms, [&] {
    if (std::this_thread::get_id() != caller) elsewhere = true;
    if (++checks == 3) stop.request_stop();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::cancelled);
  EXPECT_GE(checks, 3);
  EXPECT_FALSE(elsewhere);
}

TEST(RtStop, ARequestMadeBeforehandCancelsAtTheFirstWaitAndWorkWithoutWaitsFinishes) {
  StopSource stop;
  stop.request_stop();
  std::atomic<bool> cleaned{false};
  auto r = block_on(wait_forever_then_clean_up(cleaned), stop);
  ASSERT_FALSE(r);
  EXPECT_TRUE(cleaned);
  StopSource unused;
  auto v = block_on(square(4), unused);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 16);
}

awaitable<std::string> checkpoint_sees(StopSource& stop) {
  stop.request_stop();  // from inside the work: nothing waits until the checkpoint
  try {
    co_await checkpoint();
  } catch (const boost::system::system_error&) {
    co_return "";
  }
  co_return "the checkpoint did not notice the cancellation";
}

TEST(RtStop, ACheckpointNoticesACancellationThatArrivedWithoutAWait) {
  StopSource stop;
  auto r = block_on(checkpoint_sees(stop), stop);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

awaitable<int> stop_as_the_last_step(const StopSource& stop) {
  co_await boost::asio::post(boost::asio::use_awaitable);  // the work has waited once
  stop.request_stop();  // and waits no more: it ends with the stop on its way
  co_return 7;
}

awaitable<std::string> nap() {
  co_await sleep_for(1ms);
  co_return "slept";
}

// Holds every worker for `hold`, so that what is posted to the workers
// meanwhile runs only after the calling thread has gone on.
std::vector<JoinHandle<void>> hold_the_workers(std::chrono::milliseconds hold) {
  const std::size_t workers = worker_count().value_or(1);
  auto started = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<JoinHandle<void>> held;
  for (std::size_t i = 0; i < workers; ++i) {
    held.push_back(spawn([](std::shared_ptr<std::atomic<std::size_t>> s, std::chrono::milliseconds d) -> awaitable<void> {
      ++*s;
      std::this_thread::sleep_for(d);  // blocks the worker on purpose
      co_return;
    }(started, hold)));
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (started->load() < workers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return held;
}

// A stop that meets the end of the work does nothing to it, and nothing of it
// runs once block_on has returned: the next call on this thread, whose stop
// signal takes the same memory, is not cancelled by a stale emission that the
// workers run late.
TEST(RtStop, AStopThatMeetsTheEndOfTheWorkLeavesNothingBehind) {
  for (int i = 0; i < 20; ++i) {
    auto held = hold_the_workers(30ms);
    StopSource stop;
    auto r = block_on(stop_as_the_last_step(stop), stop);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 7);
    StopSource fresh;
    auto next = block_on(nap(), fresh);
    ASSERT_TRUE(next) << "iteration " << i << ": " << next.error().message;
    for (auto& h : held) ASSERT_TRUE(block_on(h.join()));
  }
}

// --- with_timeout ----------------------------------------------------------

// Sets its promise when the last copy of the blocking call is destroyed: after
// the call ran, or when the pool gave it up before it started.
struct DropSignal {
  std::promise<void>* dropped;
  ~DropSignal() { dropped->set_value(); }
};

// The blocking call is held until the timeout has answered, so the test does
// not depend on how fast this machine schedules a 10 ms timer. On a loaded
// machine the timer may even fire before the pool starts the call; a call not
// yet started never starts, so both endings are checked.
awaitable<std::string> late_result_dropped(std::shared_future<void> release, std::atomic<bool>& started,
                                           std::atomic<bool>& finished, std::shared_ptr<DropSignal> drop) {
  auto call = run_blocking([release, &started, &finished, drop] {
    started = true;
    release.wait();
    finished = true;
    return std::string("late");
  });
  drop.reset();
  auto r = co_await with_timeout(std::move(call), 10ms);
  if (r) co_return "got a result: " + (r->has_value() ? **r : r->error().message);
  if (r.error().code != ErrorCode::timed_out) co_return r.error().message;
  if (finished) co_return "the timeout waited for the blocking call";
  co_return "";
}

TEST(RtTimeout, BlockingCallPastTheDeadlineIsAbandoned) {
  std::promise<void> release;
  std::promise<void> dropped;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  EXPECT_EQ(run(late_result_dropped(release.get_future().share(), started, finished,
                                    std::make_shared<DropSignal>(&dropped))),
            "");
  // A call that started runs to its end; its result goes nowhere.
  release.set_value();
  ASSERT_TRUE(qel::testing::ready_within(dropped.get_future())) << "the blocking call was never let go";
  EXPECT_EQ(finished.load(), started.load());
}

// The inner work is cancelled where it waits and has unwound when the
// timeout returns: its lock guard is released.
awaitable<void> hold_and_wait(AsyncMutex& m, Event& never) {
  auto g = co_await m.lock();
  co_await never.wait();
}

awaitable<std::string> inner_unwound() {
  AsyncMutex m;
  Event never;
  auto r = co_await with_timeout(hold_and_wait(m, never), 10ms);
  if (r || r.error().code != ErrorCode::timed_out) co_return "no timeout";
  if (!m.try_lock()) co_return "the inner work still held its lock";
  co_return "";
}

TEST(RtTimeout, InnerWorkHasUnwoundWhenItReturns) { EXPECT_EQ(run(inner_unwound()), ""); }

awaitable<std::string> fast_and_failing() {
  auto fast = co_await with_timeout(square(9), 10s);
  if (!fast || *fast != 81) co_return "fast work lost its value";
  auto v = co_await with_timeout(sleep_for(0ms), 10s);
  if (!v) co_return "void work timed out";
  try {
    co_await with_timeout(fail_with("boom"), 10s);
  } catch (const std::runtime_error& e) {
    co_return std::string(e.what()) == "boom" ? "" : e.what();
  }
  co_return "the exception was swallowed";
}

TEST(RtTimeout, WorkInTimeKeepsItsValueAndExceptions) { EXPECT_EQ(run(fast_and_failing()), ""); }

// --- join_all --------------------------------------------------------------

// Each piece waits for the one after it, so they finish in reverse order.
awaitable<int> relay(int i, std::vector<std::unique_ptr<Event>>& evs, std::set<std::thread::id>& ran_on) {
  co_await evs[i]->wait();
  ran_on.insert(std::this_thread::get_id());  // one thread only: no lock needed
  if (i > 0) evs[i - 1]->set();
  co_return i * 10;
}

awaitable<std::string> join_in_order() {
  constexpr int n = 6;
  std::vector<std::unique_ptr<Event>> evs;
  for (int i = 0; i < n; ++i) evs.push_back(std::make_unique<Event>());
  std::set<std::thread::id> ran_on;
  std::vector<awaitable<int>> works;
  for (int i = 0; i < n; ++i) works.push_back(relay(i, evs, ran_on));
  evs[n - 1]->set();
  auto values = co_await join_all(std::move(works));
  if (values != std::vector<int>{0, 10, 20, 30, 40, 50}) co_return "results out of order";
  if (ran_on != std::set{std::this_thread::get_id()}) co_return "pieces ran on other threads";
  co_await join_all(std::vector<awaitable<void>>{});
  if (!(co_await join_all(std::vector<awaitable<int>>{})).empty()) co_return "empty join";
  co_return "";
}

TEST(RtJoinAll, ResultsInGivenOrderOnOneThread) { EXPECT_EQ(run(join_in_order()), ""); }

awaitable<std::string> join_with_failure(std::atomic<int>& finished) {
  std::vector<awaitable<void>> works;
  works.push_back([](std::atomic<int>& f) -> awaitable<void> {
    co_await sleep_for(5ms);
    ++f;
  }(finished));
  works.push_back([]() -> awaitable<void> {
    co_await yield();
    throw std::runtime_error("second failed");
  }());
  works.push_back([](std::atomic<int>& f) -> awaitable<void> {
    co_await sleep_for(10ms);
    ++f;
  }(finished));
  try {
    co_await join_all(std::move(works));
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

awaitable<std::string> join_mixed_types() {
  auto [n, text] = co_await join(square(7), []() -> awaitable<std::string> {
    co_await sleep_for(1ms);
    co_return "done";
  }());
  if (n != 49 || text != "done") co_return "wrong values";
  try {
    co_await join(square(1), fail_with("first"), fail_with("second"));
  } catch (const std::runtime_error& e) {
    co_return e.what() == std::string("first") ? "" : e.what();
  }
  co_return "no exception";
}

TEST(RtJoinAll, JoinOfMixedTypesKeepsOrderAndFirstException) {
  EXPECT_EQ(run(join_mixed_types()), "");
}

TEST(RtJoinAll, FailureRethrownAfterTheOthersFinish) {
  std::atomic<int> finished{0};
  EXPECT_EQ(run(join_with_failure(finished)), "second failed");
  EXPECT_EQ(finished.load(), 2);
}

// --- a cancellation that lands before a combinator's child has started -----

// The completion handler of a coroutine started by the test: it says whether
// the coroutine ended (and how) or was dropped without ever ending.
struct Ending {
  Event ended;
  bool completed = false;
  std::exception_ptr error;
};
struct EndingHandler {
  std::shared_ptr<Ending> ending;
  explicit EndingHandler(std::shared_ptr<Ending> e) : ending(std::move(e)) {}
  EndingHandler(EndingHandler&& o) noexcept : ending(std::move(o.ending)) {}
  EndingHandler& operator=(EndingHandler&&) = delete;
  void operator()(std::exception_ptr e) {
    auto mine = std::move(ending);
    mine->completed = true;
    mine->error = e;
    mine->ended.set();
  }
  ~EndingHandler() {
    if (ending) ending->ended.set();  // dropped
  }
};

enum class Combinator { with_timeout, join_all_values, join_all_void, join };

awaitable<void> wait_in(Combinator c, const Event& never) {
  switch (c) {
    case Combinator::with_timeout:
      (void)co_await with_timeout(never.wait(), 1h);
      break;
    case Combinator::join_all_values: {
      std::vector<awaitable<int>> works;
      works.push_back([](const Event& e) -> awaitable<int> { co_await e.wait(); co_return 1; }(never));
      (void)co_await join_all(std::move(works));
      break;
    }
    case Combinator::join_all_void: {
      std::vector<awaitable<void>> works;
      works.push_back(never.wait());
      co_await join_all(std::move(works));
      break;
    }
    case Combinator::join:
      (void)co_await join([](const Event& e) -> awaitable<int> { co_await e.wait(); co_return 1; }(never));
      break;
  }
}

// The cancellation is emitted while this coroutine waits for a resumption
// that is already queued; it reaches the coroutine only after the combinator
// has started its child and before that child's first step.
awaitable<void> cancelled_between_waits(boost::asio::cancellation_signal& signal, Combinator c,
                                        const Event& never) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::post(ex, [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
  co_await boost::asio::post(boost::asio::use_awaitable);  // one turn: queued after the emission
  co_await wait_in(c, never);
}

awaitable<std::shared_ptr<Ending>> cancel_between_waits(Combinator c) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::cancellation_signal signal;
  Event never;
  auto ending = std::make_shared<Ending>();
  boost::asio::co_spawn(ex, cancelled_between_waits(signal, c, never),
                        boost::asio::bind_cancellation_slot(signal.slot(), EndingHandler(ending)));
  co_await ending->ended.wait();
  co_return ending;
}

class RtCancelBeforeChildStarts : public ::testing::TestWithParam<Combinator> {};

TEST_P(RtCancelBeforeChildStarts, EndsTheWaitWithOperationAborted) {
  auto ending = run(cancel_between_waits(GetParam()));
  ASSERT_TRUE(ending->completed) << "the cancelled coroutine was dropped without ending";
  ASSERT_TRUE(ending->error);
  try {
    std::rethrow_exception(ending->error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

INSTANTIATE_TEST_SUITE_P(Combinators, RtCancelBeforeChildStarts,
                         ::testing::Values(Combinator::with_timeout, Combinator::join_all_values,
                                           Combinator::join_all_void, Combinator::join));

// The same through block_on's stop source, as a blocking entry interrupted
// between two waits sees it: the second wait still ends.
awaitable<void> stop_between_waits(const StopSource& stop, const Event& never) {
  stop.request_stop();
  co_await boost::asio::post(boost::asio::use_awaitable);
  co_await wait_in(Combinator::with_timeout, never);
}

TEST(RtBlockOn, StopBetweenWaitsEndsTheNextWait) {
  StopSource stop;
  Event never;
  auto r = block_on(stop_between_waits(stop, never), stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::cancelled) << r.error().message;
}

}  // namespace
}  // namespace qel::rt
