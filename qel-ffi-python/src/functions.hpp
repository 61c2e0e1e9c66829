#pragma once
// Implementations of the module functions (arguments read inside).
#include "py_error.hpp"

namespace qel::ffi::functions {

PyResult<Ref> register_agent_runner(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace qel::ffi::functions
