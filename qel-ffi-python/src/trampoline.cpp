#include "trampoline.hpp"

#include <cxxabi.h>

#include <new>
#include <stdexcept>

#include "block_on.hpp"
#include "log_bridge.hpp"

namespace qel::ffi {

namespace {

// Turns a contained failure into the Python exception; must not throw.
void raise_internal(const std::optional<std::string>& text) noexcept {
  try {
    raise_internal_failure(text);
  } catch (...) {
    abort_at_boundary();
  }
}

// With a signal handler's exception set: it ends the call in place of `out`,
// whose exception, if the call raised one, becomes its context.
PyResult<Ref> ended_by_signal(PyResult<Ref> out) {
  PyError now = PyError::fetch();
  if (!out && now.raised) {
    std::move(out).error().raise();
    if (PyErr_Occurred()) {
      PyError before = PyError::fetch();
      if (before.raised && before.raised.get() != now.raised.get()) {
        PyException_SetContext(now.raised.get(), before.raised.release());
      }
    }
  }
  return std::unexpected(std::move(now));
}

// The entry's body, its outcome turned into what CPython expects.
PyObject* run_body(EntryBody body, void* context) {
  try {
    PyResult<Ref> out = body(context);
    // The call's log events reach logging before it returns, on its thread.
    // An exception that leaves the handlers (a signal handler's: Ctrl-C, a
    // SystemExit, raised while they ran) ends the call in place of its own
    // outcome, as it would end a logging call in Python.
    if (!log_bridge::flush()) out = std::unexpected(PyError::fetch());
    // What the call gave up and left pending goes before it returns, or to
    // the release thread (a thread other than the main one releases nothing
    // that may run code inside a destructor), which is started here, where
    // shutdown may end the thread, if it has not been yet. The start runs
    // Python code: the handlers of signals that came during the call run
    // before it, and an exception one raises inside it (Ctrl-C that came
    // meanwhile) is not lost with the start; either ends the call.
    drain_pending_releases();
    if (PyErr_CheckSignals() != 0) out = ended_by_signal(std::move(out));
    if (!ensure_release_thread(/*only_when_queued=*/true, /*keep_interruption=*/true)) {
      out = ended_by_signal(std::move(out));
    }
    if (out) return out->release();
    std::move(out).error().raise();
    return nullptr;
  } catch (abi::__forced_unwind&) {
    // Interpreter shutdown ends this thread (see py_ref.hpp): let it go.
    throw;
  } catch (Interrupted& i) {
    std::move(i.error).raise();
  } catch (const InternalFailure& f) {
    raise_internal(f.text());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();  // a preallocated exception: raising it needs no memory
  } catch (const std::length_error&) {
    PyErr_NoMemory();  // a size beyond what a container can hold
  } catch (const std::exception& e) {
    raise_internal(std::string(e.what()));
  } catch (...) {
    raise_internal(std::nullopt);
  }
  return nullptr;
}

// On the main thread, before a call frees what it let go of: the handlers of
// signals that came meanwhile run here, not inside a __del__ that the release
// runs (where their exception would be swallowed), and their exception ends
// the call in place of its outcome, the one on its way out as its context.
PyObject* handle_signals_before_release(PyObject* out) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (PyErr_CheckSignals() == 0) {
    PyErr_Restore(type, value, tb);
    return out;
  }
  Py_XDECREF(out);
  if (type != nullptr) chain_onto_raised(type, value, tb);
  return nullptr;
}

}  // namespace

PyObject* run_entry(EntryBody body, void* context) {
  // First, so that it ends last: nothing the entry does outlives it.
  MainThreadEntry main_entry;
  // A thread that would queue more for the release thread than it is bound
  // to hold waits here, where it holds nothing of the module.
  wait_for_release_room();
  EntryDepth depth;
  ReleaseThreadCall counted;
  log_bridge::EntryScope log_scope;
  if (!log_scope.ok()) return nullptr;
  const std::optional<std::uint64_t> main_call = begin_main_call();
  PyObject* out = run_body(body, context);
  // A call on the main thread frees what it let go of before it returns,
  // however it ended (see py_ref.hpp).
  if (main_call) {
    out = handle_signals_before_release(out);
    release_let_go_since(*main_call);
  }
  return out;
}

void run_dealloc(void (*body)(PyObject*), PyObject* object) {
  EntryDepth depth;
  try {
    body(object);
    drain_pending_releases();  // what the object held, where it was left pending (see run_entry)
    ensure_release_thread(/*only_when_queued=*/true);
  } catch (abi::__forced_unwind&) {
    throw;  // releasing what the object held ran Python code, and shutdown ended the thread there
  } catch (...) {
    abort_at_boundary();
  }
}

PyResult<Ref> to_py_str(std::string_view s) {
  Ref r = Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  if (!r) return std::unexpected(PyError::fetch());
  return r;
}

PyResult<Ref> to_py_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

PyResult<Ref> to_py_int(unsigned long long v) {
  Ref r = Ref::steal(PyLong_FromUnsignedLongLong(v));
  if (!r) return std::unexpected(PyError::fetch());
  return r;
}

PyResult<Ref> to_py_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return std::unexpected(PyError::fetch());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto s = to_py_str(items[i]);
    if (!s) return std::unexpected(std::move(s).error());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s->release());  // steals
  }
  return list;
}

PyResult<Ref> py_none() { return Ref::borrow(Py_None); }

}  // namespace qel::ffi
