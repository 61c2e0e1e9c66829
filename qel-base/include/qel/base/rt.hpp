#pragma once
// The shared asynchronous runtime: one per process, built on first use, never
// shut down. It has one worker thread per processor, which run spawned tasks
// and carry every timer and socket, and an elastic pool for blocking calls (at
// most 512 threads; a thread idle for 10 s leaves).
//
// Coroutines are Asio's (`rt::awaitable<T>`). Failures at the runtime's
// boundaries are values (`std::expected<T, rt::Error>`): block_on, a spawned
// task's join and run_blocking catch every exception of the work they carry
// and hand it back as an Error. The combinators that stay inside one task
// (with_timeout, join_all) let exceptions through unchanged.
//
// Where coroutines run:
// - block_on's coroutine runs on the calling thread; so does everything it
//   awaits directly or joins with join_all. Only `spawn` moves work to the
//   workers.
// - Each spawned task runs on its own strand: its code never runs on two
//   threads at once, though it may move between workers across co_await.
// - I/O objects that outlive one block_on or task (a connection pool, a
//   browser connection) must be made on io_executor(), not on the executor of
//   the coroutine that happens to create them.
//
// Cancellation: with_timeout, JoinHandle::abort and Asio's parallel groups
// cancel work at its waiting points. Every wait of this runtime (timers,
// run_blocking, joins, the primitives of rt_sync.hpp) reacts to it at once;
// the cancelled coroutine resumes with system_error(operation_aborted).
//
// Compiler pitfall (GCC 12): a lambda with captures of non-trivial type
// written inside a co_await expression is destroyed twice, e.g.
//   co_await run_blocking([s = std::string("x")] { ... });   // double free
// Name the lambda (or the awaitable) in a statement of its own first:
//   auto call = run_blocking([s = std::string("x")] { ... });
//   co_await std::move(call);
// Lambdas that capture only references or plain values are unaffected.
#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qel/base/rt_error.hpp"
#include "qel/base/rt_sync.hpp"

namespace qel::rt {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {

struct DriveControl;
std::expected<void, Error> drive(awaitable<void> top, DriveControl* control);
std::expected<boost::asio::any_io_executor, Error> task_executor();
// A submitted blocking call; abandon_blocking gives it up (see run_blocking).
struct BlockingTicket;
std::expected<std::shared_ptr<BlockingTicket>, Error> submit_blocking(std::move_only_function<void()> job);
// The same, but never queued: the job starts on an idle or a new thread, or
// the submit fails at once (pool_exhausted when every thread the pool may
// have is busy). For calls that may wait on one another, which a queue could
// leave waiting for ever.
std::expected<std::shared_ptr<BlockingTicket>, Error> submit_blocking_now(std::move_only_function<void()> job);
void abandon_blocking(const std::shared_ptr<BlockingTicket>& ticket) noexcept;

// The result of a piece of work, exception included, in a default-constructible
// form (Asio's co_spawn and parallel groups need one).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <class T>
awaitable<Outcome<T>> capture(awaitable<T> work) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
    } else {
      T v = co_await std::move(work);
      out.value.emplace(std::move(v));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

template <class T>
std::expected<T, Error> to_expected(Outcome<T>&& o) {
  if (o.error) return std::unexpected(Error::from_exception(o.error));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*o.value);
  }
}

template <class T>
awaitable<void> store_into(awaitable<T> work, std::optional<Outcome<T>>& out) {
  Outcome<T> o = co_await capture(std::move(work));
  out.emplace(std::move(o));
}

// Children of a parallel group (with_timeout, join_all, join) start through a
// gate. Asio's co_spawn loses the completion of a coroutine that is cancelled
// before its first step: its own last step throws operation_aborted past the
// completion handler, so the group waits for that child forever (and the
// coroutine that awaits the group is dropped without ever resuming). The gate
// holds back a cancellation that arrives before the child runs and hands it
// over when the child starts, as the child's outcome (operation_aborted, the
// work never started); and the child ends with throw_if_cancelled off, so a
// cancellation that lands after its work cannot make that last step throw.
struct ChildGate {
  std::mutex mu;
  bool started = false;                                                          // guarded by mu
  boost::asio::cancellation_type_t held = boost::asio::cancellation_type::none;  // guarded by mu
  boost::asio::cancellation_signal inner;  // the child's own slot; emitted once started
};

// Lives in the group's slot for the child.
struct ChildGateCancel {
  std::shared_ptr<ChildGate> gate;
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    {
      std::lock_guard lock(gate->mu);
      if (!gate->started) {
        gate->held |= type;
        return;
      }
    }
    gate->inner.emit(type);
  }
};

template <class T>
awaitable<Outcome<T>> gated(awaitable<T> work, std::shared_ptr<ChildGate> gate) {
  boost::asio::cancellation_type_t held;
  {
    std::lock_guard lock(gate->mu);
    gate->started = true;
    held = gate->held;
  }
  Outcome<T> out;
  if (held != boost::asio::cancellation_type::none) {
    out.error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  } else {
    out = co_await capture(std::move(work));
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return out;
}

// The child's completion handler: its slot is the gate's inner signal. The
// child's cancellation state lives in that signal until the child's last step,
// which comes after this handler is called; so the gate is let go from a later
// turn of the executor, never from inside the handler.
//
// It names no executor of its own (the child completes through `ex`, the
// group's executor too). Given a handler with an associated executor, Asio's
// co_spawn hands a cancellation on to the child through a function posted to
// that executor, holding a bare pointer into the handler's slot; when the
// child ends before that function runs (a group cancelled as its children
// answer), the function touches freed memory. Without one, the cancellation
// reaches the child at once, on the thread that emits it: the group's, which
// runs the child too.
template <class Handler>
struct GatedHandler {
  Handler handler;
  std::shared_ptr<ChildGate> gate;
  boost::asio::any_io_executor ex;

  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return gate->inner.slot(); }

  template <class... Args>
  void operator()(Args&&... args) {
    auto g = std::move(gate);
    std::move(handler)(std::forward<Args>(args)...);
    boost::asio::post(ex, [g = std::move(g)] {});
  }
};

template <class T>
struct StartChild {
  boost::asio::any_io_executor ex;
  template <class Handler>
  void operator()(Handler handler, awaitable<T> work) const {
    auto gate = std::make_shared<ChildGate>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<ChildGateCancel>(gate);
    auto child = gated(std::move(work), gate);
    boost::asio::co_spawn(ex, std::move(child), GatedHandler<Handler>{std::move(handler), gate, ex});
  }
};

// co_spawn(ex, capture(work), deferred) for a parallel group, through the gate.
template <class T>
auto start_child(const boost::asio::any_io_executor& ex, awaitable<T> work) {
  return boost::asio::async_initiate<const boost::asio::deferred_t&, void(std::exception_ptr, Outcome<T>)>(
      StartChild<T>{ex}, boost::asio::deferred, std::move(work));
}

// Shared between a spawned task and its JoinHandle.
template <class T>
struct TaskState {
  std::mutex mu;
  std::optional<std::expected<T, Error>> result;  // guarded by mu; set once
  bool taken = false;                             // guarded by mu
  Event done;                                     // set after result
  boost::asio::any_io_executor executor;          // the task's strand
  boost::asio::cancellation_signal cancel;        // emitted on executor only

  void finish(std::expected<T, Error> r) {
    {
      std::lock_guard lock(mu);
      result.emplace(std::move(r));
    }
    done.set();
  }
};

// The completion handler of a spawned task. The task's cancellation signal
// holds state that Asio's coroutine machinery uses until the task's last step,
// which is after this handler is called; so the state is let go from a later
// turn of the task's strand, never from inside the handler.
template <class T>
struct TaskDone {
  std::shared_ptr<TaskState<T>> state;
  void operator()(std::exception_ptr) {
    auto ex = state->executor;
    boost::asio::post(ex, [s = std::move(state)] {});
  }
};

template <class T>
awaitable<void> run_task(awaitable<T> work, std::shared_ptr<TaskState<T>> state) {
  Outcome<T> o = co_await capture(std::move(work));
  state->finish(to_expected(std::move(o)));
}

template <class T>
awaitable<std::expected<T, Error>> join_task(std::shared_ptr<TaskState<T>> state) {
  if (!state) co_return std::unexpected(Error::already_joined());  // an empty handle
  co_await state->done.wait();
  std::lock_guard lock(state->mu);
  if (state->taken) co_return std::unexpected(Error::already_joined());
  state->taken = true;
  co_return std::move(*state->result);
}

template <class R>
struct BlockingCall {
  std::optional<std::expected<R, Error>> result;  // written before done is set
  Event done;

  // Calls fn, then destroys it, then tells the waiter: whatever fn holds is
  // let go before the waiter resumes. Not noexcept, and no handler swallows a
  // forced unwind: the host may end a pool thread inside fn (a Python
  // interpreter shutting down stops threads that wait for its lock).
  template <class F>
  void run(std::optional<F>& fn) {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        result.emplace();
      } else {
        result.emplace((*fn)());
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      result.emplace(std::unexpected(Error::from_exception(std::current_exception())));
    }
    fn.reset();
    done.set();
  }
};

}  // namespace detail

// Runs `work` to completion on the calling thread and returns its value, or
// the error of the exception that escaped it. Builds the shared runtime first
// (build_failed when it cannot be built; the next call tries again). Any
// number of threads may block at once, each on its own work. Refused with
// nested_block_on on a worker or a thread inside block_on (say in a callback
// called from the work), where it would hold up what it waits for, and on a
// blocking-pool thread unless its call allows it (rt_nested.hpp).
template <class T>
std::expected<T, Error> block_on(awaitable<T> work) {
  std::optional<detail::Outcome<T>> out;
  if (auto driven = detail::drive(detail::store_into(std::move(work), out), nullptr); !driven) {
    return std::unexpected(driven.error());
  }
  return detail::to_expected(std::move(*out));
}

// A way to stop a block_on from outside its work. request_stop() may be called
// from any thread, any number of times: the first call cancels the driven work
// (terminal cancellation at its waiting points, as JoinHandle::abort does);
// block_on then returns when the work has wound down. A request made before
// block_on starts cancels the work at its first wait.
class StopSource {
 public:
  StopSource();
  void request_stop() const;
  bool stop_requested() const noexcept;

  struct State;
  const std::shared_ptr<State>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// block_on with a stop source and a check: while the calling thread waits for
// the work, it runs `check` every `check_every` (when set); the check may call
// stop.request_stop(). The check runs on the calling thread between steps of
// the work, never inside one.
template <class T>
std::expected<T, Error> block_on(awaitable<T> work, const StopSource& stop, Duration check_every = {},
                                 std::function<void()> check = {});

// True on the runtime's workers and blocking-pool threads, and on a thread
// inside block_on: there block_on is refused (see block_on).
bool in_runtime_thread() noexcept;

// True on a thread inside block_on, where the driven work runs (its
// coroutines, not the tasks it spawned): a blocking call made here holds up
// everything else that work waits for.
bool on_block_on_thread() noexcept;

// The number of worker threads; builds the runtime.
std::expected<std::size_t, Error> worker_count();

// The executor of the runtime's io_context, for I/O objects that outlive the
// coroutine that creates them. Builds the runtime.
std::expected<boost::asio::any_io_executor, Error> io_executor();

// A spawned task. Dropping the handle detaches the task; it runs on.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task and takes its result: its value, or the error of the
  // exception that ended it (`cancelled` after abort()). The result is taken
  // once; a later join (or a join of an empty handle) answers already_joined.
  // Cancelling a join abandons the wait only, not the task.
  awaitable<std::expected<T, Error>> join() const { return detail::join_task(state_); }

  bool is_finished() const { return state_ && state_->done.is_set(); }

  // Asks the task to stop: its current or next wait ends with
  // operation_aborted. A task that catches that may still finish normally.
  void abort() const {
    if (!state_ || !state_->executor) return;
    boost::asio::post(state_->executor, [s = state_] {
      // A finished task waits on nothing: there is nothing to cancel.
      if (!s->done.is_set()) s->cancel.emit(boost::asio::cancellation_type::terminal);
    });
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `work` as a task of its own on the workers; callable from any thread.
// If the runtime cannot be built, the handle's join answers the build error.
template <class T>
[[nodiscard]] JoinHandle<T> spawn(awaitable<T> work) {
  auto state = std::make_shared<detail::TaskState<T>>();
  auto ex = detail::task_executor();
  if (!ex) {
    state->finish(std::unexpected(ex.error()));
    return JoinHandle<T>(std::move(state));
  }
  state->executor = *ex;
  auto slot = state->cancel.slot();
  boost::asio::co_spawn(*ex, detail::run_task(std::move(work), state),
                        boost::asio::bind_cancellation_slot(slot, detail::TaskDone<T>{state}));
  return JoinHandle<T>(std::move(state));
}

// Starts `work` as a task nobody joins; an exception that escapes it is dropped.
// Fails only when the runtime cannot be built.
std::expected<void, Error> spawn_detached(awaitable<void> work);

namespace detail {
template <class T>
awaitable<void> signal_when_done(awaitable<T> work, std::shared_ptr<std::promise<Outcome<T>>> done) {
  Outcome<T> o = co_await capture(std::move(work));
  done->set_value(std::move(o));
}
// Calls wait(); on a worker thread, a stand-in worker serves the runtime
// meanwhile. `ready` says whether the awaited work has ended.
void wait_in_place(const std::function<void()>& wait, const std::function<bool()>& ready);
}  // namespace detail

// Runs `work` as a task on the workers and blocks the calling thread until it
// has ended: for synchronous code, already inside the runtime, that must wait
// for asynchronous work. A worker thread that blocks here hands its part on:
// a stand-in thread runs the runtime's tasks until the wait is over, so other
// tasks keep going and the work itself runs even with a single worker.
template <class T>
std::expected<T, Error> block_in_place(awaitable<T> work) {
  auto done = std::make_shared<std::promise<detail::Outcome<T>>>();
  std::future<detail::Outcome<T>> result = done->get_future();
  if (auto spawned = spawn_detached(detail::signal_when_done(std::move(work), done)); !spawned) {
    return std::unexpected(spawned.error());
  }
  detail::wait_in_place([&] { result.wait(); },
                        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return detail::to_expected(result.get());
}

// Lets whatever else is queued on the calling coroutine's executor run, then
// throws system_error(operation_aborted) when the coroutine has been cancelled
// meanwhile (or before): a place where a cancellation that arrived while the
// coroutine never waited is noticed.
awaitable<void> checkpoint();

// Suspends the calling coroutine; cancellable.
awaitable<void> sleep_for(Duration d);
awaitable<void> sleep_until(TimePoint t);

// Runs fn() on the blocking pool and resumes with its result, or with the
// error of the exception it threw (task_failed), or blocking_failed when no
// pool thread could be started. fn is destroyed on the pool thread before the
// waiter resumes. Cancelling the wait abandons the call: a call that has not
// started never starts (fn is destroyed by the canceller); one that runs goes
// on to its end, its result dropped, and no longer holds a place in the pool.
template <class F, class R = std::invoke_result_t<F&>>
awaitable<std::expected<R, Error>> run_blocking(F fn) {
  auto call = std::make_shared<detail::BlockingCall<R>>();
  auto submitted = detail::submit_blocking(
      [call, fn = std::optional<F>(std::move(fn))]() mutable { call->run(fn); });
  if (!submitted) co_return std::unexpected(submitted.error());
  std::exception_ptr gave_up;
  try {
    co_await call->done.wait();
  } catch (...) {
    gave_up = std::current_exception();
  }
  if (gave_up) {
    detail::abandon_blocking(*submitted);
    std::rethrow_exception(gave_up);
  }
  co_return std::move(*call->result);
}

// Runs `work` on the current executor with a deadline. When the deadline
// passes first, `work` is cancelled at its waiting point, its end awaited, any
// late result dropped, and the answer is timed_out. Exceptions of `work`
// propagate. `work` must react to cancellation where it waits (all waits of
// this runtime do); a wait that ignores it delays the timeout until it ends.
template <class T>
awaitable<std::expected<T, Error>> with_timeout(awaitable<T> work, Duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, work_ex, outcome, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          detail::start_child(ex, std::move(work)),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (work_ex) std::rethrow_exception(work_ex);
  if (order[0] != 0) {
    // The timer ended first: either the deadline passed, or the whole
    // with_timeout was cancelled from outside, which is no timeout.
    if (timer_ec) throw boost::system::system_error(timer_ec);
    co_return std::unexpected(Error::timed_out());
  }
  if constexpr (std::is_void_v<T>) {
    outcome.take();
    co_return std::expected<void, Error>{};
  } else {
    co_return outcome.take();
  }
}

// Runs every awaitable on the current executor, interleaved at their waiting
// points (not in parallel on several threads), and returns their results in
// the order given. When one throws, the others still run to their end and the
// first exception in order is rethrown. Cancelling the join cancels them all.
template <class T>
  requires(!std::is_void_v<T>)
awaitable<std::vector<T>> join_all(std::vector<awaitable<T>> works) {
  namespace asio = boost::asio;
  std::vector<T> values;
  if (works.empty()) co_return values;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(detail::start_child(ex, std::move(works[0])));
  std::vector<Op> ops;
  ops.reserve(works.size());
  for (auto& w : works) ops.push_back(detail::start_child(ex, std::move(w)));
  auto [order, spawn_errors, outcomes] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  for (auto& e : spawn_errors) {
    if (e) std::rethrow_exception(e);
  }
  values.reserve(outcomes.size());
  for (auto& o : outcomes) values.push_back(o.take());
  co_return values;
}

awaitable<void> join_all(std::vector<awaitable<void>> works);

namespace detail {
// A variadic parallel group answers (order, e0, r0, e1, r1, ...).
template <class Results, std::size_t... I>
auto take_joined(Results& r, std::index_sequence<I...>) {
  ((std::get<1 + 2 * I>(r) ? std::rethrow_exception(std::get<1 + 2 * I>(r)) : void()), ...);
  return std::tuple{std::get<2 + 2 * I>(r).take()...};  // braces: taken in order
}
}  // namespace detail

// join_all for awaitables of different types: runs them interleaved on the
// current executor and returns their values in order; exceptions as join_all.
template <class... Ts>
  requires(sizeof...(Ts) >= 1 && (!std::is_void_v<Ts> && ...))
awaitable<std::tuple<Ts...>> join(awaitable<Ts>... works) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto results = co_await asio::experimental::make_parallel_group(
                     detail::start_child(ex, std::move(works))...)
                     .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  co_return detail::take_joined(results, std::index_sequence_for<Ts...>{});
}

namespace detail {
// What block_on's stop source and check hand to drive().
struct DriveControl {
  const StopSource* stop = nullptr;
  Duration check_every{};
  const std::function<void()>* check = nullptr;
};
}  // namespace detail

template <class T>
std::expected<T, Error> block_on(awaitable<T> work, const StopSource& stop, Duration check_every,
                                 std::function<void()> check) {
  std::optional<detail::Outcome<T>> out;
  detail::DriveControl control{&stop, check_every, check ? &check : nullptr};
  if (auto driven = detail::drive(detail::store_into(std::move(work), out), &control); !driven) {
    return std::unexpected(driven.error());
  }
  return detail::to_expected(std::move(*out));
}

}  // namespace qel::rt
