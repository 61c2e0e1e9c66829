#include "qel/inference/backend/compute_pool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qel/base/env.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QEL_CPU_RELAX() _mm_pause()
#else
#define QEL_CPU_RELAX() ((void)0)
#endif

namespace qel::inference::backend {
namespace {

// Spin iterations before a waiting thread sleeps: a few tens of microseconds,
// longer than the gap between two kernels of one forward pass.
constexpr int kSpins = 1 << 14;

unsigned default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

ComputePool::ComputePool(unsigned threads)
    : nth_(threads == 0 ? default_threads() : threads), owner_pid_(::getpid()) {
  threads_.reserve(nth_ - 1);
  for (unsigned i = 1; i < nth_; ++i) threads_.emplace_back([this, i] { worker(i); });
}

// In a forked child run_mutex_ is not taken: a thread of the parent may have
// held it at the fork (it is held for a whole job), and would never let it go.
ComputePool::~ComputePool() {
  if (::getpid() != owner_pid_) {
    // In a forked child the thread objects name threads of the parent.
    for (auto& t : threads_) t.detach();
    return;
  }
  {
    std::lock_guard lock(run_mutex_);
    stop_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
  }
  for (auto& t : threads_) t.join();
}

void ComputePool::run_erased(Thunk thunk, void* ctx, bool every_thread) {
  if (::getpid() != owner_pid_) {
    // A forked child has no workers: the caller runs every share itself.
    for (unsigned i = 0; i < nth_; ++i) thunk(ctx, i, nth_);
    return;
  }
  std::lock_guard lock(run_mutex_);
  if (nth_ == 1) {
    thunk(ctx, 0, 1);
    return;
  }
  thunk_ = thunk;
  ctx_ = ctx;
  pending_.store(every_thread ? nth_ - 1 : 0, std::memory_order_relaxed);
  const std::uint64_t g = generation_.load(std::memory_order_relaxed) + 1;
  open_.store(g, std::memory_order_seq_cst);
  generation_.store(g, std::memory_order_seq_cst);
  generation_.notify_all();
  thunk(ctx, 0, nth_);
  auto wait_zero = [](std::atomic<unsigned>& a) {
    for (int i = 0;; ++i) {
      const unsigned v = a.load(std::memory_order_seq_cst);
      if (v == 0) return;
      if (i < kSpins) {
        QEL_CPU_RELAX();
      } else {
        a.wait(v, std::memory_order_seq_cst);
      }
    }
  };
  wait_zero(pending_);
  open_.store(0, std::memory_order_seq_cst);
  wait_zero(active_);
}

void ComputePool::worker(unsigned ith) {
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t g = generation_.load(std::memory_order_acquire);
    for (int i = 0; g == seen && i < kSpins; ++i) {
      QEL_CPU_RELAX();
      g = generation_.load(std::memory_order_acquire);
    }
    while (g == seen) {
      generation_.wait(seen, std::memory_order_acquire);
      g = generation_.load(std::memory_order_acquire);
    }
    seen = g;
    if (stop_.load(std::memory_order_acquire)) return;
    // Enter, then check that the job is still open: the caller closes it
    // before waiting for active_ to reach 0, so either it waits for us or we
    // see it closed (both sides use sequentially consistent operations).
    active_.fetch_add(1, std::memory_order_seq_cst);
    if (open_.load(std::memory_order_seq_cst) == g) {
      thunk_(ctx_, ith, nth_);
      if (pending_.load(std::memory_order_relaxed) != 0 && pending_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        pending_.notify_one();
      }
    }
    if (active_.fetch_sub(1, std::memory_order_seq_cst) == 1) active_.notify_one();
  }
}

ComputePool& ComputePool::shared() {
  static ComputePool pool([] {
    // A positive number (at most 1024); otherwise one per processor.
    if (auto v = env::number("QEL_COMPUTE_THREADS", {1, 1024})) return static_cast<unsigned>(*v);
    return 0u;
  }());
  return pool;
}

}  // namespace qel::inference::backend
