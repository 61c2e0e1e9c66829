#pragma once
// What the current thread does for the shared runtime. A thread with any role
// other than `none` must not block on the runtime: it would wait for work that
// it is itself meant to run.
namespace qel::rt::detail {

enum class ThreadRole {
  none,      // a thread of the host
  worker,    // one of the runtime's worker threads
  blocking,  // a thread of the blocking pool
  driving,   // a host thread inside block_on
};

ThreadRole thread_role() noexcept;
void set_thread_role(ThreadRole role) noexcept;
// The first step of a thread the runtime starts (worker, stand-in, blocking
// pool): sets its role, and makes its thread-local data exist now, while
// there is room (see qel/base/thread_locals.hpp).
void begin_runtime_thread(ThreadRole role) noexcept;

}  // namespace qel::rt::detail
