#pragma once
// Calling Python functions from native code: the tool function and the agent
// function are both called with two positional str and must return a str.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "py_error.hpp"

namespace qel::ffi {

// Why a callback gave no text.
struct CallbackFailure {
  // "Class: message" of the Python error (see describe()).
  std::string description;
  // Set when the callback raised the internal-failure exception: it is not an
  // error of the callback but must resume in the outer caller.
  std::optional<InternalFailure> internal;
};

// Calls fn(a, b) on any thread. Takes the interpreter lock the way a foreign
// thread does, only for building the arguments, the call, reading the result
// and describing an error; gives it back on every path.
std::expected<std::string, CallbackFailure> call_with_texts(PyObject* fn, std::string_view a,
                                                            std::string_view b);

// The registered agent function (register_agent_runner). When `given` holds an
// object other than None it wins; otherwise a new reference to the registered
// one, or RuntimeError when none was registered. Needs the interpreter lock.
PyResult<Ref> resolve_agent_function(PyObject* given);

// At import: registers the exit handler that lets go of the registered agent
// function at interpreter exit, on the main thread (its __del__ run, its files
// flushed). Exit handlers run last-registered first, so every one registered
// after the import (the module's own among them) may still run a task with
// it; one registered before the import finds none. One registered later than
// the handler ran is let go of as the interpreter clears `module`'s
// namespace. False with the exception set.
bool let_go_of_agent_at_exit(PyObject* module);

}  // namespace qel::ffi
