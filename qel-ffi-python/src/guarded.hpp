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
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "py_error.hpp"

namespace qel::ffi {

inline constexpr const char* kLockHeldByThisThread =
    "this thread already holds the lock this call needs: a call made while that lock is held cannot wait for it";

template <class T>
class Guarded {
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
    explicit BasicGuard(Guarded& owner) : owner_(&owner), lock_(owner.take()), value_(&owner.value_) {
      owner.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    Guarded* owner_;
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
    return std::unique_lock<std::mutex>(mu_);
  }

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};  // the thread holding mu_, if any
  T value_;  // guarded by mu_
};

}  // namespace qel::ffi
