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

std::expected<void, Error> BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  if (idle_ > 0) {
    // Claim one idle thread for this job, so that several submits made
    // before it wakes each get a thread of their own.
    --idle_;
    ++wakeups_;
    queue_.push_back(std::move(job));
    work_cv_.notify_one();
    return {};
  }
  if (threads_ >= options_.max_threads) {
    queue_.push_back(std::move(job));  // a busy thread takes it when done
    return {};
  }
  ++threads_;
  lock.unlock();
  // The job waits in a holder so that it survives a thread that fails to start.
  auto holder = std::make_shared<std::move_only_function<void()>>(std::move(job));
  try {
    std::thread([this, holder]() mutable {
      auto first = std::move(*holder);
      holder.reset();
      thread_main(std::move(first));
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    lock.lock();
    --threads_;
    exit_cv_.notify_all();
    if (threads_ > 0 && *holder) {
      queue_.push_back(std::move(*holder));  // a running thread takes it
      return {};
    }
    return std::unexpected(Error::blocking_failed(os_error_text(e.code().value())));
  }
}

void BlockingPool::thread_main(std::move_only_function<void()> first) {
  set_thread_role(ThreadRole::blocking);
  first();
  first = nullptr;
  std::unique_lock lock(mu_);
  for (;;) {
    while (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // destroy the job's captures before going idle
      lock.lock();
    }
    if (shutdown_) break;
    ++idle_;
    bool woken = work_cv_.wait_for(lock, options_.keep_alive,
                                   [&] { return wakeups_ > 0 || shutdown_; });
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

}  // namespace qel::rt::detail
