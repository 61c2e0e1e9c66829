#pragma once
// Helpers shared by the runtime's tests.
#include <chrono>
#include <expected>
#include <stdexcept>
#include <gtest/gtest.h>

#include "qel/base/rt.hpp"

namespace qel::rt::testing {

using namespace std::chrono_literals;

// Runs a test coroutine to its end; fails the test when block_on itself fails.
template <class T>
T run(awaitable<T> work) {
  auto r = block_on(std::move(work));
  if (!r) {
    ADD_FAILURE() << "block_on failed: " << r.error().message;
    throw std::runtime_error("block_on failed");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Lets other coroutines on the same executor run.
inline awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                             boost::asio::use_awaitable);
}

}  // namespace qel::rt::testing
