// A worker that blocks hands its part on to a stand-in thread for the wait.
#include <atomic>
#include <chrono>
#include <thread>

#include "qel/base/rt.hpp"
#include "rt/runtime.hpp"
#include "rt/thread_role.hpp"

namespace qel::rt::detail {

void wait_in_place(const std::function<void()>& wait, const std::function<bool()>& ready) {
  Runtime* runtime = thread_role() == ThreadRole::worker ? global_runtime().value_or(nullptr) : nullptr;
  if (runtime == nullptr) {
    // Not a worker: the workers run the awaited work while this thread waits.
    wait();
    return;
  }
  boost::asio::io_context& io = runtime->io();
  std::atomic<bool> over{false};
  std::thread stand_in;
  try {
    stand_in = std::thread([&io, &over] {
      begin_runtime_thread(ThreadRole::worker);
      // Short turns, so that the stand-in leaves soon after the wait is over.
      while (!over.load(std::memory_order_acquire) && !io.stopped()) {
        try {
          io.run_one_for(std::chrono::milliseconds(5));
        } catch (...) {
          // A handler that throws must not end the stand-in early.
        }
      }
    });
  } catch (...) {
    // No thread to hand over to: this thread serves the runtime itself until
    // the work has ended, rather than wait for a worker that may never come.
    while (!ready() && !io.stopped()) {
      try {
        io.run_one_for(std::chrono::milliseconds(5));
      } catch (...) {
      }
    }
    wait();
    return;
  }
  try {
    wait();
  } catch (...) {
    over.store(true, std::memory_order_release);
    stand_in.join();
    throw;
  }
  over.store(true, std::memory_order_release);
  stand_in.join();
}

}  // namespace qel::rt::detail
