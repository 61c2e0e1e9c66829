#pragma once
// Failures of the shared asynchronous runtime, as values. Kept apart from rt.hpp
// so that code which only passes these errors along need not include Asio.
#include <cstddef>
#include <exception>
#include <string>

namespace qel::rt {

enum class ErrorCode {
  build_failed,     // the shared runtime could not be built (its threads did not start)
  nested_block_on,  // block_on from a thread that already drives the runtime
  timed_out,        // with_timeout: the deadline passed before the work finished
  cancelled,        // the work was cancelled (an aborted task, a cancelled wait)
  task_failed,      // an exception escaped a spawned task, a blocking call or block_on's work
  already_joined,   // a task's result was already taken by an earlier join
  blocking_failed,  // the blocking pool could not start a thread for the call
  pool_exhausted,   // a call that may not wait for a thread found every blocking thread busy
  forked,           // this process was forked while another thread was inside the runtime
};

// One runtime failure: what kind, and the text shown to users (context included).
struct Error {
  ErrorCode code;
  std::string message;

  const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const Error&, const Error&) = default;

  static Error build_failed(const std::string& why);
  static Error nested_block_on();
  static Error timed_out();
  static Error cancelled();
  static Error already_joined();
  static Error blocking_failed(const std::string& why);
  // `threads`: the blocking pool's maximum, named in the text.
  static Error pool_exhausted(std::size_t threads);
  static Error forked();
  // The error for an exception that escaped the runtime's work: a cancellation
  // (operation_aborted) becomes `cancelled`, anything else `task_failed` with
  // the exception's text.
  static Error from_exception(const std::exception_ptr& e);
};

}  // namespace qel::rt
