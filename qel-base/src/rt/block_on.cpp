// block_on: the calling thread runs the top-level coroutine itself, through an
// executor whose queue only that thread drains. The executor names the shared
// runtime's io_context as its execution context, so timers and sockets made
// from it live in the runtime's reactor (the workers wait on them) and only
// their completions come back to the caller. When the coroutine has finished,
// the queue is handed over to a strand on the workers: anything still started
// on this executor (a detached coroutine, a late completion) runs on there
// instead of touching a thread that has left.
#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "qel/base/rt.hpp"
#include "qel/base/rt_driving.hpp"
#include "qel/base/rt_nested.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"
#include "rt/thread_role.hpp"

namespace qel::rt::detail {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;

namespace {

using Fn = std::move_only_function<void()>;

class CallerLoop {
 public:
  explicit CallerLoop(asio::io_context& io) : io_(io) {}

  asio::io_context& io() const noexcept { return io_; }

  void post(Fn f) {
    std::unique_lock lock(mu_);
    if (!handed_over_) {
      queue_.push_back(std::move(f));
      cv_.notify_one();
      return;
    }
    lock.unlock();
    asio::post(*strand_, std::move(f));
  }

  // Runs queued functions on this thread until `done` is set by one of them
  // (true), or until this thread finds itself in a child forked since the
  // drive began (false: a check or a function forked; see fork_count), where
  // nothing it waits for will come. With a check, runs it whenever `every`
  // has passed since the last one, between functions or while waiting for
  // the next.
  bool run_until(const std::atomic<bool>& done, const DriveControl* control) {
    const unsigned long forks = fork_count();
    const bool checking = control && control->check && control->check_every > Duration::zero();
    auto next_check = std::chrono::steady_clock::now() + (checking ? control->check_every : Duration::zero());
    for (;;) {
      std::deque<Fn> batch;
      {
        std::unique_lock lock(mu_);
        if (!checking) {
          cv_.wait(lock, [&] { return !queue_.empty(); });
        } else {
          while (queue_.empty() || std::chrono::steady_clock::now() >= next_check) {
            if (!queue_.empty() || !cv_.wait_until(lock, next_check, [&] { return !queue_.empty(); })) {
              lock.unlock();
              (*control->check)();
              if (fork_count() != forks) return false;
              next_check = std::chrono::steady_clock::now() + control->check_every;
              lock.lock();
            }
          }
        }
        batch.swap(queue_);
      }
      while (!batch.empty()) {
        Fn f = std::move(batch.front());
        batch.pop_front();
        try {
          f();
        } catch (abi::__forced_unwind&) {
          // The host ends this thread (an interpreter shutting down ends a
          // thread that waits for its lock inside a call made here): the
          // rest stays queued, never run, and the unwind goes on up.
          std::lock_guard lock(mu_);
          while (!batch.empty()) {
            queue_.push_front(std::move(batch.back()));
            batch.pop_back();
          }
          throw;
        } catch (...) {
          // Completion handlers do not throw; one that does is dropped
          // rather than taking the caller's thread down.
        }
        f = nullptr;
        if (fork_count() != forks) return false;
        if (done.load(std::memory_order_acquire)) {
          std::lock_guard lock(mu_);
          while (!batch.empty()) {
            queue_.push_front(std::move(batch.back()));
            batch.pop_back();
          }
          return true;
        }
      }
    }
  }

  // From now on everything posted here runs on a strand of the workers.
  void hand_over() {
    std::deque<Fn> rest;
    {
      std::lock_guard lock(mu_);
      strand_.emplace(asio::make_strand(io_));
      handed_over_ = true;
      rest.swap(queue_);
    }
    for (auto& f : rest) asio::post(*strand_, std::move(f));
  }

 private:
  asio::io_context& io_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Fn> queue_;          // guarded by mu_
  bool handed_over_ = false;      // guarded by mu_; strand_ is set before it turns true
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
};

// A standard Asio executor over a CallerLoop. It never runs a function inline.
class CallerExecutor {
 public:
  explicit CallerExecutor(std::shared_ptr<CallerLoop> loop) noexcept : loop_(std::move(loop)) {}

  asio::execution_context& query(execution::context_t) const noexcept { return loop_->io(); }
  static constexpr execution::blocking_t query(execution::blocking_t) noexcept {
    return execution::blocking.never;
  }
  CallerExecutor require(execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    loop_->post(Fn(std::forward<F>(f)));
  }

  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept {
    return a.loop_ == b.loop_;
  }

 private:
  std::shared_ptr<CallerLoop> loop_;
};

static_assert(execution::is_executor<CallerExecutor>::value);

// The loop of the block_on that the current thread drives, if any.
thread_local CallerLoop* t_loop = nullptr;

struct LoopScope {
  explicit LoopScope(CallerLoop* loop) noexcept : saved(t_loop) { t_loop = loop; }
  ~LoopScope() { t_loop = saved; }
  CallerLoop* saved;
};

struct RoleScope {
  explicit RoleScope(ThreadRole role) noexcept : saved(thread_role()) { set_thread_role(role); }
  ~RoleScope() { set_thread_role(saved); }
  ThreadRole saved;
};

struct DriveCount {
  DriveCount() noexcept { enter_drive(); }
  ~DriveCount() { leave_drive(); }
};

// Whether the call on this blocking-pool thread allows block_on (AllowBlockOn).
thread_local bool t_block_on_allowed = false;

// A pool thread that drives only waits for the work it drives: it makes room
// in the pool for that work's own blocking calls while it does.
struct PoolSetAside {
  explicit PoolSetAside(bool on) noexcept : on(on) {
    if (on) BlockingPool::set_aside(true);
  }
  ~PoolSetAside() {
    if (on) BlockingPool::set_aside(false);
  }
  bool on;
};

// The completion handler of a stoppable drive: sets `done`; its slot is the
// stop signal. It names no executor of its own, so that Asio's co_spawn hands
// a stop on to the coroutine at once, on the thread that emits it (the
// driving thread, between steps of the work). Given a handler with an
// associated executor (a lambda wrapped by bind_cancellation_slot counts as
// one), co_spawn instead posts a function that holds a bare pointer into the
// signal's slot; a stop that met the end of the work then ran that function
// on a worker, after the signal was gone.
struct StoppableDone {
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<asio::cancellation_signal> signal;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return signal->slot(); }

  void operator()(std::exception_ptr) { done->store(true, std::memory_order_release); }
};

}  // namespace

}  // namespace qel::rt::detail

namespace qel::rt {

namespace asio = boost::asio;

// The stop request travels to the driving thread's queue, where the work's
// cancellation signal may be emitted; once the work has finished (and the
// queue gone over to the workers) nothing is emitted any more.
struct StopSource::State {
  struct Target {
    std::shared_ptr<detail::CallerLoop> loop;
    std::shared_ptr<asio::cancellation_signal> signal;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu;
  bool requested = false;         // guarded by mu
  std::optional<Target> target;   // guarded by mu; set while a block_on runs

  static void emit(const Target& t) {
    t.loop->post([signal = t.signal, finished = t.finished] {
      if (!finished->load(std::memory_order_acquire)) signal->emit(asio::cancellation_type::terminal);
    });
  }
};

StopSource::StopSource() : state_(std::make_shared<State>()) {}

void StopSource::request_stop() const {
  std::optional<State::Target> target;
  {
    std::lock_guard lock(state_->mu);
    if (state_->requested) return;
    state_->requested = true;
    target = state_->target;
  }
  if (target) State::emit(*target);
}

bool StopSource::stop_requested() const noexcept {
  std::lock_guard lock(state_->mu);
  return state_->requested;
}

}  // namespace qel::rt

namespace qel::rt::detail {

std::expected<void, Error> drive(awaitable<void> top, DriveControl* control) {
  const ThreadRole was = thread_role();
  const bool from_pool = was == ThreadRole::blocking && t_block_on_allowed;
  if (was != ThreadRole::none && !from_pool) return std::unexpected(Error::nested_block_on());
  auto rt = global_runtime();
  if (!rt) return std::unexpected(rt.error());

  RoleScope role(ThreadRole::driving);
  PoolSetAside aside(from_pool);
  DriveCount count;
  auto loop = std::make_shared<CallerLoop>((*rt)->io());
  LoopScope current(loop.get());
  // Shared with the completion handler: a drive that ends in a forked child
  // leaves its work behind unfinished (see run_until).
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::any_io_executor ex{CallerExecutor(loop)};
  // In a child forked from this thread during the drive, the work stays as it
  // is, never resumed nor destroyed (the parent's runtime it belongs to is
  // left behind too, its locks perhaps held by threads that are not here),
  // and the runtime is refused from then on.
  auto forked = [] {
    mark_forked_mid_call();
    return std::unexpected(Error{ErrorCode::forked,
                                 "this process was forked while this call was inside the asynchronous runtime "
                                 "(by a signal handler or a callback that ran during the call); the call cannot "
                                 "go on in the forked process, nor can the runtime be used there"});
  };
  if (!control || !control->stop) {
    asio::co_spawn(ex, std::move(top), [done](std::exception_ptr) { done->store(true, std::memory_order_release); });
    if (!loop->run_until(*done, control)) return forked();
    loop->hand_over();
    return {};
  }
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  StopSource::State& stop = *control->stop->state();
  asio::co_spawn(ex, std::move(top), detail::StoppableDone{done, signal});
  {
    std::lock_guard lock(stop.mu);
    stop.target = StopSource::State::Target{loop, signal, finished};
    if (stop.requested) StopSource::State::emit(*stop.target);
  }
  const bool ended = loop->run_until(*done, control);
  {
    std::lock_guard lock(stop.mu);
    stop.target.reset();
  }
  if (!ended) return forked();
  finished->store(true, std::memory_order_release);
  loop->hand_over();
  return {};
}

}  // namespace qel::rt::detail

namespace qel::rt {

namespace {

struct DrivenCall {
  std::move_only_function<void()> fn;
  std::atomic<bool> abandoned{false};
  std::exception_ptr error;  // written before done is set
  Event done;
};

}  // namespace

AllowBlockOn::AllowBlockOn() noexcept : saved_(detail::t_block_on_allowed) { detail::t_block_on_allowed = true; }

AllowBlockOn::~AllowBlockOn() { detail::t_block_on_allowed = saved_; }

awaitable<void> call_on_driving_thread(std::move_only_function<void()> fn) {
  detail::CallerLoop* loop = detail::t_loop;
  if (loop == nullptr) throw std::logic_error("call_on_driving_thread outside the work of a block_on");
  auto call = std::make_shared<DrivenCall>();
  call->fn = std::move(fn);
  loop->post([call, loop] {
    // Run only on the driving thread of this loop: a call still queued when
    // the work ended (abandoned) went over to the workers with the queue.
    if (!call->abandoned.load(std::memory_order_acquire) && detail::t_loop == loop) {
      try {
        call->fn();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        call->error = std::current_exception();
      }
    }
    call->fn = nullptr;
    call->done.set();
  });
  std::exception_ptr gave_up;
  try {
    co_await call->done.wait();
  } catch (...) {
    gave_up = std::current_exception();
  }
  if (gave_up) {
    call->abandoned.store(true, std::memory_order_release);
    std::rethrow_exception(gave_up);
  }
  if (call->error) std::rethrow_exception(call->error);
}

}  // namespace qel::rt
