#pragma once
// A value together with the asynchronous lock that guards it, so that the only
// way to reach the value is through a held lock. Waiting suspends the task,
// never the thread; a held reference may cross co_await.
//
//   auto tools = co_await runtime.tools->read();   // ReadRef: shared, const
//   auto log = co_await runtime.log->lock();       // Ref: exclusive
//   log->append(...);
#include <optional>
#include <utility>

#include "qel/base/rt_sync.hpp"

namespace qel::engine {

// A value behind an asynchronous read-write lock: many readers or one writer.
template <class T>
class RwLocked {
 public:
  class ReadRef {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    void unlock() noexcept { guard_.unlock(); }

   private:
    friend class RwLocked;
    ReadRef(rt::ReadGuard guard, const T* value) noexcept : guard_(std::move(guard)), value_(value) {}
    rt::ReadGuard guard_;
    const T* value_;
  };

  class WriteRef {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() noexcept { guard_.unlock(); }

   private:
    friend class RwLocked;
    WriteRef(rt::WriteGuard guard, T* value) noexcept : guard_(std::move(guard)), value_(value) {}
    rt::WriteGuard guard_;
    T* value_;
  };

  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // (A free lock is taken without the nested waits of the lock's own
  // awaitable: one coroutine frame instead of three.)
  rt::awaitable<ReadRef> read() const {
    if (auto guard = lock_.try_read()) co_return ReadRef(std::move(*guard), &value_);
    rt::ReadGuard guard = co_await lock_.read();
    co_return ReadRef(std::move(guard), &value_);
  }
  rt::awaitable<WriteRef> write() {
    if (auto guard = lock_.try_write()) co_return WriteRef(std::move(*guard), &value_);
    rt::WriteGuard guard = co_await lock_.write();
    co_return WriteRef(std::move(guard), &value_);
  }
  std::optional<ReadRef> try_read() const {
    auto guard = lock_.try_read();
    if (!guard) return std::nullopt;
    return ReadRef(std::move(*guard), &value_);
  }
  std::optional<WriteRef> try_write() {
    auto guard = lock_.try_write();
    if (!guard) return std::nullopt;
    return WriteRef(std::move(*guard), &value_);
  }

  // Direct access without the lock, for builder steps that run while their
  // caller holds the only reference to the owner (nothing else can lock).
  T& unlocked() noexcept { return value_; }

 private:
  mutable rt::AsyncRwLock lock_;
  T value_;  // guarded by lock_
};

// A value behind an asynchronous mutex: one holder at a time.
template <class T>
class MutexLocked {
 public:
  class Ref {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() noexcept { guard_.unlock(); }

   private:
    friend class MutexLocked;
    Ref(rt::MutexGuard guard, T* value) noexcept : guard_(std::move(guard)), value_(value) {}
    rt::MutexGuard guard_;
    T* value_;
  };

  template <class... Args>
  explicit MutexLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  MutexLocked(const MutexLocked&) = delete;
  MutexLocked& operator=(const MutexLocked&) = delete;

  // (A free mutex is taken as RwLocked::read takes a free lock.)
  rt::awaitable<Ref> lock() {
    if (auto guard = mu_.try_lock()) co_return Ref(std::move(*guard), &value_);
    rt::MutexGuard guard = co_await mu_.lock();
    co_return Ref(std::move(guard), &value_);
  }
  std::optional<Ref> try_lock() {
    auto guard = mu_.try_lock();
    if (!guard) return std::nullopt;
    return Ref(std::move(*guard), &value_);
  }

  // See RwLocked::unlocked.
  T& unlocked() noexcept { return value_; }

 private:
  rt::AsyncMutex mu_;
  T value_;  // guarded by mu_
};

}  // namespace qel::engine
