#pragma once
// Implementations of the methods of QelRuntime (arguments read inside; `self`
// is checked with extract_runtime_ref first).
#include "py_error.hpp"

namespace qel::ffi::methods {

// Facts and context.
PyResult<Ref> add_fact(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> query_facts(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> fact_count(PyObject* self);
PyResult<Ref> build_context(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> build_context_fast(PyObject* self, PyObject* args, PyObject* kwargs);

// Skills.
PyResult<Ref> ingest_skill(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> find_skill(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> report_outcome(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> list_skills(PyObject* self, PyObject* args, PyObject* kwargs);

// The memory file.
PyResult<Ref> persist_memory(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> load_memory(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace qel::ffi::methods
