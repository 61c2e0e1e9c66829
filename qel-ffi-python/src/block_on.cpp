#include "block_on.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "callbacks.hpp"
#include "qel/base/rt_driving.hpp"

namespace qel::ffi {

namespace {

thread_local DriveScope* t_current = nullptr;

// How the process ends once the interpreter is gone, when a signal handler's
// SystemExit or KeyboardInterrupt stopped the exit's releases (an exit
// handler's exception alone leaves the status as it is): with its status, or
// by SIGINT, as Python ends on a KeyboardInterrupt it did not catch.
int g_exit_status = 0;
bool g_exit_by_sigint = false;
bool g_exit_stopped = false;  // a signal handler's exception stopped the exit's work

// Registered with Py_AtExit: runs when the interpreter has ended (no Python).
void end_as_raised() {
  std::fflush(nullptr);
  if (g_exit_by_sigint) {
    std::signal(SIGINT, SIG_DFL);
    kill(getpid(), SIGINT);
    g_exit_status = 128 + SIGINT;  // only if that did not end the process
  }
  std::exit(g_exit_status);
}

// With the exception set: a SystemExit or a KeyboardInterrupt is taken as
// how the process ends (a KeyboardInterrupt shown as Python shows one, a
// SystemExit's text code written to stderr). False, the exception left set,
// for any other exception.
bool end_as_raised_later() {
  const bool sigint = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
  if (!sigint && !PyErr_ExceptionMatches(PyExc_SystemExit)) return false;
  if (Py_AtExit(end_as_raised) != 0) return false;
  g_exit_stopped = true;
  if (sigint) {
    g_exit_by_sigint = true;
    PyErr_Print();
    return true;
  }
  EntryDepth depth;  // what is let go of here is released here
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref owned[] = {Ref::steal(type), Ref::steal(value), Ref::steal(tb)};
  Ref code = value != nullptr ? Ref::steal(PyObject_GetAttrString(value, "code")) : Ref();
  if (!code || code.get() == Py_None) {
    g_exit_status = 0;
  } else if (PyLong_Check(code.get())) {
    g_exit_status = static_cast<int>(PyLong_AsLong(code.get()));
  } else {
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    if (err != nullptr && err != Py_None && PyFile_WriteObject(code.get(), err, Py_PRINT_RAW) == 0) {
      PyFile_WriteString("\n", err);
    }
    g_exit_status = 1;
  }
  PyErr_Clear();
  return true;
}

// A signal handler raised while the exit waited for a runtime thread that
// gives its Python thread state back (see mark_interpreter_exiting): that
// thread may still take the interpreter lock, so the interpreter cannot shut
// down. The process ends here, as the exception asks (as end_as_raised would
// once the interpreter has gone), with what Python holds for stdout and stderr
// written.
[[noreturn]] void end_now_as_raised() {
  if (!end_as_raised_later()) {
    PyErr_Print();
    g_exit_status = 1;
  }
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream != nullptr && stream != Py_None) Ref flushed = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
    PyErr_Clear();
  }
  std::fflush(nullptr);
  if (g_exit_by_sigint) {
    std::signal(SIGINT, SIG_DFL);
    kill(getpid(), SIGINT);
    _exit(128 + SIGINT);  // only if that did not end the process
  }
  // Not std::exit: the static destructors may wait for the runtime's threads,
  // that one among them.
  _exit(g_exit_status);
}

PyObject* on_exit(PyObject*, PyObject*) {
  const bool whole = release_queued_at_exit();  // while a __del__ may still call the module
  // A Ctrl-C (or a SIGTERM handler's SystemExit) that stopped the releases
  // ends the wait for a leaving thread too: one signal ends the exit.
  const bool asked_to_end = !whole && PyErr_Occurred() != nullptr &&
                            (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit));
  if (!mark_interpreter_exiting(asked_to_end)) end_now_as_raised();
  // Ctrl-C stopped it: the process ends as it asked, or (another exception)
  // it is shown as any exit handler's.
  if (!whole && !end_as_raised_later()) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

bool end_exit_as_raised() { return end_as_raised_later(); }

bool exit_work_stopped() noexcept { return g_exit_stopped; }

void watch_interpreter_exit() {
  static bool watched = false;
  if (watched) return;
  watched = true;
  static PyMethodDef def = {"_qel_native_exiting", on_exit, METH_NOARGS, nullptr};
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref fn = Ref::steal(PyCFunction_New(&def, nullptr));
  Ref done = atexit && fn ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())) : Ref();
  if (!done) PyErr_Clear();
}

DriveScope::DriveScope() : outer_(t_current) {
  watch_interpreter_exit();
  // The work may let go of Python objects on the runtime's threads while
  // every Python thread waits: the release thread takes them. Ctrl-C that
  // came as it started (its start runs Python code) ends the call at once.
  if (!ensure_release_thread(/*only_when_queued=*/false, /*keep_interruption=*/true)) interrupt(PyError::fetch());
  main_thread_ = on_main_thread();
  t_current = this;
}

DriveScope::~DriveScope() { t_current = outer_; }

DriveScope* DriveScope::current() noexcept { return t_current; }

void DriveScope::interrupt(PyError e) {
  if (!interruption_) interruption_ = std::move(e);
  stop_.request_stop();
}

bool may_call_here() noexcept { return t_current != nullptr && rt::on_block_on_thread(); }

rt::awaitable<void> call_here(std::move_only_function<void()> fn) {
  auto job = [fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (abi::__forced_unwind&) {
      // Interpreter shutdown ends this thread: the entry's own lock release
      // must not take the lock back on the way up.
      note_thread_ended_by_shutdown();
      throw;
    }
  };
  co_await rt::call_on_driving_thread(std::move(job));
}

namespace detail {

namespace {

// With the lock held and the depth counted: runs Python's handlers of the
// signals that arrived; their exception, if any.
std::optional<PyError> run_signal_handlers() {
  if (PyErr_CheckSignals() == 0) return std::nullopt;
  return PyError::fetch();
}

}  // namespace

void check_signals(DriveScope& scope, PyThreadState* state) {
  if (scope.stop().stop_requested()) return;
  // The main thread: interpreter shutdown never ends it here.
  PyEval_RestoreThread(state);
  std::optional<PyError> raised;
  {
    EntryDepth depth;
    raised = run_signal_handlers();
  }
  PyEval_SaveThread();
  if (raised) scope.interrupt(std::move(*raised));
}

}  // namespace detail

}  // namespace qel::ffi
