#include "callbacks.hpp"

#include "args.hpp"
#include "block_on.hpp"
#include "guarded.hpp"
#include "entries.hpp"
#include "functions.hpp"
#include "trampoline.hpp"

namespace qel::ffi {

namespace {

// The registered agent function: empty at import, replaced by each
// register_agent_runner, let go of as the interpreter ends (see
// let_go_of_agent_at_exit). Leaked on purpose once the module's namespace
// has been cleared: one registered after that (by a __del__ run later in
// the interpreter's end) must not be released after the interpreter has
// gone.
Guarded<Ref>& registered_agent() {
  static auto* slot = new Guarded<Ref>();
  return *slot;
}

void let_go_of_registered() {
  PyObject* fn = nullptr;
  {
    auto slot = registered_agent().lock();
    fn = std::exchange(*slot, Ref()).release();
  }
  // Released after unlocking: its __del__ may register again. Freed here,
  // on this thread: the exit's releases may have ended already.
  Py_XDECREF(fn);
}

PyObject* let_go_at_exit(PyObject*, PyObject*) {
  let_go_of_registered();
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// Run by the interpreter as it frees the object that let_go_of_agent_at_exit
// put in the module's namespace, with the interpreter lock held.
void let_go_as_freed(PyObject*) { let_go_of_registered(); }

}  // namespace

bool let_go_of_agent_at_exit(PyObject* module) {
  static PyMethodDef def = {"_qel_native_agent_exit", let_go_at_exit, METH_NOARGS, nullptr};
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref fn = Ref::steal(PyCFunction_New(&def, nullptr));
  Ref done = atexit && fn ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())) : Ref();
  if (!done) return false;
  // A function registered after that handler ran (by an exit handler that
  // the program registered before the import, which runs after the
  // module's own) is let go of as the interpreter clears the modules'
  // namespaces: later, with less of Python left to its __del__ (builtins
  // added after start-up, such as open, are gone), but its objects' own
  // ends (a file flushed as it is closed) run all the same.
  Ref release = Ref::steal(PyCapsule_New(&registered_agent(), "qel_native._agent_release", let_go_as_freed));
  return release && PyModule_AddObjectRef(module, "_agent_release", release.get()) == 0;
}

std::expected<std::string, CallbackFailure> call_with_texts(PyObject* fn, std::string_view a,
                                                            std::string_view b) {
  if (!python_reachable()) {
    return std::unexpected(CallbackFailure{std::string(kShuttingDown), {}});
  }
  GilAcquire gil;
  auto failed = [](PyError e) {
    CallbackFailure f;
    f.internal = resumed_internal_failure(e);
    if (f.internal) return std::unexpected(std::move(f));
    f.description = describe(e);
    // Reached a callback made on the thread that drives the call: it
    // interrupts the whole call, not just this tool.
    DriveScope* scope = DriveScope::current();
    if (scope && rt::on_block_on_thread() && ends_the_call(e)) {
      scope->interrupt(std::move(e));
    }
    return std::unexpected(std::move(f));
  };
  auto first = to_py_str(a);
  if (!first) return failed(std::move(first).error());
  auto second = to_py_str(b);
  if (!second) return failed(std::move(second).error());
  Ref args = Ref::steal(PyTuple_Pack(2, first->get(), second->get()));
  if (!args) return failed(PyError::fetch());
  Ref result = Ref::steal(PyObject_Call(fn, args.get(), nullptr));
  if (!result) return failed(PyError::fetch());
  auto text = Text::convert(result.get());
  if (!text) return failed(std::move(text).error());
  return std::move(*text);
}

PyResult<Ref> resolve_agent_function(PyObject* given) {
  if (given != nullptr && given != Py_None) return Ref::borrow(given);
  Ref fn;
  {
    auto slot = registered_agent().lock();
    fn = slot->clone();
  }
  if (!fn) {
    return std::unexpected(
        PyError::runtime_error("no agent runner: pass agent_fn or call register_agent_runner() first"));
  }
  return fn;
}

namespace functions {

PyResult<Ref> register_agent_runner(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Object>(entries::kRegisterAgentRunner, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  watch_interpreter_exit();  // which lets go of it
  Ref previous;
  {
    auto slot = registered_agent().lock();
    previous = std::exchange(*slot, std::move(std::get<0>(*a)));
  }
  // Released after unlocking: dropping it may run Python code that registers again.
  previous.reset();
  return py_none();
}

}  // namespace functions

}  // namespace qel::ffi
