// qel_native: the extension module. Module creation and the module function
// table live here; the class QelRuntime has a file of its own.
#include <vector>

#include "callbacks.hpp"
#include "entries.hpp"
#include "functions.hpp"
#include "log_bridge.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi {

namespace {

#define QEL_ARGS(sig, impl) args_method_def(entries::sig, &args_trampoline<impl>)
#define QEL_NOARGS(sig, impl) noargs_method_def(entries::sig, &noargs_trampoline<impl>)

// The module functions, in registration order. A function joins the table
// once the part of the system it drives is built.
std::vector<PyMethodDef>& function_table() {
  static auto* table = new std::vector<PyMethodDef>{
      QEL_ARGS(kExecute, functions::execute),
      QEL_ARGS(kVerify, functions::verify),
      QEL_ARGS(kSimulate, functions::simulate),
      QEL_ARGS(kOptimize, functions::optimize),
      QEL_ARGS(kEquivalent, functions::equivalent),
      QEL_ARGS(kRegisterAgentRunner, functions::register_agent_runner),
      QEL_ARGS(kRunSwarm, functions::run_swarm),
      QEL_ARGS(kRunPipeline, functions::run_pipeline),
      QEL_ARGS(kRunSupervisor, functions::run_supervisor),
      QEL_ARGS(kRunMapReduce, functions::run_map_reduce),
      QEL_ARGS(kRunVote, functions::run_vote),
      QEL_ARGS(kCreateTask, functions::create_task),
      QEL_ARGS(kRunTask, functions::run_task),
      QEL_ARGS(kRunTaskLoop, functions::run_task_loop),
      QEL_NOARGS(kEnsureDreamTask, functions::ensure_dream_task),
      QEL_ARGS(kRankProposals, functions::rank_proposals),
  };
  return *table;
}

#undef QEL_ARGS
#undef QEL_NOARGS

// The module, created once per process and handed out again on later imports.
PyObject* g_module = nullptr;
bool g_filled = false;
int64_t g_interpreter = -1;

int64_t current_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// Sets the attribute and appends the name to __all__ (creating it first).
PyResult<void> add_exported(PyObject* module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) {
      return std::unexpected(PyError::fetch());
    }
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return std::unexpected(PyError::fetch());
  if (PyModule_AddObjectRef(module, name, value.get()) < 0) return std::unexpected(PyError::fetch());
  return {};
}

PyResult<Ref> create_module(PyObject* spec) {
  int64_t interp = current_interpreter();
  if (g_interpreter >= 0 && interp != g_interpreter) {
    return std::unexpected(
        PyError::import_error("qel_native cannot be imported into a second interpreter"));
  }
  if (g_module != nullptr) return Ref::borrow(g_module);
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return std::unexpected(PyError::fetch());
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return std::unexpected(PyError::fetch());
  return module;
}

PyResult<Ref> fill_module(PyObject* module) {
  if (g_filled) return py_none();  // the cached module: already filled
  Ref doc = Ref::steal(PyUnicode_FromString(""));
  if (!doc || PyModule_AddObjectRef(module, "__doc__", doc.get()) < 0) {
    return std::unexpected(PyError::fetch());
  }
  if (PyModule_AddStringConstant(module, "__version__", QEL_VERSION) < 0) {
    return std::unexpected(PyError::fetch());
  }
  if (auto r = add_exported(module, "QelRuntime", Ref::borrow(qelruntime_type_object())); !r) {
    return std::unexpected(std::move(r).error());
  }
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return std::unexpected(PyError::fetch());
  for (PyMethodDef& def : function_table()) {
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!fn) return std::unexpected(PyError::fetch());
    if (auto r = add_exported(module, def.ml_name, std::move(fn)); !r) return std::unexpected(std::move(r).error());
  }
  if (!let_go_of_agent_at_exit(module)) return std::unexpected(PyError::fetch());
  note_main_thread();
  // The engine's log events go to Python's logging from here on.
  if (!log_bridge::install()) return std::unexpected(PyError::fetch());
  g_filled = true;
  g_module = Ref::borrow(module).release();  // kept for the rest of the process
  g_interpreter = current_interpreter();
  return py_none();
}

// Not noexcept, like the entries (see trampoline.hpp).
PyObject* create_slot(PyObject* spec, PyModuleDef*) {
  return noargs_trampoline<create_module>(spec, nullptr);
}

int exec_slot(PyObject* module) {
  PyObject* done = noargs_trampoline<fill_module>(module, nullptr);
  Py_XDECREF(done);
  return done ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_slot)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_slot)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qel_native",
    nullptr,  // the docstring is set by the exec slot (an empty one)
    0,        // no per-module state
    nullptr,  // functions are added by the exec slot, in order, into __all__
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace qel::ffi

// Multi-phase initialisation: the import machinery calls the create and exec
// slots with the module spec.
PyMODINIT_FUNC PyInit_qel_native() { return PyModuleDef_Init(&qel::ffi::module_def); }
