#pragma once
// Helpers shared by the runtime's tests.
#include <chrono>
#include <expected>
#include <stdexcept>
#include <gtest/gtest.h>

#include "qel/base/rt.hpp"
#include "test_wait.hpp"

namespace qel::rt::testing {

using namespace std::chrono_literals;

// block_on with a deadline: work that has not finished when it passes is
// stopped (cancelled where it waits) and the test fails, instead of the
// calling thread waiting for ever.
template <class T>
std::expected<T, Error> block_on_within(awaitable<T> work, qel::testing::WaitLimit limit = qel::testing::kWaitLimit) {
  StopSource stop;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  auto r = block_on(std::move(work), stop, 50ms, [&] {
    if (!late && std::chrono::steady_clock::now() >= deadline) {
      late = true;
      stop.request_stop();
    }
  });
  if (late) {
    ADD_FAILURE() << "the work did not finish within "
                  << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s: stopped";
  }
  return r;
}

// Runs a test coroutine to its end; fails the test when block_on itself fails
// or the work does not end before the deadline.
template <class T>
T run(awaitable<T> work, qel::testing::WaitLimit limit = qel::testing::kWaitLimit) {
  auto r = block_on_within(std::move(work), limit);
  if (!r) {
    ADD_FAILURE() << "block_on failed: " << r.error().message;
    throw std::runtime_error("block_on failed");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// From a coroutine: true once cond() holds, polled every millisecond; false
// when it still does not at the deadline.
template <class Cond>
awaitable<bool> eventually(Cond cond, qel::testing::WaitLimit limit = qel::testing::kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return static_cast<bool>(cond());
    co_await sleep_for(1ms);
  }
  co_return true;
}

// Lets other coroutines on the same executor run.
inline awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                             boost::asio::use_awaitable);
}

}  // namespace qel::rt::testing
