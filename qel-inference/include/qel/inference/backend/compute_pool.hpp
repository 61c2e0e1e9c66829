#pragma once
// ComputePool: the threads that run the kernels of local networks, apart from
// the shared asynchronous runtime's workers and blocking pool, so a long
// forward pass never holds a thread that timers and I/O need.
//
// A pool of n threads is the calling thread plus n − 1 workers. run(fn) calls
// fn(ith, nth) once on every thread (the caller is ith 0) and returns when all
// calls have returned: the ggml style, where each kernel works out its own rows
// from its index. parallel_for hands out chunks to whichever threads come, and
// returns as soon as the work is done: a worker that the operating system has
// not scheduled by then (a loaded machine) is not waited for and skips the job.
// Between jobs a worker spins briefly (decode issues hundreds of short jobs
// per token) and then sleeps on a futex until the next job.
//
// Thread safety: run and parallel_for may be called from any thread; calls from
// several threads are serialised by an internal mutex (one job at a time). A
// job must not call back into the same pool. fn must not throw. In a child
// forked from the process that made the pool (which has no workers) every
// share runs on the calling thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel::inference::backend {

class ComputePool {
 public:
  // threads: total threads including the caller; 0 means one per processor.
  explicit ComputePool(unsigned threads = 0);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  unsigned size() const { return nth_; }

  // Calls fn(ith, nth) on every thread of the pool and waits for all of them.
  template <class F>
  void run(F&& fn) {
    using Fn = std::remove_reference_t<F>;
    run_erased([](void* ctx, unsigned ith, unsigned nth) { (*static_cast<Fn*>(ctx))(ith, nth); },
               const_cast<void*>(static_cast<const void*>(&fn)), true);
  }

  // Calls fn(begin, end) over disjoint chunks of [0, n) of at most grain
  // items, handed out to the threads as they become free (a busy core costs
  // its share only once). Returns when all of [0, n) is done.
  template <class F>
  void parallel_for(std::size_t n, std::size_t grain, F&& fn) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (nth_ == 1 || n <= grain) {
      for (std::size_t b = 0; b < n; b += grain) fn(b, b + grain < n ? b + grain : n);
      return;
    }
    std::atomic<std::size_t> next{0};
    auto body = [&](unsigned, unsigned) {
      for (;;) {
        const std::size_t b = next.fetch_add(grain, std::memory_order_relaxed);
        if (b >= n) break;
        fn(b, b + grain < n ? b + grain : n);
      }
    };
    using Body = decltype(body);
    run_erased([](void* ctx, unsigned ith, unsigned nth) { (*static_cast<Body*>(ctx))(ith, nth); }, &body, false);
  }

  // The process-wide pool of local networks, built on first use with the
  // number of threads in QEL_COMPUTE_THREADS, else one per processor.
  static ComputePool& shared();

 private:
  using Thunk = void (*)(void*, unsigned, unsigned);
  // every_thread: wait until all workers have run the job (run), rather than
  // only until the caller's share is done and no worker is inside (parallel_for).
  void run_erased(Thunk thunk, void* ctx, bool every_thread);
  void worker(unsigned ith);

  unsigned nth_;
  int owner_pid_;  // the process whose threads these are; a forked child runs jobs on its caller
  std::vector<std::thread> threads_;
  std::mutex run_mutex_;  // one job at a time; held by the caller of run for the job's length
  // Job slot, written by the caller under run_mutex_ while no worker is inside
  // a job (active_ is 0 and the job is closed), read by a worker only after it
  // has entered (active_ raised) and seen open_ equal to the generation it woke
  // for. The caller closes the job (open_ = 0) and then waits for active_ to
  // fall to 0, so no worker touches a job after run_erased returns.
  Thunk thunk_ = nullptr;
  void* ctx_ = nullptr;
  std::atomic<std::uint64_t> generation_{0};  // bumped to publish a job (and to stop)
  std::atomic<std::uint64_t> open_{0};        // the generation workers may still join, or 0
  std::atomic<unsigned> active_{0};           // workers inside the current job
  std::atomic<unsigned> pending_{0};          // workers yet to finish a job that every thread runs
  std::atomic<bool> stop_{false};
};

}  // namespace qel::inference::backend
