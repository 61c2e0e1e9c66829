#pragma once
// A blocking mutex around a value.
//
// Every call that changes the value under the lock leaves it whole when it
// fails: its changes stand all or nothing, or it puts back what it changed
// (the memory engine's save and restore). A failure (an allocation failure,
// say) reaches that call's caller, and the next call finds the value as the
// failed one found it: no failure makes the value unusable for good.
#include <mutex>
#include <utility>

namespace qel::ffi {

template <class T>
class Guarded {
 public:
  template <class V>
  class BasicGuard {
   public:
    BasicGuard(BasicGuard&&) = delete;
    BasicGuard& operator=(BasicGuard&&) = delete;
    V& operator*() const noexcept { return *value_; }
    V* operator->() const noexcept { return value_; }

   private:
    friend class Guarded;
    explicit BasicGuard(Guarded& owner) : lock_(owner.mu_), value_(&owner.value_) {}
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
  std::mutex mu_;
  T value_;  // guarded by mu_
};

}  // namespace qel::ffi
