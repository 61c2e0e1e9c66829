#pragma once
// Driving coroutines from tests, and a rate limiter's sleep that moves a
// manual clock instead of waiting.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../../qel-base/tests/rt_test_util.hpp"
#include "qel/base/rt.hpp"
#include "qel/base/time.hpp"

namespace qel::engine::testing {

// Runs the work to its end; a failed block_on, or work that does not end
// before the deadline (then it is stopped), fails the test.
template <class T>
T block(rt::awaitable<T> work) {
  auto r = rt::testing::block_on_within(std::move(work));
  if (!r) {
    ADD_FAILURE() << "block_on failed: " << r.error().message;
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Records each requested sleep and advances the clock by it.
struct ClockSleeper {
  std::shared_ptr<time::ManualClock> clock;
  std::shared_ptr<std::vector<time::Duration>> slept = std::make_shared<std::vector<time::Duration>>();

  auto fn() const {
    return [clock = clock, slept = slept](time::Duration d) -> rt::awaitable<void> {
      slept->push_back(d);
      clock->advance(d);
      co_return;
    };
  }
};

}  // namespace qel::engine::testing
