/*
 * Builds an event, a mutex, a reader-writer lock and a semaphore on one permit-counting wait
 * queue, differing in how many permits they start with and take. A lock or acquire call waits on
 * the shared core, then wraps what it took in a Permits object inside the returned guard.
 * Destroying the guard hands the permits back, which lets the core grant the waiter at its head.
 * Guards share ownership of the core, so they can still release after the primitive is gone, while
 * destroying the primitive aborts the waits still parked.
 */
#include <stdexcept>

#include <fmt/format.h>

#include "qel/base/rt_sync.hpp"
#include "rt/wait_core.hpp"

namespace qel::rt {

namespace detail {

Permits::Permits(std::shared_ptr<WaitCore> core, std::size_t count) noexcept
    : core_(std::move(core)), count_(count) {}

Permits::Permits(Permits&& other) noexcept
    : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}

Permits& Permits::operator=(Permits&& other) noexcept {
  if (this != &other) {
    // Permits already held go back first; overwriting the count would lose them to the core for
    // good.
    release();
    core_ = std::move(other.core_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permits::~Permits() { release(); }

void Permits::release() noexcept {
  // Moving the pointer out leaves core_ null, so a second call, or the destructor after a move,
  // returns nothing twice.
  if (auto core = std::move(core_)) core->release(std::exchange(count_, 0));
}

}  // namespace detail

namespace {
// Readers take one permit each; a writer takes them all.
constexpr std::size_t kRwPermits = std::size_t{1} << 30;
}  // namespace

// With zero permits, each wait parks until set() opens the core; from then on waits pass without
// taking any.
Event::Event() : core_(std::make_shared<detail::WaitCore>(0)) {}
Event::~Event() { core_->abort_all(); }
void Event::set() noexcept { core_->open(); }
bool Event::is_set() const noexcept { return core_->is_open(); }
awaitable<void> Event::wait() const { return core_->acquire(1); }

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::WaitCore>(1)) {}
AsyncMutex::~AsyncMutex() { core_->abort_all(); }

awaitable<MutexGuard> AsyncMutex::lock() {
  // A cancelled or aborted wait throws here, so no guard is made for a permit that was not taken.
  co_await core_->acquire(1);
  co_return MutexGuard(detail::Permits(core_, 1));
}

std::size_t AsyncMutex::waiting() const noexcept { return core_->waiting(); }

std::optional<MutexGuard> AsyncMutex::try_lock() {
  if (!core_->try_acquire(1)) return std::nullopt;
  return MutexGuard(detail::Permits(core_, 1));
}

AsyncRwLock::AsyncRwLock() : core_(std::make_shared<detail::WaitCore>(kRwPermits)) {}
AsyncRwLock::~AsyncRwLock() { core_->abort_all(); }
std::size_t AsyncRwLock::waiting() const noexcept { return core_->waiting(); }

awaitable<ReadGuard> AsyncRwLock::read() {
  co_await core_->acquire(1);
  co_return ReadGuard(detail::Permits(core_, 1));
}

awaitable<WriteGuard> AsyncRwLock::write() {
  // The writer keeps its place at the head while readers leave: with 3 readers active it collects
  // kRwPermits - 3 at once and waits for the last 3.
  co_await core_->acquire(kRwPermits);
  co_return WriteGuard(detail::Permits(core_, kRwPermits));
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
  if (!core_->try_acquire(1)) return std::nullopt;
  return ReadGuard(detail::Permits(core_, 1));
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  if (!core_->try_acquire(kRwPermits)) return std::nullopt;
  return WriteGuard(detail::Permits(core_, kRwPermits));
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : core_(std::make_shared<detail::WaitCore>(permits)), capacity_(permits) {}
AsyncSemaphore::~AsyncSemaphore() { core_->abort_all(); }

awaitable<SemaphorePermit> AsyncSemaphore::acquire(std::size_t n) {
  // A request above capacity could never be met and would block everyone queued behind it. The
  // check runs when the coroutine is awaited, not when acquire() is called.
  if (n > capacity_) {
    throw std::invalid_argument(
        fmt::format("cannot acquire {} permits from a semaphore of {}", n, capacity_));
  }
  co_await core_->acquire(n);
  co_return SemaphorePermit(detail::Permits(core_, n));
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::size_t n) {
  // Also empty while others are queued, even if n permits are free, so it cannot overtake them.
  if (n > capacity_ || !core_->try_acquire(n)) return std::nullopt;
  return SemaphorePermit(detail::Permits(core_, n));
}

std::size_t AsyncSemaphore::available() const noexcept { return core_->available(); }
std::size_t AsyncSemaphore::waiting() const noexcept { return core_->waiting(); }

}  // namespace qel::rt
