/*
 * Gives callers their way into the shared runtime, and the basic coroutines that run on it.
 * Functions that need the runtime ask global_runtime() first and return its error unchanged, so a
 * refused runtime is a value rather than an exception. checkpoint, the sleeps and join_all instead
 * take the executor of the coroutine that awaits them, and report cancellation by throwing.
 */
#include "qel/base/rt.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>

#include "rt/runtime.hpp"
#include "rt/thread_role.hpp"

namespace qel::rt {

namespace asio = boost::asio;

namespace detail {

// Each call makes a new strand: handlers of one task never overlap though any worker may run them,
// while two tasks can run in parallel.
std::expected<asio::any_io_executor, Error> task_executor() {
  auto rt = global_runtime();
  if (!rt) return std::unexpected(rt.error());
  return asio::any_io_executor(asio::make_strand((*rt)->io()));
}

std::expected<std::shared_ptr<BlockingTicket>, Error> submit_blocking(std::move_only_function<void()> job) {
  auto rt = global_runtime();
  if (!rt) return std::unexpected(rt.error());
  return (*rt)->blocking().submit(std::move(job));
}

std::expected<std::shared_ptr<BlockingTicket>, Error> submit_blocking_now(std::move_only_function<void()> job) {
  auto rt = global_runtime();
  if (!rt) return std::unexpected(rt.error());
  return (*rt)->blocking().submit_now(std::move(job));
}

// Goes through the ticket's own pool, not global_runtime(), which in a forked child may refuse or
// name another runtime.
void abandon_blocking(const std::shared_ptr<BlockingTicket>& ticket) noexcept {
  if (ticket && ticket->pool) ticket->pool->abandon(ticket);
}

}  // namespace detail

bool in_runtime_thread() noexcept { return detail::thread_role() != detail::ThreadRole::none; }

bool on_block_on_thread() noexcept { return detail::thread_role() == detail::ThreadRole::driving; }

std::expected<std::size_t, Error> worker_count() {
  auto rt = detail::global_runtime();
  if (!rt) return std::unexpected(rt.error());
  return (*rt)->worker_count();
}

// No strand here: handlers posted to this executor may run on several workers at once.
std::expected<asio::any_io_executor, Error> io_executor() {
  auto rt = detail::global_runtime();
  if (!rt) return std::unexpected(rt.error());
  return asio::any_io_executor((*rt)->io().get_executor());
}

namespace {
awaitable<void> swallow(awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (...) {
  }
}
}  // namespace

// Success means only that the work was handed over; swallow() drops whatever it throws.
std::expected<void, Error> spawn_detached(awaitable<void> work) {
  auto ex = detail::task_executor();
  if (!ex) return std::unexpected(ex.error());
  asio::co_spawn(*ex, swallow(std::move(work)), asio::detached);
  return {};
}

awaitable<void> checkpoint() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  // Read after the post has resumed, so a stop that came while this coroutine was queued is seen
  // too.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> sleep_until(TimePoint t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> join_all(std::vector<awaitable<void>> works) {
  if (works.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(detail::start_child(ex, std::move(works[0])));
  std::vector<Op> ops;
  ops.reserve(works.size());
  for (auto& w : works) ops.push_back(detail::start_child(ex, std::move(w)));
  // Resumes only when every child has completed, even if one failed early.
  auto [order, spawn_errors, outcomes] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  for (auto& e : spawn_errors) {
    if (e) std::rethrow_exception(e);
  }
  // Outcomes follow the order of works, not of completion: index 0 is taken first even if it
  // finished last.
  for (auto& o : outcomes) o.take();
}

}  // namespace qel::rt
