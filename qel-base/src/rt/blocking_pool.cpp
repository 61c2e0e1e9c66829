#include "rt/blocking_pool.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include "qel/base/os_error.hpp"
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

std::expected<BlockingPool::Ticket, Error> BlockingPool::submit(std::move_only_function<void()> job) {
  auto ticket = std::make_shared<Job>();
  ticket->pool = this;
  ticket->fn = std::move(job);
  std::unique_lock lock(mu_);
  queue_.push_back(ticket);
  if (idle_ > 0) {
    // Claim one idle thread for this job, so that several submits made
    // before it wakes each get a thread of their own.
    --idle_;
    ++wakeups_;
    work_cv_.notify_one();
    return ticket;
  }
  if (!may_start_locked()) return ticket;  // a busy thread takes it when done
  std::string why;
  if (start_thread_locked(&why) || threads_ > 0) return ticket;  // else a running thread takes it
  queue_.pop_back();
  std::move_only_function<void()> dropped = std::move(ticket->fn);
  ticket->state = Job::State::finished;
  lock.unlock();
  return std::unexpected(Error::blocking_failed(why));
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
      ticket->state = Job::State::abandoned_running;
      ++abandoned_;
      // The thread no longer counts: queued calls may get one of their own.
      if (!queue_.empty() && idle_ == 0 && may_start_locked()) start_thread_locked(nullptr);
      break;
    default:
      break;
  }
  lock.unlock();
  // `dropped` goes here, off the pool's mutex: its captures may take locks of their own.
}

void BlockingPool::thread_main() {
  set_thread_role(ThreadRole::blocking);
  std::unique_lock lock(mu_);
  for (;;) {
    while (!queue_.empty()) {
      Ticket job = std::move(queue_.front());
      queue_.pop_front();
      if (job->state != Job::State::queued) continue;  // abandoned before it started
      job->state = Job::State::running;
      std::move_only_function<void()> fn = std::move(job->fn);
      lock.unlock();
      fn();
      fn = nullptr;  // destroy the job's captures before going idle
      lock.lock();
      if (job->state == Job::State::abandoned_running) --abandoned_;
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
