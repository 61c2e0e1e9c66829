#pragma once
// The queue of parked coroutines behind every primitive of rt_sync.hpp: a
// FIFO-fair counting semaphore whose waits are cancellable.
//
// The head waiter collects released permits until it has all it asked for;
// later waiters never overtake it (so a writer asking for every permit is not
// starved by readers). A cancelled waiter gives back what it had collected and
// the queue moves on. In the open state (events) every wait passes at once.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/base/rt_sync.hpp"

namespace qel::rt::detail {

class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  explicit WaitCore(std::size_t permits) : permits_(permits) {}

  bool try_acquire(std::size_t n);
  // Resumes when n permits are taken; throws system_error(operation_aborted)
  // when cancelled or when the core is aborted.
  awaitable<void> acquire(std::size_t n);
  void release(std::size_t n);
  void open();
  bool is_open() const;
  std::size_t available() const;
  // How many coroutines are parked in acquire() now.
  std::size_t waiting() const;
  // Wakes every parked waiter with operation_aborted (the owner is going away).
  void abort_all();

  struct Waiter;

 private:
  struct CancelHandler;
  template <class Handler>
  void start_wait(Handler handler, std::size_t n);
  void cancel(const std::shared_ptr<Waiter>& w);
  void grant_locked(std::vector<std::shared_ptr<Waiter>>& woken);

  mutable std::mutex mu_;
  std::size_t permits_;                          // guarded by mu_
  bool open_ = false;                            // guarded by mu_
  std::list<std::shared_ptr<Waiter>> waiters_;   // guarded by mu_, head first
};

}  // namespace qel::rt::detail
