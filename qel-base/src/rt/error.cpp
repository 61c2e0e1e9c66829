/*
 * Turns runtime failures into Error values, each an ErrorCode paired with a finished message. The
 * named factories serve callers that already know what went wrong; from_exception sorts an
 * exception by its type and reuses cancelled() for an aborted Asio operation.
 */
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "qel/base/rt_error.hpp"

namespace qel::rt {

Error Error::build_failed(const std::string& why) {
  return {ErrorCode::build_failed, fmt::format("building the asynchronous runtime failed: {}", why)};
}

Error Error::nested_block_on() {
  return {ErrorCode::nested_block_on,
          "cannot block on the asynchronous runtime from a thread that is already driving it"};
}

Error Error::timed_out() { return {ErrorCode::timed_out, "deadline has elapsed"}; }

Error Error::cancelled() { return {ErrorCode::cancelled, "task was cancelled"}; }

Error Error::already_joined() {
  return {ErrorCode::already_joined, "task result was already taken"};
}

Error Error::blocking_failed(const std::string& why) {
  return {ErrorCode::blocking_failed, fmt::format("starting a blocking thread failed: {}", why)};
}

Error Error::pool_exhausted(std::size_t threads) {
  return {ErrorCode::pool_exhausted,
          fmt::format("no blocking thread is free: all {} threads of the runtime's blocking pool are busy", threads)};
}

Error Error::forked() {
  return {ErrorCode::forked,
          "this process was forked while another thread was inside a call of the asynchronous runtime; "
          "the runtime cannot be used in the forked process"};
}

// A null pointer is answered first because rethrowing one is undefined. The rethrow then recovers
// the dynamic type, and system_error must be caught before its base std::exception, or an abort
// would read as task_failed.
Error Error::from_exception(const std::exception_ptr& e) {
  if (!e) return {ErrorCode::task_failed, "task failed: unknown exception"};
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // operation_aborted, which checkpoint() throws, becomes cancelled; connection_refused, say,
    // becomes task_failed with its text.
    if (err.code() == boost::asio::error::operation_aborted) return cancelled();
    return {ErrorCode::task_failed, fmt::format("task failed: {}", err.what())};
  } catch (const std::exception& err) {
    return {ErrorCode::task_failed, fmt::format("task failed: {}", err.what())};
  } catch (...) {
    return {ErrorCode::task_failed, "task failed: unknown exception"};
  }
}

}  // namespace qel::rt
