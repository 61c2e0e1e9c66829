#pragma once
// A blocking mutex around a value that is marked broken when an internal
// failure unwinds while it is held: the value may be half-changed, so every
// later attempt to lock it is itself an internal failure.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "py_error.hpp"

namespace qel::ffi {

template <class T>
class BreakableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_.broken_.store(true);
    }
    T& operator*() const noexcept { return owner_.value_; }
    T* operator->() const noexcept { return &owner_.value_; }

   private:
    friend class BreakableMutex;
    explicit Guard(BreakableMutex& owner)
        : owner_(owner), lock_(owner.mu_), exceptions_at_lock_(std::uncaught_exceptions()) {
      owner.check();  // throwing here unlocks without marking anything
    }
    BreakableMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  template <class... A>
  explicit BreakableMutex(const char* what, A&&... args) : what_(what), value_(std::forward<A>(args)...) {}

  // Throws InternalFailure when an earlier failure broke the mutex.
  Guard lock() { return Guard(*this); }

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
