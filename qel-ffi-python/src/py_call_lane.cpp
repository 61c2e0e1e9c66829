#include "py_call_lane.hpp"

#include <pthread.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace qel::ffi {

namespace {

struct Runner;

struct LaneCall {
  enum class State { queued, running, abandoned, abandoned_running, finished };
  // Guarded by the lane's mutex.
  State state = State::queued;
  std::move_only_function<CallbackAnswer()> fn;
  std::shared_ptr<Runner> runner;
  // Written by the runner before done is set.
  std::optional<CallbackAnswer> answer;
  bool no_thread = false;  // guarded by the lane's mutex; set before done when no runner could be had
  rt::Event done;
};

// A pool job of the lane; ticket set once its submit has returned.
struct Runner {
  std::shared_ptr<rt::detail::BlockingTicket> ticket;  // guarded by the lane's mutex
};

struct Lane {
  std::mutex mu;
  std::deque<std::shared_ptr<LaneCall>> queue;  // guarded by mu
  // Runners that are not inside a call (starting, waiting for the lock, or
  // between calls): each will take a queued call. Guarded by mu.
  std::size_t spare = 0;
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
  l.mu.unlock();
}

void run_lane(const std::shared_ptr<Runner>& self);

// Starts one more runner; `spare` already counts it. False when the pool has
// no thread for it (it is then no longer counted).
bool start_runner() {
  auto runner = std::make_shared<Runner>();
  auto submitted = rt::detail::submit_blocking([runner] { run_lane(runner); });
  std::lock_guard lock(lane().mu);
  if (!submitted) {
    --lane().spare;
    return false;
  }
  runner->ticket = *submitted;
  return true;
}

// The deferred start of the runner a queued call counted on (see
// call_in_lane). Without a thread for it, the calls still queued fail: they
// all waited for this runner.
void start_counted_runner() {
  if (start_runner()) return;
  std::vector<std::shared_ptr<LaneCall>> failed;
  std::vector<std::move_only_function<CallbackAnswer()>> dropped;
  {
    std::lock_guard lock(lane().mu);
    for (const std::shared_ptr<LaneCall>& call : lane().queue) {
      if (call->state != LaneCall::State::queued) continue;
      call->state = LaneCall::State::abandoned;
      call->no_thread = true;
      dropped.push_back(std::move(call->fn));
      failed.push_back(call);
    }
  }
  for (const std::shared_ptr<LaneCall>& call : failed) call->done.set();
  // `dropped` goes here, off the lane's mutex.
}

// The next call that has not been abandoned, now running on `self`; with the
// lane's mutex held. When it leaves calls queued and no other runner spare,
// `more` asks for another runner (counted already): should this call block,
// that one takes the rest.
std::shared_ptr<LaneCall> take_locked(Lane& l, const std::shared_ptr<Runner>& self, bool& more) {
  while (!l.queue.empty()) {
    std::shared_ptr<LaneCall> call = std::move(l.queue.front());
    l.queue.pop_front();
    if (call->state != LaneCall::State::queued) continue;  // abandoned before it started
    call->state = LaneCall::State::running;
    call->runner = self;
    --l.spare;
    if (l.spare == 0 && !l.queue.empty()) {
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
  if (!python_reachable()) {  // the interpreter is going away: leave the calls be
    std::lock_guard lock(l.mu);
    --l.spare;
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
    if (more) start_runner();
    std::optional<CallbackAnswer> answer;
    {
      std::move_only_function<CallbackAnswer()> fn;
      {
        std::lock_guard lock(l.mu);
        fn = std::move(call->fn);
      }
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
    std::move_only_function<CallbackAnswer()> fn) {
  auto call = std::make_shared<LaneCall>();
  call->fn = std::move(fn);
  bool start = false;
  {
    std::lock_guard lock(lane().mu);
    lane().queue.push_back(call);
    if (lane().spare == 0) {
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
  bool no_thread = false;
  {
    std::lock_guard lock(lane().mu);
    no_thread = call->no_thread;
  }
  if (no_thread) co_return std::unexpected(rt::Error::blocking_failed("no thread for a Python call"));
  co_return std::move(*call->answer);
}

}  // namespace qel::ffi
