#pragma once
// Asynchronous synchronisation for coroutines of the shared runtime: a one-shot
// event, a mutex, a read-write lock, a counting semaphore and a once-cell.
//
// Every wait here is FIFO-fair and reacts to Asio cancellation (for example a
// `with_timeout` that expires, or an aborted task): a cancelled waiter leaves
// the queue at once, gives back whatever it had partly acquired and resumes
// with a boost::system::system_error (operation_aborted). An abandoned waiter
// therefore never blocks the next one and never leaks a lock.
//
// Waiting coroutines resume on their own executor. The primitives may be used
// from any thread; their guards release on destruction, on any thread.
// Destroying a primitive while coroutines still wait on it wakes them with
// operation_aborted; guards that outlive their primitive stay safe to release.
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace qel::rt {

// The coroutine type of the runtime (Asio's, on its default executor).
template <class T = void>
using awaitable = boost::asio::awaitable<T>;

namespace detail {
class WaitCore;

// Permits held from a WaitCore; given back on destruction.
class Permits {
 public:
  Permits() noexcept = default;
  Permits(std::shared_ptr<WaitCore> core, std::size_t count) noexcept;
  Permits(Permits&& other) noexcept;
  Permits& operator=(Permits&& other) noexcept;
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;
  ~Permits();

  void release() noexcept;
  std::size_t count() const noexcept { return core_ ? count_ : 0; }

 private:
  std::shared_ptr<WaitCore> core_;
  std::size_t count_ = 0;
};
}  // namespace detail

// A one-shot notification: once set, every present and future wait passes.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() noexcept;
  bool is_set() const noexcept;
  awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::WaitCore> core_;
};

class MutexGuard {
 public:
  MutexGuard() noexcept = default;
  void unlock() noexcept { p_.release(); }
  bool owns_lock() const noexcept { return p_.count() != 0; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend class AsyncMutex;
  explicit MutexGuard(detail::Permits p) noexcept : p_(std::move(p)) {}
  detail::Permits p_;
};

// A mutex that is awaited rather than blocked on; it may be held across
// co_await. Not recursive: locking it again from its holder waits forever.
class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  awaitable<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();
  // How many coroutines are parked waiting now: a snapshot that a caller can
  // use to know a waiter has queued (for example before it releases).
  std::size_t waiting() const noexcept;

 private:
  std::shared_ptr<detail::WaitCore> core_;
};

class ReadGuard {
 public:
  ReadGuard() noexcept = default;
  void unlock() noexcept { p_.release(); }
  bool owns_lock() const noexcept { return p_.count() != 0; }

 private:
  friend class AsyncRwLock;
  explicit ReadGuard(detail::Permits p) noexcept : p_(std::move(p)) {}
  detail::Permits p_;
};

class WriteGuard {
 public:
  WriteGuard() noexcept = default;
  void unlock() noexcept { p_.release(); }
  bool owns_lock() const noexcept { return p_.count() != 0; }

 private:
  friend class AsyncRwLock;
  explicit WriteGuard(detail::Permits p) noexcept : p_(std::move(p)) {}
  detail::Permits p_;
};

// Many readers or one writer. Fair: a waiting writer holds back readers that
// come after it, so writers are not starved.
class AsyncRwLock {
 public:
  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  awaitable<ReadGuard> read();
  awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // How many coroutines are parked waiting now: a snapshot that a caller can
  // use to know a waiter has queued (for example before it releases).
  std::size_t waiting() const noexcept;

 private:
  std::shared_ptr<detail::WaitCore> core_;
};

class SemaphorePermit {
 public:
  SemaphorePermit() noexcept = default;
  std::size_t count() const noexcept { return p_.count(); }
  void release() noexcept { p_.release(); }

 private:
  friend class AsyncSemaphore;
  explicit SemaphorePermit(detail::Permits p) noexcept : p_(std::move(p)) {}
  detail::Permits p_;
};

// A counting semaphore with a fixed number of permits.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for n permits (FIFO). Asking for more than the semaphore has in all
  // is a programming error: the wait throws std::invalid_argument.
  awaitable<SemaphorePermit> acquire(std::size_t n = 1);
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  std::size_t available() const noexcept;
  std::size_t capacity() const noexcept { return capacity_; }
  // How many coroutines are parked waiting now: a snapshot that a caller can
  // use to know a waiter has queued (for example before it releases).
  std::size_t waiting() const noexcept;

 private:
  std::shared_ptr<detail::WaitCore> core_;
  std::size_t capacity_;
};

// A value initialised at most once, asynchronously. Concurrent initialisers
// wait for the one that runs; an initialisation that fails (an error value, an
// exception or a cancellation) leaves the cell empty, so the next caller tries
// again. The stored value lives as long as the cell and never moves.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or nullptr while the cell is empty.
  T* get() noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  const T* get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }
  // How many callers wait for the initialisation that runs now.
  std::size_t waiting() const noexcept { return mu_.waiting(); }

  // init() returns awaitable<std::expected<T, E>>: its error goes to this
  // caller only and the cell stays empty.
  template <class Init, class R = typename std::invoke_result_t<Init&>::value_type>
  awaitable<std::expected<T*, typename R::error_type>> get_or_try_init(Init init) {
    if (T* v = get()) co_return v;
    MutexGuard guard = co_await mu_.lock();
    if (T* v = get()) co_return v;
    R made = co_await init();
    if (!made) co_return std::unexpected(std::move(made).error());
    value_.emplace(std::move(*made));
    ready_.store(true, std::memory_order_release);
    co_return &*value_;
  }

  // init() returns awaitable<T>; its exception propagates and leaves the cell empty.
  template <class Init>
  awaitable<T*> get_or_init(Init init) {
    if (T* v = get()) co_return v;
    MutexGuard guard = co_await mu_.lock();
    if (T* v = get()) co_return v;
    T made = co_await init();
    value_.emplace(std::move(made));
    ready_.store(true, std::memory_order_release);
    co_return &*value_;
  }

  // Stores v when the cell is empty and no initialisation runs; false otherwise.
  bool try_set(T v) {
    auto guard = mu_.try_lock();
    if (!guard || get()) return false;
    value_.emplace(std::move(v));
    ready_.store(true, std::memory_order_release);
    return true;
  }

 private:
  AsyncMutex mu_;                 // held by the one initialiser
  std::atomic<bool> ready_{false};
  std::optional<T> value_;        // written once, under mu_, before ready_
};

}  // namespace qel::rt
