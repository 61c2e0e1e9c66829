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

}  // namespace qel::rt::detail
