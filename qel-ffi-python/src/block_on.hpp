#pragma once
// Running a future on the shared runtime from a Python entry.
//
// block_on_without_gil releases the interpreter lock, drives `work` to its end
// on the calling thread (the shared runtime is built on first use; what the
// work spawns runs on its workers), and takes the lock back, with the saved
// lock depth restored and pending releases drained, on every path.
//
// Refused, never deadlocked: called from a thread that already drives the
// runtime (a Python callback on the blocking pool, a worker, a callback inside
// another entry's block_on), it is an internal failure. So is a runtime that
// cannot be built, or an exception that escapes the work; an InternalFailure
// thrown inside the work keeps its own text.
//
// Interruptible: on the interpreter's main thread, pending signals are handled
// while the work runs (every kInterruptCheck, with the lock taken for the
// check). When a signal handler raises (Ctrl-C: KeyboardInterrupt), or a
// Python callback made on this thread raises KeyboardInterrupt, the work is
// cancelled at its waiting points, winds down (a proposal run rolls back its
// own writes), and the entry raises that exception (Interrupted carries it to
// the trampoline). Every entry that blocks gets this by going through here.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "qel/base/rt.hpp"
#include "py_error.hpp"

namespace qel::ffi {

// How often the main thread looks for signals while it waits.
inline constexpr std::chrono::milliseconds kInterruptCheck{20};

// A Python exception that ends an entry from inside a blocking call (Ctrl-C).
class Interrupted : public std::exception {
 public:
  explicit Interrupted(PyError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "interrupted"; }
  PyError error;
};

// One blocking entry's call on the thread that drives it.
class DriveScope {
 public:
  // Needs the interpreter lock.
  DriveScope();
  ~DriveScope();
  DriveScope(const DriveScope&) = delete;
  DriveScope& operator=(const DriveScope&) = delete;

  // The scope of the call this thread drives, if any.
  static DriveScope* current() noexcept;

  bool is_main_thread() const noexcept { return main_thread_; }

  // Ends the call with `e` (the first one wins): the work is cancelled. Only
  // on the driving thread.
  void interrupt(PyError e);
  std::optional<PyError> take_interruption() { return std::exchange(interruption_, std::nullopt); }

  const rt::StopSource& stop() const noexcept { return stop_; }

 private:
  rt::StopSource stop_;
  std::optional<PyError> interruption_;
  bool main_thread_ = false;
  DriveScope* outer_ = nullptr;
};

// Whether Python callbacks of the work may be made on this thread: the
// thread that drives an entry's call, whatever kind of Python thread it is
// (main, daemon or not). They go through call_here.
bool may_call_here() noexcept;

// Makes a Python call on the thread that drives the entry (may_call_here()),
// as a step of its own between the work's steps: should interpreter shutdown
// end the thread inside the call, the unwind passes up to Python through the
// entry, not into the work's coroutines. Cancelled before it runs, fn never
// runs.
rt::awaitable<void> call_here(std::move_only_function<void()> fn);

namespace detail {

template <class T>
rt::awaitable<std::expected<T, InternalFailure>> contain(rt::awaitable<T> work) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      co_return std::expected<void, InternalFailure>{};
    } else {
      co_return co_await std::move(work);
    }
  } catch (const InternalFailure& f) {
    co_return std::unexpected(f);
  }
}

template <class T>
T unwrap(std::expected<std::expected<T, InternalFailure>, rt::Error> out) {
  if (!out) throw InternalFailure(out.error().message);
  if (!*out) throw std::move(*out).error();
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

// Runs on the main thread without the lock: takes it, lets Python handle
// pending signals, and interrupts the call when a handler raised.
void check_signals(DriveScope& scope, PyThreadState* state);
// The same with the lock held (block_on_with_gil).
void check_signals_holding_gil(DriveScope& scope);

// The caller holds the lock and is inside an entry: drive without it.
template <class T>
T drive(rt::awaitable<T> work) {
  DriveScope scope;
  std::optional<std::expected<std::expected<T, InternalFailure>, rt::Error>> out;
  {
    GilRelease release;
    std::function<void()> check;
    rt::Duration every{};
    if (scope.is_main_thread()) {
      check = [&scope, state = release.thread_state()] { check_signals(scope, state); };
      every = kInterruptCheck;
    }
    out.emplace(rt::block_on(contain(std::move(work)), scope.stop(), every, std::move(check)));
    release.restore();
  }
  if (auto e = scope.take_interruption()) throw Interrupted(std::move(*e));
  return unwrap<T>(std::move(*out));
}

}  // namespace detail

template <class T>
T block_on_without_gil(rt::awaitable<T> work) {
  return detail::drive(std::move(work));
}

// consolidate's road: drives `work` while keeping the interpreter lock.
template <class T>
T block_on_with_gil(rt::awaitable<T> work) {
  DriveScope scope;
  std::function<void()> check;
  rt::Duration every{};
  if (scope.is_main_thread()) {
    check = [&scope] { detail::check_signals_holding_gil(scope); };
    every = kInterruptCheck;
  }
  auto out = rt::block_on(detail::contain(std::move(work)), scope.stop(), every, std::move(check));
  if (auto e = scope.take_interruption()) throw Interrupted(std::move(*e));
  return detail::unwrap<T>(std::move(out));
}

}  // namespace qel::ffi
