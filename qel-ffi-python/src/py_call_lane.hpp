#pragma once
// Python calls that go to the runtime's blocking pool.
//
// Calls queue in one process-wide lane, served by runners (pool jobs). A
// runner takes the interpreter lock first, then makes queued calls one after
// another without giving the lock back in between: a level of many quick
// Python calls runs on few threads, instead of handing the lock from thread
// to thread for each call. A runner that takes a call while others stay
// queued and no other runner is spare starts one more, which waits for the
// lock: should the call block (sleep, wait for I/O), it lets the lock go
// inside Python as usual and that runner takes the rest. No call waits behind
// one that blocks, and the calls of a concurrent level still overlap.
//
// A call abandoned before it starts (its waiter was cancelled: a time limit,
// an interrupted run) never starts, and its function is destroyed at once. A
// call abandoned while it runs goes on to its end; its pool thread is then no
// longer counted against the pool's maximum (see rt::run_blocking), and stops
// taking calls once this one ends.
#include <expected>
#include <functional>
#include <string>

#include "qel/base/rt.hpp"
#include "callbacks.hpp"

namespace qel::ffi {

using CallbackAnswer = std::expected<std::string, CallbackFailure>;

// Makes fn() on a pool thread with the interpreter lock held; fn is destroyed
// (with the lock) before the waiter resumes. rt::Error when no pool thread
// could be had.
rt::awaitable<std::expected<CallbackAnswer, rt::Error>> call_in_lane(
    std::move_only_function<CallbackAnswer()> fn);

}  // namespace qel::ffi
