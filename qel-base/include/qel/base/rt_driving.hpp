#pragma once
// Calls made on the thread that drives a block_on, outside the work's
// coroutines (see block_on in rt.hpp).
#include <functional>

#include "qel/base/rt.hpp"

namespace qel::rt {

// Runs fn on the thread that drives the calling work (the thread inside
// block_on), as a step of its own between the work's steps rather than inside
// the calling coroutine, and resumes when it has returned. For calls into a
// host that may end the thread inside them (a Python interpreter at shutdown
// ends a thread that waits for its lock): that forced unwind then passes up
// through block_on to the host, instead of into the coroutine's frames, which
// cannot let it through. An exception fn throws is rethrown here. Cancelled
// while it waits to run, fn never runs. Only from work that block_on drives
// (on_block_on_thread()); elsewhere it throws std::logic_error.
awaitable<void> call_on_driving_thread(std::move_only_function<void()> fn);

}  // namespace qel::rt
