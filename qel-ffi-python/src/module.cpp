// qel_native: the extension module. Module-level objects live here; each
// Python-facing type has a file of its own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(+[](PyObject* m) -> int {
       return PyModule_AddStringConstant(m, "__version__", QEL_VERSION);
     })},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qel_native",
    "Native core of the qel agent runtime.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qel_native() { return PyModuleDef_Init(&module_def); }
