#include "guarded.hpp"

#include <pthread.h>

namespace qel::ffi::detail {

namespace {

// Every ForkCheckedLock of the process. The mutex is held only to link or
// unlink one, and across fork() (so that the child finds the list whole).
struct Registry {
  std::mutex mu;
  ForkCheckedLock* head = nullptr;  // guarded by mu
};

void before_fork() noexcept;
void after_fork_in_parent() noexcept;

// Leaked: locks may be made and destroyed by threads that outlive static
// destruction.
Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry;
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return made;
  }();
  return *r;
}

void before_fork() noexcept { registry().mu.lock(); }
void after_fork_in_parent() noexcept { registry().mu.unlock(); }

}  // namespace

// The forking thread is the child's only thread, and it is inside none of
// these locks (a thread holding one runs no Python code, so never forks).
void after_fork_in_child() noexcept {
  Registry& r = registry();
  for (ForkCheckedLock* l = r.head; l != nullptr; l = l->next_) {
    if (l->inside_.load(std::memory_order_relaxed) != 0) {
      l->forked_inside_.store(true, std::memory_order_relaxed);
      l->inside_.store(0, std::memory_order_relaxed);
    }
  }
  r.mu.unlock();
}

ForkCheckedLock::ForkCheckedLock() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  next_ = r.head;
  if (r.head != nullptr) r.head->prev_ = this;
  r.head = this;
}

ForkCheckedLock::~ForkCheckedLock() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    r.head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

}  // namespace qel::ffi::detail
