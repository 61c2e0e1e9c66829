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
#include <variant>
#include <new>
#include <stdexcept>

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

// Once per process, with the lock held: has the module told when the
// interpreter starts to exit (an exit handler: the exit's releases, then
// mark_interpreter_exiting). Made by the first call that waits for the engine
// and by register_agent_runner.
void watch_interpreter_exit();

// At interpreter exit, with the exception set by which a signal handler
// stopped the exit's work (Ctrl-C's KeyboardInterrupt, a SystemExit): the
// process ends as it asks once the interpreter has gone (by SIGINT, shown as
// Python shows it, or with the SystemExit's status). False, the exception left
// set, for any other exception.
bool end_exit_as_raised();

// Whether the exit's work was stopped so (the work left then is not begun).
bool exit_work_stopped() noexcept;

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
  // Whether the call was ended by interrupt(). Only on the driving thread.
  bool interrupted() const noexcept { return interruption_.has_value(); }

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

// What ends a work besides its value: an internal failure, or memory that
// ran out (raised as MemoryError, as every allocation failure of an entry is).
struct OutOfMemory {};
using Failure = std::variant<InternalFailure, OutOfMemory>;

template <class T>
rt::awaitable<std::expected<T, Failure>> contain(rt::awaitable<T> work) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      co_return std::expected<void, Failure>{};
    } else {
      co_return co_await std::move(work);
    }
  } catch (const InternalFailure& f) {
    co_return std::unexpected(Failure(f));
  } catch (const std::bad_alloc&) {
    co_return std::unexpected(Failure(OutOfMemory{}));
  } catch (const std::length_error&) {
    co_return std::unexpected(Failure(OutOfMemory{}));
  }
}

template <class T>
T unwrap(std::expected<std::expected<T, Failure>, rt::Error> out) {
  if (!out) throw InternalFailure(out.error().message);
  if (!*out) {
    if (auto* f = std::get_if<InternalFailure>(&out->error())) throw std::move(*f);
    throw std::bad_alloc();
  }
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

// Runs on the main thread without the lock: takes it, lets Python handle
// pending signals, and interrupts the call when a handler raised.
void check_signals(DriveScope& scope, PyThreadState* state);

// The caller holds the lock and is inside an entry: drive without it.
template <class T>
T drive(rt::awaitable<T> work) {
  DriveScope scope;
  std::optional<std::expected<std::expected<T, Failure>, rt::Error>> out;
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

namespace detail {

// Thrown out of a Driving::run whose call was interrupted, up through what
// the caller holds (its locks, its undo); the entry raises the interruption
// once it has the interpreter lock back.
struct Stopped {};

// Drives works on the calling thread without the interpreter lock, for
// drive_without_gil's body.
class Driving {
 public:
  Driving(DriveScope& scope, PyThreadState* state) : scope_(scope) {
    if (scope.is_main_thread()) {
      check_ = [&scope, state] { check_signals(scope, state); };
      every_ = kInterruptCheck;
    }
  }

  // Runs `work` to its end: its value, or its failure thrown.
  template <class T>
  T run(rt::awaitable<T> work) {
    auto out = rt::block_on(contain(std::move(work)), scope_.stop(), every_, check_);
    if (scope_.interrupted()) throw Stopped{};
    return unwrap<T>(std::move(out));
  }

 private:
  DriveScope& scope_;
  std::function<void()> check_;
  rt::Duration every_{};
};

}  // namespace detail

// For an entry whose work needs a lock of the runtime that a Python thread
// may wait for: body(driving) runs on the calling thread with the interpreter
// lock released, takes that lock itself and drives its works with
// driving.run(...), which may interrupt them (Ctrl-C) like
// block_on_without_gil. Whatever body throws passes after the interpreter lock
// is back; an interruption is raised as the call's exception.
template <class Body>
std::invoke_result_t<Body&, detail::Driving&> drive_without_gil(Body&& body) {
  using R = std::invoke_result_t<Body&, detail::Driving&>;
  static_assert(!std::is_void_v<R>);
  DriveScope scope;
  std::optional<R> out;
  try {
    GilRelease release;
    detail::Driving driving(scope, release.thread_state());
    out.emplace(body(driving));
    release.restore();
  } catch (const detail::Stopped&) {
  }
  if (auto e = scope.take_interruption()) throw Interrupted(std::move(*e));
  return std::move(*out);
}

}  // namespace qel::ffi
