#include "py_call_lane.hpp"

#include <pthread.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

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
  rt::Event done;
};

// A pool job of the lane; ticket set once its submit has returned.
struct Runner {
  std::shared_ptr<rt::detail::BlockingTicket> ticket;  // guarded by the lane's mutex
};

struct Lane {
  std::mutex mu;
  std::deque<std::shared_ptr<LaneCall>> queue;  // guarded by mu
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
  l.mu.unlock();
}

std::shared_ptr<LaneCall> take(const std::shared_ptr<Runner>& self) {
  Lane& l = lane();
  std::lock_guard lock(l.mu);
  while (!l.queue.empty()) {
    std::shared_ptr<LaneCall> call = std::move(l.queue.front());
    l.queue.pop_front();
    if (call->state != LaneCall::State::queued) continue;  // abandoned before it started
    call->state = LaneCall::State::running;
    call->runner = self;
    return call;
  }
  return nullptr;
}

// The pool job. Not noexcept: at interpreter shutdown CPython may end this
// thread while it waits for the lock (see py_ref.hpp).
void run_lane(const std::shared_ptr<Runner>& self) {
  std::shared_ptr<LaneCall> call = take(self);
  if (!call) return;
  GilAcquire gil;
  while (call) {
    std::optional<CallbackAnswer> answer;
    {
      std::move_only_function<CallbackAnswer()> fn;
      {
        std::lock_guard lock(lane().mu);
        fn = std::move(call->fn);
      }
      answer.emplace(fn());
    }  // fn goes here, with the lock held, before the waiter hears of it
    bool abandoned = false;
    {
      std::lock_guard lock(lane().mu);
      abandoned = call->state == LaneCall::State::abandoned_running;
      call->state = LaneCall::State::finished;
      call->runner.reset();
    }
    call->answer = std::move(answer);
    call->done.set();
    call.reset();
    if (abandoned) return;  // this thread's place in the pool was given up
    call = take(self);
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
  {
    std::lock_guard lock(lane().mu);
    lane().queue.push_back(call);
  }
  auto runner = std::make_shared<Runner>();
  auto submitted = rt::detail::submit_blocking([runner] { run_lane(runner); });
  if (submitted) {
    std::lock_guard lock(lane().mu);
    runner->ticket = *submitted;
  } else {
    // No thread for it: unless a running job has taken it meanwhile, it fails.
    std::move_only_function<CallbackAnswer()> dropped;
    {
      std::lock_guard lock(lane().mu);
      if (call->state == LaneCall::State::queued) {
        call->state = LaneCall::State::abandoned;
        dropped = std::move(call->fn);
      }
    }
    if (dropped) co_return std::unexpected(submitted.error());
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
  co_return std::move(*call->answer);
}

}  // namespace qel::ffi
