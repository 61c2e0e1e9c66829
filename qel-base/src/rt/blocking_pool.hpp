#pragma once
// The elastic pool for blocking calls (Python callbacks, file I/O, transfers):
// a thread is started whenever a call finds no idle thread, up to a maximum;
// beyond it calls queue. A thread idle for the keep-alive period leaves; in a
// child forked by a call, the call's thread leaves as the call returns.
//
// A call may be abandoned (its waiter gave up: a time limit, a cancelled run).
// Abandoned before it starts, it never starts and its function is destroyed at
// once. Abandoned while it runs, it runs on to its end, but its thread stops
// counting against the maximum, so calls that nobody waits for any more never
// starve later ones; such threads are bounded in turn (max_abandoned), beyond
// which new calls queue until one of them ends.
//
// A running call may also set its own thread aside for a while (set_aside):
// a call that drives work of its own on the runtime only waits meanwhile, and
// the work it waits for must not queue behind it. A thread set aside counts
// like one running an abandoned call, within the same bound.
//
// Calls that may wait on one another (agent functions meeting at a barrier)
// must not queue: with every thread taken by calls waiting for a queued one,
// nothing would move again. submit_now fails at once instead.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "qel/base/rt_error.hpp"

namespace qel::rt::detail {

class BlockingPool;

// One submitted call; fn and state belong to its pool (guarded by its mutex).
struct BlockingTicket {
  enum class State { queued, running, abandoned, abandoned_running, finished };
  BlockingPool* pool = nullptr;
  std::move_only_function<void()> fn;
  State state = State::queued;
  bool set_aside = false;  // while running: its thread does not count (see set_aside)
};

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::size_t max_abandoned = 512;
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
  };

  using Job = BlockingTicket;
  using Ticket = std::shared_ptr<BlockingTicket>;

  explicit BlockingPool(Options options);
  // Waits until queued calls have run and every thread has left. The shared
  // runtime's pool is never destroyed; this serves pools built by tests.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs job on a pool thread. Fails only when no thread exists and none can
  // be started. The job must not throw; it is destroyed on the pool thread
  // (or, abandoned before it starts, by abandon()).
  std::expected<Ticket, Error> submit(std::move_only_function<void()> job);

  // Runs job on an idle thread or a new one, never queued: pool_exhausted
  // (naming max_threads) when every thread the pool may have is busy,
  // blocking_failed when a thread could not be started.
  std::expected<Ticket, Error> submit_now(std::move_only_function<void()> job);

  // Called inside a call of some pool, on its thread: while `aside`, the
  // thread does not count against its pool's maximum (see above). Does
  // nothing on any other thread.
  static void set_aside(bool aside);

  // The waiter of `ticket` gives up (see above). Any thread; idempotent.
  void abandon(const Ticket& ticket);

  std::size_t threads() const;
  std::size_t idle() const;
  std::size_t abandoned() const;

 private:
  void thread_main();
  // Starts one thread; mu_ is held. False when it could not be started.
  bool start_thread_locked(std::string* why);
  bool may_start_locked() const;
  std::expected<Ticket, Error> submit_impl(std::move_only_function<void()> job, bool now);
  // Applies change(job) and counts the job's thread again, or no longer;
  // mu_ is held.
  template <class Change>
  void recount_locked(Job& job, Change change);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // an idle thread was handed a job, or shutdown
  std::condition_variable exit_cv_;   // a thread left (for the destructor)
  // All guarded by mu_.
  std::deque<Ticket> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;       // idle threads not yet claimed by a submit
  std::size_t wakeups_ = 0;    // claims handed to idle threads, not yet taken
  std::size_t abandoned_ = 0;  // threads that do not count: running an abandoned call, or set aside
  bool shutdown_ = false;
};

}  // namespace qel::rt::detail
