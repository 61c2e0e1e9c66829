#pragma once
// The class QelRuntime: one instance is the long-lived handle on one engine
// runtime and one memory engine (see runtime_fields.hpp).
#include "py_error.hpp"

namespace qel::ffi {

struct RuntimeFields;

// The instance layout. The fields are built before the object is allocated
// and owned by it; methods borrow them for the duration of a call.
struct QelRuntimeObject {
  PyObject_HEAD
  RuntimeFields* fields;
};

// The class object, created from its type spec on first use and kept for
// the life of the process. Throws InternalFailure when it cannot be created.
PyObject* qelruntime_type_object();

// The first step of every method: `obj` must be a QelRuntime (or a subtype);
// the fields stay valid while the caller holds `obj`. Any number of methods may
// share one instance at once: each field protects itself.
PyResult<RuntimeFields*> extract_runtime_ref(PyObject* obj);

}  // namespace qel::ffi
