#pragma once
// The one road from CPython into the module.
//
// Every method, module function, the constructor and module creation enter
// through run_entry: it counts the entry in the thread's lock depth (draining
// pending releases), runs the implementation, and turns its outcome into what
// CPython expects: a new reference, or nullptr with the exception set. A
// PyError becomes its Python exception; an InternalFailure, or any other C++
// exception, becomes the internal-failure exception. Nothing C++ ever crosses
// into CPython: should converting a failure fail in turn, the process aborts
// with "uncaught panic at ffi boundary". The one thing that passes is the
// forced unwind with which CPython ends a thread at interpreter shutdown: the
// entries are therefore not noexcept (see py_ref.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "py_error.hpp"

namespace qel::ffi {

using EntryBody = PyResult<Ref> (*)(void* context);

PyObject* run_entry(EntryBody body, void* context);

// Deallocation: failures are not contained; one that escapes aborts. The
// forced unwind of shutdown passes, as through the entries.
void run_dealloc(void (*body)(PyObject*), PyObject* object);

// Implementations: Impl(self, args, kwargs) and Impl(self).
using ArgsImpl = PyResult<Ref> (*)(PyObject* self, PyObject* args, PyObject* kwargs);
using NoArgsImpl = PyResult<Ref> (*)(PyObject* self);

template <ArgsImpl Impl>
PyObject* args_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  struct Call {
    PyObject *self, *args, *kwargs;
  } call{self, args, kwargs};
  return run_entry(
      [](void* c) {
        auto* k = static_cast<Call*>(c);
        return Impl(k->self, k->args, k->kwargs);
      },
      &call);
}

template <NoArgsImpl Impl>
PyObject* noargs_trampoline(PyObject* self, PyObject* /*unused*/) {
  return run_entry([](void* c) { return Impl(static_cast<PyObject*>(c)); }, self);
}

// Method table rows: the documentation carries the text signature.
inline PyMethodDef args_method_def(const Signature& sig, PyCFunctionWithKeywords fn) {
  return {sig.name().c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_VARARGS | METH_KEYWORDS, sig.doc()};
}
inline PyMethodDef noargs_method_def(const Signature& sig, PyCFunction fn) {
  return {sig.name().c_str(), fn, METH_NOARGS, sig.doc()};
}

// Results to Python.
PyResult<Ref> to_py_str(std::string_view s);
PyResult<Ref> to_py_bool(bool b);
PyResult<Ref> to_py_int(unsigned long long v);
PyResult<Ref> to_py_list(const std::vector<std::string>& items);
PyResult<Ref> py_none();

}  // namespace qel::ffi
