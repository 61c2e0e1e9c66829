#pragma once
// The memory engine's mutex and the interpreter lock.
//
// Python code may let the interpreter lock go between any two of its steps
// (the interpreter switches threads, a finalizer runs), so a thread that
// waited for the memory mutex while holding the interpreter lock could wait
// for ever on a thread that holds the mutex and wants the interpreter lock
// back (threading.current_thread on a thread's first blocking call, a signal
// handler, a log record). The mutex is therefore taken only once the
// interpreter lock is released, and nothing done while it is held waits for
// a Python thread: every Python object an entry needs is made before the
// mutex is taken or after it is given back.
#include <optional>
#include <type_traits>
#include <utility>

#include "py_ref.hpp"
#include "runtime_fields.hpp"

namespace qel::ffi {

// Runs fn(engine) with the memory mutex held and the interpreter lock
// released; fn must not touch Python. Needs the interpreter lock, and has it
// again when it returns or throws.
template <class F>
std::invoke_result_t<F&, memgine::Memgine&> with_memory(RuntimeFields& fields, F&& fn) {
  using R = std::invoke_result_t<F&, memgine::Memgine&>;
  GilRelease released;
  if constexpr (std::is_void_v<R>) {
    {
      auto engine = fields.memgine.lock();
      fn(*engine);
    }
    released.restore();
  } else {
    std::optional<R> out;
    {
      auto engine = fields.memgine.lock();
      out.emplace(fn(*engine));
    }
    released.restore();
    return std::move(*out);
  }
}

}  // namespace qel::ffi
