#pragma once
// The Python tool function as the engine sees it: one call with the tool's name
// and its parameters, answering a JSON value or an error text.
//
// A call runs on the runtime's blocking pool: it takes the interpreter lock
// only for the Python call itself, so a deadline can abandon a tool that
// blocks (its late result is dropped; a call abandoned before it starts never
// starts) and the tools of one concurrent level run at the same time, on
// several threads. The pool job lets go of the tool function before the call
// reports back, so an entry that returns holds no reference of its own.
//
// A call that nothing else waits beside (execute_alone: no time limit, no
// other action of the run proceeding meanwhile) is made on the thread that
// drives the entry instead, sparing two thread hand-overs, when that thread is
// one that interpreter shutdown never ends (the main thread or a non-daemon
// thread; see DriveScope).
//
// A tool function that raises the internal-failure exception (for example by
// calling an entry that would block on the runtime from inside the run) does
// not answer an ordinary tool error: the failure is kept, every later call of
// this caller answers at once without calling Python, and the entry that runs
// the execution raises the failure once the run has ended.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qel/base/json.hpp"
#include "qel/base/rt_sync.hpp"
#include "py_error.hpp"

namespace qel::ffi {

class PyToolCall {
 public:
  // Takes over a reference to the tool function (any object; not checked).
  explicit PyToolCall(Ref tool_fn);

  // The parameters are read before the first wait (taken as their text).
  rt::awaitable<std::expected<json::Value, std::string>> execute(std::string tool, const json::Value& params);
  rt::awaitable<std::expected<json::Value, std::string>> execute_alone(std::string tool, const json::Value& params);

  // The internal failure a call resumed, if any; the entry raises it.
  std::optional<InternalFailure> internal_failure() const;

  // For the garbage collector (interpreter lock held): visits the tool
  // function while this caller alone holds it; a call still running (an
  // abandoned one, say) holds it too, and then it is not ours to report.
  int traverse(visitproc visit, void* arg) const {
    if (shared_.use_count() == 1 && shared_->fn) Py_VISIT(shared_->fn.get());
    return 0;
  }

 private:
  struct Shared {
    explicit Shared(Ref f) : fn(std::move(f)) {}
    bool failed() const {
      std::lock_guard lock(mu);
      return failure.has_value();
    }
    Ref fn;  // released on whatever thread drops the last holder (deferred without the lock)
    // Made by a call on the main thread: what its calls let go of is that call's.
    const bool main_call = in_main_call();
    mutable std::mutex mu;
    std::optional<InternalFailure> failure;  // guarded by mu
  };
  static rt::awaitable<std::expected<json::Value, std::string>> run(std::shared_ptr<Shared> shared,
                                                                    std::string tool, std::string params_text,
                                                                    bool here);
  std::shared_ptr<Shared> shared_;
};

}  // namespace qel::ffi
