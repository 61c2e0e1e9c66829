// State store get/set and event-log append throughput, from 1 and 8 threads,
// in operations per second. Event appends are measured bare (one thread, no
// lock) and the way the engine makes them: each under the log's asynchronous
// mutex, from threads driving their own block_on.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/rt.hpp"
#include "qel/engine/locked.hpp"
#include "qel/engine/state_store.hpp"
#include "qel/eventlog/event_log.hpp"

namespace json = qel::json;
namespace rt = qel::rt;
using qel::engine::MutexLocked;
using qel::engine::StateStore;
using qel::eventlog::EventKind;
using qel::eventlog::EventLog;

namespace {

// Workers reduce their index modulo this count, so make_keys must return exactly this many entries
// for keys[...] to stay in range.
constexpr int kKeys = 256;

std::vector<std::string> make_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("agent.step." + std::to_string(i));
  return keys;
}

// Runs body(thread_index, ops) on `threads` threads and returns total ops per second.
template <class Body>
double ops_per_second(int threads, long ops_per_thread, Body body) {
  // A start gate: each worker counts itself in, then spins until go is set, so the cost of
  // creating threads stays out of the timing.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      body(t, ops_per_thread);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  // The clock stops once the last thread is joined, so the slowest worker sets the elapsed time.
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(threads) * static_cast<double>(ops_per_thread) / secs;
}

void report(const char* what, int threads, double ops) {
  std::printf("%-44s %2d thread%s %12.0f ops/s\n", what, threads, threads == 1 ? " " : "s", ops);
}

}  // namespace

int main() {
  const std::vector<std::string> keys = make_keys();
  const json::Value value = json::Object{{"status", "ok"}, {"count", 42}, {"tags", json::Array{"a", "b"}}};
  const long kStateOps = 400'000;
  const long kEventOps = 200'000;

  for (int threads : {1, 8}) {
    // A new store per thread count keeps the 8-thread figures free of the 1-thread journal. The
    // three measurements below share it, so the gets and the mix run after the sets have grown it.
    StateStore store;
    // Every key is set before timing starts, which is why a get that finds nothing aborts below.
    for (const auto& k : keys) store.set(k, value, "bench");
    double set_ops = ops_per_second(threads, kStateOps / threads, [&](int t, long n) {
      // 7 and 256 share no factor, so a thread visits all 256 keys before repeating one. Thread 0
      // takes 0, 7, 14 and thread 1 takes 1, 8, 15.
      for (long i = 0; i < n; ++i) store.set(keys[(i * 7 + t) % kKeys], value, "bench");
    });
    report("state set (journal grows)", threads, set_ops);
    double get_ops = ops_per_second(threads, kStateOps / threads, [&](int t, long n) {
      for (long i = 0; i < n; ++i) {
        auto v = store.get(keys[(i * 7 + t) % kKeys]);
        if (!v) std::abort();
      }
    });
    report("state get", threads, get_ops);
    double mixed_ops = ops_per_second(threads, kStateOps / threads, [&](int t, long n) {
      for (long i = 0; i < n; ++i) {
        // Sets happen when i is a multiple of 4, where i * 13 is one too, so thread t writes only
        // keys whose index equals t modulo 4. One thread thus writes 64 of the 256 keys; eight
        // threads cover them all.
        const std::string& k = keys[(i * 13 + t) % kKeys];
        if (i % 4 == 0) {
          store.set(k, value, "bench");
        } else {
          (void)store.get(k);
        }
      }
    });
    report("state 75% get / 25% set", threads, mixed_ops);
  }

  {
    EventLog log;
    // One thread only, because these appends take no lock.
    double ops = ops_per_second(1, kEventOps, [&](int, long n) {
      for (long i = 0; i < n; ++i) {
        log.append(EventKind::action_succeeded, "a1", "p1", json::Object{{"duration_ms", 1.5}});
      }
    });
    report("event append, bare (no lock)", 1, ops);
  }
  for (int threads : {1, 8}) {
    MutexLocked<EventLog> log;
    double ops = ops_per_second(threads, kEventOps / threads, [&](int, long n) {
      auto r = rt::block_on([](MutexLocked<EventLog>& log, long n) -> rt::awaitable<void> {
        for (long i = 0; i < n; ++i) {
          // held goes out of scope at the end of each pass, so the mutex is taken and released
          // once per append.
          auto held = co_await log.lock();
          held->append(EventKind::action_succeeded, "a1", "p1", json::Object{{"duration_ms", 1.5}});
        }
      }(log, n));
      if (!r) std::abort();
    });
    report("event append under the log's async mutex", threads, ops);
  }
  return 0;
}
