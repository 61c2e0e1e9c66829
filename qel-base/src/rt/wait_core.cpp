#include "rt/wait_core.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::rt::detail {

namespace asio = boost::asio;

struct WaitCore::Waiter {
  std::size_t need = 0;
  std::size_t got = 0;     // permits collected while at the head; guarded by the core's mu_
  bool queued = false;     // guarded by the core's mu_; whoever unqueues it completes it
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  // Posts the parked coroutine's resumption to its own executor. Called once.
  std::move_only_function<void(boost::system::error_code)> complete;
};

// Lives in the waiting coroutine's cancellation slot. It holds weak references
// only: a stale emission after the wait ended finds nothing to do.
struct WaitCore::CancelHandler {
  std::weak_ptr<WaitCore> core;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto c = core.lock();
    auto w = waiter.lock();
    if (c && w) c->cancel(w);
  }
};

namespace {
void wake(std::vector<std::shared_ptr<WaitCore::Waiter>>& woken) {
  for (auto& w : woken) w->complete(boost::system::error_code{});
}
}  // namespace

bool WaitCore::try_acquire(std::size_t n) {
  std::lock_guard lock(mu_);
  if (open_) return true;
  if (!waiters_.empty() || permits_ < n) return false;
  permits_ -= n;
  return true;
}

template <class Handler>
void WaitCore::start_wait(Handler handler, std::size_t n) {
  auto w = std::make_shared<Waiter>();
  w->need = n;
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::prefer(asio::get_associated_executor(handler),
                         asio::execution::outstanding_work.tracked);
  w->complete = [h = std::move(handler), ex](boost::system::error_code ec) mutable {
    asio::post(ex, asio::append(std::move(h), ec));
  };
  // The slot is installed before the waiter is queued: emissions come from the
  // waiting coroutine's executor, which is running us now, so none can race
  // with this setup.
  if (slot.is_connected()) slot.template emplace<CancelHandler>(weak_from_this(), w);

  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    if (open_ || (waiters_.empty() && permits_ >= n)) {
      if (!open_) permits_ -= n;
      woken.push_back(w);
    } else {
      w->queued = true;
      w->pos = waiters_.insert(waiters_.end(), w);
      grant_locked(woken);
    }
  }
  wake(woken);
}

awaitable<void> WaitCore::acquire(std::size_t n) {
  if (try_acquire(n)) co_return;
  // Keeps the core alive while parked. The initiation is a captureless lambda
  // on purpose: GCC 12 destroys a capturing lambda temporary twice when it
  // appears inside a co_await expression.
  std::shared_ptr<WaitCore> self = shared_from_this();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [](auto handler, WaitCore* core, std::size_t count) {
        core->start_wait(std::move(handler), count);
      },
      asio::use_awaitable, self.get(), n);
}

void WaitCore::grant_locked(std::vector<std::shared_ptr<Waiter>>& woken) {
  while (!waiters_.empty()) {
    auto& w = waiters_.front();
    if (!open_) {
      std::size_t take = std::min(w->need - w->got, permits_);
      w->got += take;
      permits_ -= take;
      if (w->got < w->need) break;
    }
    w->queued = false;
    woken.push_back(std::move(w));
    waiters_.pop_front();
  }
}

void WaitCore::cancel(const std::shared_ptr<Waiter>& w) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    if (!w->queued) return;  // already granted: the coroutine owns its permits
    w->queued = false;
    waiters_.erase(w->pos);
    permits_ += w->got;
    w->got = 0;
    grant_locked(woken);
  }
  w->complete(asio::error::operation_aborted);
  wake(woken);
}

void WaitCore::release(std::size_t n) {
  if (n == 0) return;
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    permits_ += n;
    grant_locked(woken);
  }
  wake(woken);
}

void WaitCore::open() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    open_ = true;
    grant_locked(woken);
  }
  wake(woken);
}

bool WaitCore::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t WaitCore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

std::size_t WaitCore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void WaitCore::abort_all() {
  std::list<std::shared_ptr<Waiter>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto& w : waiters_) {
      w->queued = false;
      permits_ += w->got;
      w->got = 0;
    }
    gone.swap(waiters_);
  }
  for (auto& w : gone) w->complete(asio::error::operation_aborted);
}

}  // namespace qel::rt::detail
