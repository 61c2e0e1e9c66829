#pragma once
// A blocking mutex around a value that is marked broken when a failure
// unwinds out of a call that may have left the value half-changed: every later
// attempt to lock it is then itself an internal failure.
//
// Only calls that change the value break it. A call that reads (`read`), or
// one whose changes stand all-or-nothing when it fails (`lock_consistent`),
// leaves the value as consistent as it found it, so its failure (an
// allocation failure while writing a file, say) reaches the caller and the
// value stays usable.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "py_error.hpp"

namespace qel::ffi {

template <class T>
class BreakableMutex {
  enum class OnUnwind { breaks, keeps };

 public:
  template <class V>
  class BasicGuard {
   public:
    BasicGuard(BasicGuard&&) = delete;
    BasicGuard& operator=(BasicGuard&&) = delete;
    ~BasicGuard() {
      if (on_unwind_ == OnUnwind::breaks && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_.broken_.store(true);
      }
    }
    V& operator*() const noexcept { return owner_.value_; }
    V* operator->() const noexcept { return &owner_.value_; }

   private:
    friend class BreakableMutex;
    BasicGuard(BreakableMutex& owner, OnUnwind on_unwind)
        : owner_(owner), lock_(owner.mu_), exceptions_at_lock_(std::uncaught_exceptions()), on_unwind_(on_unwind) {
      owner.check();  // throwing here unlocks without marking anything
    }
    BreakableMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
    OnUnwind on_unwind_;
  };
  using Guard = BasicGuard<T>;
  using ReadGuard = BasicGuard<const T>;

  template <class... A>
  explicit BreakableMutex(const char* what, A&&... args) : what_(what), value_(std::forward<A>(args)...) {}

  // Each throws InternalFailure when an earlier failure broke the mutex.
  // For calls that change the value: a failure while held breaks the mutex.
  Guard lock() { return Guard(*this, OnUnwind::breaks); }
  // For calls whose changes are all-or-nothing: a failure leaves it whole.
  Guard lock_consistent() { return Guard(*this, OnUnwind::keeps); }
  // Read-only access, still exclusive (a read may fill caches that are safe
  // on failure): a failure leaves the value whole.
  ReadGuard read() { return ReadGuard(*this, OnUnwind::keeps); }

  bool broken() const noexcept { return broken_.load(); }

 private:
  void check() const {
    if (broken_.load()) throw InternalFailure(std::string(what_) + " is broken by an earlier failure");
  }

  const char* what_;
  std::mutex mu_;
  std::atomic<bool> broken_{false};
  T value_;  // guarded by mu_
};

}  // namespace qel::ffi
