// block_on: the calling thread runs the top-level coroutine itself, through an
// executor whose queue only that thread drains. The executor names the shared
// runtime's io_context as its execution context, so timers and sockets made
// from it live in the runtime's reactor (the workers wait on them) and only
// their completions come back to the caller. When the coroutine has finished,
// the queue is handed over to a strand on the workers: anything still started
// on this executor (a detached coroutine, a late completion) runs on there
// instead of touching a thread that has left.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "qel/base/rt.hpp"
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

  // Runs queued functions on this thread until `done` is set by one of them.
  void run_until(const std::atomic<bool>& done) {
    for (;;) {
      std::deque<Fn> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        batch.swap(queue_);
      }
      while (!batch.empty()) {
        Fn f = std::move(batch.front());
        batch.pop_front();
        try {
          f();
        } catch (...) {
          // Completion handlers do not throw; one that does is dropped
          // rather than taking the caller's thread down.
        }
        f = nullptr;
        if (done.load(std::memory_order_acquire)) {
          std::lock_guard lock(mu_);
          while (!batch.empty()) {
            queue_.push_front(std::move(batch.back()));
            batch.pop_back();
          }
          return;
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
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept {
    return a.loop_ != b.loop_;
  }

 private:
  std::shared_ptr<CallerLoop> loop_;
};

static_assert(execution::is_executor<CallerExecutor>::value);

struct RoleScope {
  explicit RoleScope(ThreadRole role) noexcept : saved(thread_role()) { set_thread_role(role); }
  ~RoleScope() { set_thread_role(saved); }
  ThreadRole saved;
};

}  // namespace

std::expected<void, Error> drive(awaitable<void> top) {
  if (thread_role() != ThreadRole::none) return std::unexpected(Error::nested_block_on());
  auto rt = global_runtime();
  if (!rt) return std::unexpected(rt.error());

  RoleScope role(ThreadRole::driving);
  auto loop = std::make_shared<CallerLoop>((*rt)->io());
  std::atomic<bool> done{false};
  asio::co_spawn(asio::any_io_executor(CallerExecutor(loop)), std::move(top),
                 [&done](std::exception_ptr) { done.store(true, std::memory_order_release); });
  loop->run_until(done);
  loop->hand_over();
  return {};
}

}  // namespace qel::rt::detail
