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

// At interpreter exit, on the main thread with the lock held, before the
// exit's releases: lets go of the registered agent function, so that it is
// freed with the other objects the module let go of (its __del__ run, its
// files flushed), within the exit's bound. A pattern call made by an exit
// handler after that finds none registered.
void let_go_of_registered_agent();

}  // namespace qel::ffi
