#include "py_call_lane.hpp"

#include <pthread.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "qel/base/rt_nested.hpp"

namespace qel::ffi {

namespace {

struct Runner;

struct LaneCall {
  enum class State { queued, running, abandoned, abandoned_running, finished };
  // Guarded by the lane's mutex.
  State state = State::queued;
  std::move_only_function<CallbackAnswer()> fn;
  std::shared_ptr<Runner> runner;
  CallKind kind = CallKind::callback;  // set before the call is queued
  // Written by the runner before done is set.
  std::optional<CallbackAnswer> answer;
  // Why no runner could be had; guarded by the lane's mutex, set before done.
  std::optional<rt::Error> refused;
  rt::Event done;
};

// A pool job of the lane; ticket set once its submit has returned.
struct Runner {
  std::shared_ptr<rt::detail::BlockingTicket> ticket;  // guarded by the lane's mutex
  bool waits_for_thread = false;  // guarded by the lane's mutex; counted in Lane::waiting
};

struct Lane {
  std::mutex mu;
  std::deque<std::shared_ptr<LaneCall>> queue;  // guarded by mu
  // Runners that are not inside a call (starting, waiting for the lock, or
  // between calls): each will take a queued call. Guarded by mu.
  std::size_t spare = 0;
  // Those of them queued in the pool for a thread that may never come (see
  // CallKind). Guarded by mu; never more than spare.
  std::size_t waiting = 0;
};

void lock_lane_for_fork();
void unlock_lane_after_fork();
void reset_lane_in_child();

// Leaked on purpose: pool threads may use it until the process ends.
Lane& lane() {
  static Lane* made = [] {
    auto* l = new Lane;
    pthread_atfork(lock_lane_for_fork, unlock_lane_after_fork, reset_lane_in_child);
    return l;
  }();
  return *made;
}

void lock_lane_for_fork() { lane().mu.lock(); }
void unlock_lane_after_fork() { lane().mu.unlock(); }

// Calls queued in the parent have no waiter in the child: set aside, untouched
// (releasing what they hold would run Python code in the middle of fork()).
void reset_lane_in_child() {
  Lane& l = lane();
  new std::deque<std::shared_ptr<LaneCall>>(std::move(l.queue));
  l.queue.clear();
  l.spare = 0;  // the parent's runners do not exist here
  l.waiting = 0;
  l.mu.unlock();
}

void run_lane(const std::shared_ptr<Runner>& self);

// Submits one runner job to the pool: started at once or not at all, or
// (`now` false) queued in the pool until a thread is free. `spare` already
// counts it.
std::expected<void, rt::Error> submit_runner(bool now) {
  auto runner = std::make_shared<Runner>();
  if (!now) {
    std::lock_guard lock(lane().mu);
    runner->waits_for_thread = true;
    ++lane().waiting;
  }
  auto job = [runner] { run_lane(runner); };
  auto submitted = now ? rt::detail::submit_blocking_now(std::move(job)) : rt::detail::submit_blocking(std::move(job));
  std::lock_guard lock(lane().mu);
  if (!submitted) {
    if (std::exchange(runner->waits_for_thread, false)) --lane().waiting;
    return std::unexpected(std::move(submitted).error());
  }
  runner->ticket = *submitted;
  return {};
}

// Whether the queue needs one more runner: no spare runner has a thread, or
// is sure to get one at once. With the lane's mutex held.
bool needs_runner_locked(const Lane& l) { return l.spare == l.waiting; }

// Queued calls that fail for want of a runner: told, and their functions
// dropped, off the lane's mutex.
struct Refused {
  std::vector<std::shared_ptr<LaneCall>> calls;
  std::vector<std::move_only_function<CallbackAnswer()>> dropped;

  // The queued calls fail with `error`; only the agent calls, with
  // `agents_only`. Returns whether calls are left queued. With the lane's
  // mutex held.
  bool take_locked(Lane& l, const rt::Error& error, bool agents_only) {
    bool left = false;
    for (const std::shared_ptr<LaneCall>& call : l.queue) {
      if (call->state != LaneCall::State::queued) continue;
      if (agents_only && call->kind != CallKind::agent) {
        left = true;
        continue;
      }
      call->state = LaneCall::State::abandoned;
      call->refused = error;
      dropped.push_back(std::move(call->fn));
      calls.push_back(call);
    }
    return left;
  }

  void tell() {
    for (const std::shared_ptr<LaneCall>& call : calls) call->done.set();
  }
};

// Starts the runner that `spare` already counts (see call_in_lane and
// run_lane), on a thread of its own at once if it can. Without one, unless a
// runner with a thread is spare and takes them, the agent calls queued fail
// at once (see CallKind) and the others wait for a pool thread, in the pool's
// queue, for this runner or one already waiting there; when no thread can be
// started at all, they fail too.
void start_counted_runner() {
  auto now = submit_runner(true);
  if (now) return;
  Lane& l = lane();
  bool queue_runner = false;
  Refused refused;
  {
    std::lock_guard lock(l.mu);
    const bool other_runner = l.spare - l.waiting > 1;  // besides this one
    if (!other_runner && refused.take_locked(l, now.error(), true) && l.waiting == 0) {
      queue_runner = true;
    } else {
      --l.spare;
    }
  }
  refused.tell();
  if (!queue_runner) return;
  auto queued = submit_runner(false);
  if (queued) return;
  Refused failed;
  {
    std::lock_guard lock(l.mu);
    --l.spare;
    failed.take_locked(l, queued.error(), false);
  }
  failed.tell();
}

// The next call that has not been abandoned, now running on `self`; with the
// lane's mutex held. When it leaves calls queued and no other spare runner
// has a thread (needs_runner_locked), `more` asks for another runner (counted
// already): should this call block, that one takes the rest.
std::shared_ptr<LaneCall> take_locked(Lane& l, const std::shared_ptr<Runner>& self, bool& more) {
  while (!l.queue.empty()) {
    std::shared_ptr<LaneCall> call = std::move(l.queue.front());
    l.queue.pop_front();
    if (call->state != LaneCall::State::queued) continue;  // abandoned before it started
    call->state = LaneCall::State::running;
    call->runner = self;
    --l.spare;
    if (needs_runner_locked(l) && !l.queue.empty()) {
      ++l.spare;
      more = true;
    }
    return call;
  }
  return nullptr;
}

// The pool job: takes the interpreter lock first (holding no call while it
// waits for it), then makes queued calls one after another until none is
// left. Not noexcept: at interpreter shutdown CPython may end this thread
// while it waits for the lock (see py_ref.hpp).
void run_lane(const std::shared_ptr<Runner>& self) {
  Lane& l = lane();
  {
    std::lock_guard lock(l.mu);
    if (std::exchange(self->waits_for_thread, false)) --l.waiting;
  }
  if (!python_reachable()) {
    // The interpreter is going away, or its exit has begun, the main thread
    // has left its entries and this thread may not make itself a thread
    // state: no runner will ever run the queued calls (made by another
    // thread, the interpreter's end under way), so they fail now, as a
    // callback made here does, rather than wait for ever.
    Refused refused;
    {
      std::lock_guard lock(l.mu);
      --l.spare;
      refused.take_locked(l, rt::Error{rt::ErrorCode::blocking_failed, std::string(kShuttingDown)}, false);
    }
    refused.tell();
    return;
  }
  GilAcquire gil;
  for (;;) {
    std::shared_ptr<LaneCall> call;
    bool more = false;
    {
      std::lock_guard lock(l.mu);
      call = take_locked(l, self, more);
      if (!call) {
        --l.spare;
        return;
      }
    }
    if (more) start_counted_runner();
    std::optional<CallbackAnswer> answer;
    {
      std::move_only_function<CallbackAnswer()> fn;
      {
        std::lock_guard lock(l.mu);
        fn = std::move(call->fn);
      }
      std::optional<rt::AllowBlockOn> nested_runs;
      if (call->kind == CallKind::agent) nested_runs.emplace();
      answer.emplace(fn());
    }  // fn goes here, with the lock held, before the waiter hears of it
    bool abandoned = false;
    {
      std::lock_guard lock(l.mu);
      abandoned = call->state == LaneCall::State::abandoned_running;
      call->state = LaneCall::State::finished;
      call->runner.reset();
      if (!abandoned) ++l.spare;
    }
    call->answer = std::move(answer);
    call->done.set();
    call.reset();
    if (abandoned) return;  // this thread's place in the pool was given up
  }
}

void abandon(const std::shared_ptr<LaneCall>& call) {
  std::move_only_function<CallbackAnswer()> dropped;
  std::shared_ptr<rt::detail::BlockingTicket> ticket;
  {
    std::lock_guard lock(lane().mu);
    if (call->state == LaneCall::State::queued) {
      call->state = LaneCall::State::abandoned;
      dropped = std::move(call->fn);
    } else if (call->state == LaneCall::State::running) {
      call->state = LaneCall::State::abandoned_running;
      if (call->runner) ticket = call->runner->ticket;
    }
  }
  if (ticket) rt::detail::abandon_blocking(ticket);
  // `dropped` goes here, off the lane's mutex.
}

}  // namespace

rt::awaitable<std::expected<CallbackAnswer, rt::Error>> call_in_lane(
    std::move_only_function<CallbackAnswer()> fn, CallKind kind) {
  auto call = std::make_shared<LaneCall>();
  call->fn = std::move(fn);
  call->kind = kind;
  bool start = false;
  {
    std::lock_guard lock(lane().mu);
    lane().queue.push_back(call);
    if (needs_runner_locked(lane())) {
      ++lane().spare;
      start = true;
    }
  }
  if (start) {
    // The runner is started from the executor's queue, after what is already
    // queued there: the other actions of a concurrent level queue their calls
    // first, and one runner takes them all under one hold of the interpreter
    // lock, rather than a runner woken (and gone idle) per call. Until then
    // `spare` counts it, so those calls start no runner of their own.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::post(ex, [] { start_counted_runner(); });
  }
  std::exception_ptr gave_up;
  try {
    co_await call->done.wait();
  } catch (...) {
    gave_up = std::current_exception();
  }
  if (gave_up) {
    abandon(call);
    std::rethrow_exception(gave_up);
  }
  std::optional<rt::Error> refused;
  {
    std::lock_guard lock(lane().mu);
    refused = call->refused;
  }
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return std::move(*call->answer);
}

}  // namespace qel::ffi
