#pragma once
// The process-wide runtime: worker threads running one io_context (which also
// carries the timers and sockets of every coroutine) and the blocking pool.
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qel/base/rt_error.hpp"
#include "rt/blocking_pool.hpp"

namespace qel::rt::detail {

class Runtime {
 public:
  struct Options {
    std::size_t workers = 1;
    BlockingPool::Options blocking;
    // Starts one worker thread; replaced by tests to make a start fail.
    std::function<std::thread(std::function<void()>)> start_thread;
  };

  static Options default_options();
  // Starts every worker or none: when one fails to start, those already
  // running are stopped and joined, and the error says why.
  static std::expected<std::unique_ptr<Runtime>, Error> build(Options options);

  // Stops and joins the workers. The shared runtime is never destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() noexcept { return io_; }
  BlockingPool& blocking() noexcept { return blocking_; }
  std::size_t worker_count() const noexcept { return threads_.size(); }

 private:
  explicit Runtime(const Options& options);
  void worker_main();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
};

// A slot filled once by a builder that may fail: a failure leaves it empty and
// the next get() builds again. Threads that arrive during a build wait for it.
template <class T, class E>
class RetryingSlot {
 public:
  template <class Build>
  std::expected<T*, E> get(Build&& build) {
    if (T* v = value_.load(std::memory_order_acquire)) return v;
    std::lock_guard lock(mu_);
    if (T* v = value_.load(std::memory_order_relaxed)) return v;
    std::expected<std::unique_ptr<T>, E> made = build();
    if (!made) return std::unexpected(std::move(made).error());
    T* v = made->release();  // owned by the slot for the rest of the process
    value_.store(v, std::memory_order_release);
    return v;
  }
  T* peek() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<T*> value_{nullptr};
};

// The shared runtime, built on first use.
//
// In a child made by fork() only the forking thread lives on: the runtime
// built before the fork (its workers and pool threads gone, its locks perhaps
// held by them) is left behind, never touched again, and the child builds its
// own on first use. When another thread was inside block_on at the time of the
// fork, the state that call was changing may be half-changed or locked for
// good: the child is refused the runtime (Error::forked) rather than left to hang.
std::expected<Runtime*, Error> global_runtime();

// block_on counts the calls in progress, for the fork check above.
void enter_drive() noexcept;
void leave_drive() noexcept;

// How many forks this process descends from (0 in the process that was
// started): a drive that finds it changed since it began was forked from its
// own thread (a signal handler or a callback run by the drive forked) and is
// now in the child, where the work it drives cannot go on (it ran on the
// parent's workers). Such a drive ends at once (ErrorCode::forked), and,
// as when another thread was inside a call at the fork, the child is refused
// the runtime from then on (mark_forked_mid_call).
unsigned long fork_count() noexcept;
void mark_forked_mid_call() noexcept;

}  // namespace qel::rt::detail
