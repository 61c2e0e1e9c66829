#pragma once
// The browser methods of QelRuntime: browser_run and browser_close.
#include "args.hpp"
#include "py_error.hpp"

namespace qel::ffi::entries {

extern const Signature kBrowserClose;
extern const Signature kBrowserRun;

}  // namespace qel::ffi::entries

namespace qel::ffi::methods {

PyResult<Ref> browser_run(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> browser_close(PyObject* self);

}  // namespace qel::ffi::methods
