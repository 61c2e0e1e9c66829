#include "rt/blocking_pool.hpp"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "qel/base/os_error.hpp"
#include "rt/runtime.hpp"
#include "rt/thread_role.hpp"

namespace qel::rt::detail {

BlockingPool::BlockingPool(Options options) : options_(options) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  shutdown_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return threads_ == 0; });
}

bool BlockingPool::may_start_locked() const {
  return threads_ - abandoned_ < options_.max_threads &&
         threads_ < options_.max_threads + options_.max_abandoned;
}

bool BlockingPool::start_thread_locked(std::string* why) {
  ++threads_;
  try {
    std::thread([this] { thread_main(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    --threads_;
    exit_cv_.notify_all();
    if (why) *why = os_error_text(e.code().value());
    return false;
  }
}

namespace {

// The pool and the call of the job running on this thread, if any.
thread_local BlockingPool* t_pool = nullptr;
thread_local BlockingTicket* t_job = nullptr;

// Whether a running job's thread stands outside the pool's maximum.
bool uncounted(const BlockingTicket& job) {
  return job.state == BlockingTicket::State::abandoned_running || job.set_aside;
}

}  // namespace

std::expected<BlockingPool::Ticket, Error> BlockingPool::submit(std::move_only_function<void()> job) {
  return submit_impl(std::move(job), false);
}

std::expected<BlockingPool::Ticket, Error> BlockingPool::submit_now(std::move_only_function<void()> job) {
  return submit_impl(std::move(job), true);
}

std::expected<BlockingPool::Ticket, Error> BlockingPool::submit_impl(std::move_only_function<void()> job, bool now) {
  auto ticket = std::make_shared<Job>();
  ticket->pool = this;
  ticket->fn = std::move(job);
  std::unique_lock lock(mu_);
  if (idle_ > 0) {
    // Claim one idle thread for this job, so that several submits made
    // before it wakes each get a thread of their own.
    queue_.push_back(ticket);
    --idle_;
    ++wakeups_;
    work_cv_.notify_one();
    return ticket;
  }
  std::optional<Error> refused;
  if (may_start_locked()) {
    queue_.push_back(ticket);
    std::string why;
    // Without a new thread, a queued job is taken by a running one when done.
    if (start_thread_locked(&why) || (!now && threads_ > 0)) return ticket;
    queue_.pop_back();
    refused = Error::blocking_failed(why);
  } else if (now) {
    refused = Error::pool_exhausted(options_.max_threads);
  } else {
    queue_.push_back(ticket);  // a busy thread takes it when done
    return ticket;
  }
  std::move_only_function<void()> dropped = std::move(ticket->fn);
  ticket->state = Job::State::finished;
  lock.unlock();
  return std::unexpected(std::move(*refused));
}

template <class Change>
void BlockingPool::recount_locked(Job& job, Change change) {
  const bool before = uncounted(job);
  change(job);
  const bool after = uncounted(job);
  if (before == after) return;
  if (before) {
    --abandoned_;
    return;
  }
  ++abandoned_;
  // The thread no longer counts: queued calls may get one of their own.
  if (!queue_.empty() && idle_ == 0 && may_start_locked()) start_thread_locked(nullptr);
}

void BlockingPool::abandon(const Ticket& ticket) {
  if (!ticket) return;
  std::move_only_function<void()> dropped;
  std::unique_lock lock(mu_);
  switch (ticket->state) {
    case Job::State::queued:
      // Never starts; a thread that finds it in the queue passes it by.
      ticket->state = Job::State::abandoned;
      dropped = std::move(ticket->fn);
      break;
    case Job::State::running:
      recount_locked(*ticket, [](Job& j) { j.state = Job::State::abandoned_running; });
      break;
    default:
      break;
  }
  lock.unlock();
  // `dropped` goes here, off the pool's mutex: its captures may take locks of their own.
}

void BlockingPool::set_aside(bool aside) {
  BlockingPool* pool = t_pool;
  if (pool == nullptr || t_job == nullptr) return;
  std::lock_guard lock(pool->mu_);
  pool->recount_locked(*t_job, [aside](Job& j) { j.set_aside = aside; });
}

void BlockingPool::thread_main() {
  begin_runtime_thread(ThreadRole::blocking);
  std::unique_lock lock(mu_);
  for (;;) {
    while (!queue_.empty()) {
      Ticket job = std::move(queue_.front());
      queue_.pop_front();
      if (job->state != Job::State::queued) continue;  // abandoned before it started
      job->state = Job::State::running;
      std::move_only_function<void()> fn = std::move(job->fn);
      lock.unlock();
      t_pool = this;
      t_job = job.get();
      const unsigned long forks = fork_count();
      fn();
      t_job = nullptr;
      fn = nullptr;  // destroy the job's captures before going idle
      // The call forked, and this is the child: the pool is the parent's
      // (the child makes a runtime of its own), none of its other threads is
      // here, and one of them may have held its mutex at the fork. The thread
      // leaves at once, as the call's work is done, without touching the pool
      // again, rather than stay idle for keep_alive: it is the child's main
      // thread, whose end may be what ends the child.
      if (fork_count() != forks) return;
      lock.lock();
      if (uncounted(*job)) --abandoned_;
      job->set_aside = false;
      job->state = Job::State::finished;
      // A thread that ran an abandoned call was replaced meanwhile: one too many.
      if (threads_ - abandoned_ > options_.max_threads) {
        --threads_;
        exit_cv_.notify_all();
        return;
      }
    }
    if (shutdown_) break;
    ++idle_;
    bool woken = work_cv_.wait_for(lock, options_.keep_alive, [&] { return wakeups_ > 0 || shutdown_; });
    if (woken && wakeups_ > 0) {
      --wakeups_;  // the submit that claimed us already took us off idle_
      continue;
    }
    --idle_;
    if (!queue_.empty()) continue;
    break;
  }
  --threads_;
  exit_cv_.notify_all();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t BlockingPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

std::size_t BlockingPool::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

}  // namespace qel::rt::detail
