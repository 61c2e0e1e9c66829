#pragma once
// The elastic pool for blocking calls (Python callbacks, file I/O, transfers):
// a thread is started whenever a call finds no idle thread, up to a maximum;
// beyond it calls queue. A thread idle for the keep-alive period leaves.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>

#include "qel/base/rt_error.hpp"

namespace qel::rt::detail {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
  };

  explicit BlockingPool(Options options);
  // Waits until queued calls have run and every thread has left. The shared
  // runtime's pool is never destroyed; this serves pools built by tests.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs job on a pool thread. Fails only when no thread exists and none can
  // be started. The job must not throw; it is destroyed on the pool thread.
  std::expected<void, Error> submit(std::move_only_function<void()> job);

  std::size_t threads() const;
  std::size_t idle() const;

 private:
  void thread_main(std::move_only_function<void()> first);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // an idle thread was handed a job, or shutdown
  std::condition_variable exit_cv_;   // a thread left (for the destructor)
  // All guarded by mu_.
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;       // idle threads not yet claimed by a submit
  std::size_t wakeups_ = 0;    // claims handed to idle threads, not yet taken
  bool shutdown_ = false;
};

}  // namespace qel::rt::detail
