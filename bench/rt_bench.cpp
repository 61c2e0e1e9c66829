// Figures for the shared runtime: the cost of block_on, spawn and join, the
// async mutex with and without contention, and blocking-pool round trips.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "qel/base/rt.hpp"
#include "qel/base/rt_sync.hpp"

namespace rt = qel::rt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ns_since(Clock::time_point start, long n) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

rt::awaitable<int> trivial() { co_return 1; }

rt::awaitable<long> spawn_join(long n) {
  std::vector<rt::JoinHandle<int>> hs;
  hs.reserve(n);
  for (long i = 0; i < n; ++i) hs.push_back(rt::spawn(trivial()));
  long sum = 0;
  for (auto& h : hs) sum += (co_await h.join()).value_or(0);
  co_return sum;
}

rt::awaitable<void> lock_loop(rt::AsyncMutex& m, long n, bool yield_inside, long& counter) {
  for (long i = 0; i < n; ++i) {
    auto g = co_await m.lock();
    if (yield_inside) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    }
    ++counter;
  }
}

rt::awaitable<void> contended(rt::AsyncMutex& m, int tasks, long n, long& counter) {
  std::vector<rt::JoinHandle<void>> hs;
  for (int t = 0; t < tasks; ++t) hs.push_back(rt::spawn(lock_loop(m, n, true, counter)));
  for (auto& h : hs) (void)co_await h.join();
}

rt::awaitable<void> blocking_round_trips(long n) {
  for (long i = 0; i < n; ++i) (void)co_await rt::run_blocking([] { return 0; });
}

rt::awaitable<void> sleepers(int n) {
  std::vector<rt::awaitable<std::expected<int, rt::Error>>> calls;
  for (int i = 0; i < n; ++i) {
    calls.push_back(rt::run_blocking([] {
      std::this_thread::sleep_for(100ms);
      return 0;
    }));
  }
  (void)co_await rt::join_all(std::move(calls));
}

}  // namespace

int main() {
  std::printf("workers: %zu\n", rt::worker_count().value_or(0));

  constexpr long kBlockOns = 20000;
  auto t = Clock::now();
  for (long i = 0; i < kBlockOns; ++i) (void)rt::block_on(trivial());
  std::printf("block_on(trivial coroutine): %.0f ns/call\n", ns_since(t, kBlockOns));

  constexpr long kTasks = 100000;
  t = Clock::now();
  (void)rt::block_on(spawn_join(kTasks));
  std::printf("spawn + join: %.0f ns/task\n", ns_since(t, kTasks));

  rt::AsyncMutex m;
  long counter = 0;
  constexpr long kLocks = 1000000;
  t = Clock::now();
  (void)rt::block_on(lock_loop(m, kLocks, false, counter));
  std::printf("AsyncMutex lock+unlock, uncontended: %.0f ns/op\n", ns_since(t, kLocks));

  constexpr int kContenders = 8;
  constexpr long kEach = 20000;
  t = Clock::now();
  (void)rt::block_on(contended(m, kContenders, kEach, counter));
  std::printf("AsyncMutex, %d tasks holding it across a yield: %.0f ns/op\n", kContenders,
              ns_since(t, kContenders * kEach));

  constexpr long kTrips = 20000;
  t = Clock::now();
  (void)rt::block_on(blocking_round_trips(kTrips));
  std::printf("run_blocking round trip: %.0f ns/call\n", ns_since(t, kTrips));

  for (int n : {64, 512}) {
    t = Clock::now();
    (void)rt::block_on(sleepers(n));
    std::printf("%d blocking calls of 100 ms each: %.0f ms wall\n", n,
                std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return 0;
}
