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
// one that blocks, and the calls of a concurrent level still overlap. When
// the pool has no thread left for a runner, what a call does depends on its
// kind (CallKind).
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

// What is called, which decides what a call does when it needs a runner and
// every thread of the pool is busy.
enum class CallKind {
  // A tool function or a stream sink: waits until a pool thread is free.
  callback,
  // An agent function of a multi-agent run. The agents of a run may wait on
  // one another (a barrier, a queue between them): a call that waited for a
  // thread could wait for ever behind calls that wait for it. It fails at
  // once instead, with rt::ErrorCode::pool_exhausted. It may block on the
  // runtime itself (rt::AllowBlockOn): an agent that runs a pattern of its
  // own gets that run's result, since the run that called it holds no lock
  // across its agents' calls. A tool function may not: it runs under its
  // runtime object's execution lock, which a nested call could wait for.
  agent,
};

// Makes fn() on a pool thread with the interpreter lock held; fn is destroyed
// (with the lock) before the waiter resumes. rt::Error when no pool thread
// could be had (see CallKind).
rt::awaitable<std::expected<CallbackAnswer, rt::Error>> call_in_lane(
    std::move_only_function<CallbackAnswer()> fn, CallKind kind = CallKind::callback);

}  // namespace qel::ffi
