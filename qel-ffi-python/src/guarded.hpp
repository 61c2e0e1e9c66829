#pragma once
// A blocking mutex around a value.
//
// Every call that changes the value under the lock leaves it whole when it
// fails: its changes stand all or nothing, or it puts back what it changed.
// A failure (an allocation failure, say) reaches that call's caller, and the
// next call finds the value as the failed one found it: no failure makes the
// value unusable for good.
//
// A thread that asks again for the lock it holds (Python code run while it
// holds it, say a signal handler, calling back into the runtime) is refused
// with an internal failure instead of waiting for itself for ever.
//
// Fork: a child made by fork() has only the forking thread. A lock that
// another thread held or waited for at that moment stays locked in the child,
// and the value it guards may be half-changed: every later attempt to take it
// in the child is refused with an internal failure (`ForkedText`), never left
// to wait for ever. A lock that no other thread was inside at the fork works
// in the child as it did.
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "py_error.hpp"

namespace qel::ffi {

inline constexpr const char* kLockHeldByThisThread =
    "this thread already holds the lock this call needs: a call made while that lock is held cannot wait for it";

inline constexpr char kForkedInsideLockedCall[] =
    "this process was forked while another thread was inside a call that held this lock; "
    "what it guards cannot be used in the forked process";

namespace detail {

// The fork handler that judges every Guarded in a child (guarded.cpp).
void after_fork_in_child() noexcept;

// What a Guarded needs to be judged in a forked child: how many threads are
// inside it (waiting for its mutex or holding it). Every one of them is
// listed, process-wide, for the fork handler (guarded.cpp), which runs in the
// child while the forking thread is its only thread, so that the counts it
// reads are those of the moment of the fork.
class ForkCheckedLock {
 public:
  ForkCheckedLock(const ForkCheckedLock&) = delete;
  ForkCheckedLock& operator=(const ForkCheckedLock&) = delete;

 protected:
  ForkCheckedLock();
  ~ForkCheckedLock();

  // Counts the calling thread inside from construction to destruction.
  class Inside {
   public:
    explicit Inside(ForkCheckedLock& lock) : lock_(&lock) { lock.inside_.fetch_add(1, std::memory_order_seq_cst); }
    ~Inside() { lock_->inside_.fetch_sub(1, std::memory_order_seq_cst); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    ForkCheckedLock* lock_;
  };

  // Set in a forked child when another thread was inside at the fork.
  bool forked_inside() const noexcept { return forked_inside_.load(std::memory_order_relaxed); }

 private:
  friend void after_fork_in_child() noexcept;
  std::atomic<int> inside_{0};
  std::atomic<bool> forked_inside_{false};
  ForkCheckedLock* prev_ = nullptr;  // the process-wide list (guarded by its own mutex)
  ForkCheckedLock* next_ = nullptr;
};

}  // namespace detail

template <class T, const char* ForkedText = kForkedInsideLockedCall>
class Guarded : private detail::ForkCheckedLock {
 public:
  template <class V>
  class BasicGuard {
   public:
    BasicGuard(BasicGuard&&) = delete;
    BasicGuard& operator=(BasicGuard&&) = delete;
    ~BasicGuard() { owner_->owner_.store(std::thread::id(), std::memory_order_relaxed); }
    V& operator*() const noexcept { return *value_; }
    V* operator->() const noexcept { return value_; }

   private:
    friend class Guarded;
    explicit BasicGuard(Guarded& owner)
        : owner_(&owner), inside_(owner), lock_(owner.take()), value_(&owner.value_) {
      owner.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    Guarded* owner_;
    // Declared before the lock: the count goes down only once the mutex is
    // given back, so a thread counted as outside never holds it.
    Inside inside_;
    std::unique_lock<std::mutex> lock_;
    V* value_;
  };
  using Guard = BasicGuard<T>;
  using ReadGuard = BasicGuard<const T>;

  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  Guard lock() { return Guard(*this); }
  // Read-only access, still exclusive (a read may fill caches that stay
  // consistent when it fails).
  ReadGuard read() { return ReadGuard(*this); }

 private:
  std::unique_lock<std::mutex> take() {
    // Only this thread can have stored its own id, so the relaxed read is exact.
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      throw InternalFailure(kLockHeldByThisThread);
    }
    if (forked_inside()) throw InternalFailure(ForkedText);
    return std::unique_lock<std::mutex>(mu_);
  }

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};  // the thread holding mu_, if any
  T value_;  // guarded by mu_
};

}  // namespace qel::ffi
