#include "py_error.hpp"

#include <cstdio>
#include <cstdlib>

namespace qel::ffi {

namespace {

// The current exception as (class, normalized instance with its traceback).
Ref take_current_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) {
    PyException_SetTraceback(value, tb);
    Py_DECREF(tb);
  }
  Py_DECREF(type);
  return Ref::steal(value);
#endif
}

void set_current_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyObject* tb = PyException_GetTraceback(value);
  PyErr_Restore(type, value, tb);
#endif
}

// Builds the exception object of a class-and-message error; nullptr with a
// Python exception set when that fails.
Ref make_exception(PyObject* type, const std::string& message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                             "replace"));
  if (!text) return {};
  return Ref::steal(PyObject_CallOneArg(type, text.get()));
}

// OSError(errno, strerror, filename) picks the subclass the errno stands for;
// the class made here derives from it only to keep the system's own text
// ("No such file or directory (os error 2)") as the exception's text, where
// OSError would print "[Errno 2] ...".
constexpr const char* kOsErrorSource = R"PY(
import os

_classes = {}


def _text(self):
    message = self.__dict__.get("_message")
    return message if message is not None else OSError.__str__(self)


def make(errnum, message, filename):
    base = type(OSError(errnum, ""))
    cls = _classes.get(base)
    if cls is None:
        cls = type(base.__name__, (base,), {"__str__": _text, "__module__": "qel_native"})
        _classes[base] = cls
    exc = cls(errnum, os.strerror(errnum), filename) if filename is not None else cls(errnum, os.strerror(errnum))
    exc._message = message
    return exc
)PY";

Ref make_os_error(const PyError& e) {
  static PyObject* make = [] {
    Ref globals = Ref::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return (PyObject*)nullptr;
    Ref ran = Ref::steal(PyRun_String(kOsErrorSource, Py_file_input, globals.get(), globals.get()));
    if (!ran) return (PyObject*)nullptr;
    PyObject* fn = PyDict_GetItemString(globals.get(), "make");
    return fn ? Py_NewRef(fn) : nullptr;
  }();
  if (make == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "cannot build the OSError classes");
    return {};
  }
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace"));
  if (!text) return {};
  Ref filename = e.filename.empty() ? Ref::borrow(Py_None)
                                    : Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
                                          e.filename.data(), static_cast<Py_ssize_t>(e.filename.size())));
  if (!filename) return {};
  return Ref::steal(PyObject_CallFunction(make, "iOO", e.errnum, text.get(), filename.get()));
}

// The exception object of a class-and-message error.
Ref make_error(const PyError& e) {
  if (e.errnum != 0 && e.type == PyExc_OSError) return make_os_error(e);
  return make_exception(e.type, e.message);
}

std::string str_of(PyObject* o) {
  Ref s = Ref::steal(PyObject_Str(o));
  if (!s) return {};
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (u == nullptr) return {};
  return std::string(u, static_cast<size_t>(n));
}

}  // namespace

PyError PyError::fetch() {
  PyError e;
  e.raised = take_current_exception();
  if (!e.raised) {
    e.type = PyExc_SystemError;
    e.message = "error return without exception set";
  } else {
    e.type = reinterpret_cast<PyObject*>(Py_TYPE(e.raised.get()));
  }
  return e;
}

bool PyError::is(PyObject* cls) const {
  if (raised) return PyObject_IsInstance(raised.get(), cls) == 1;
  return type != nullptr && PyObject_IsSubclass(type, cls) == 1;
}

bool ends_the_call(const PyError& e) { return e.is(PyExc_KeyboardInterrupt) || e.is(PyExc_SystemExit); }

void PyError::raise() && {
  if (raised) {
    set_current_exception(std::move(raised));
    return;
  }
  if (!cause) {
    Ref exc = make_error(*this);
    if (exc) set_current_exception(std::move(exc));
    return;
  }
  Ref exc = make_error(*this);
  if (!exc) return;
  PyException_SetCause(exc.get(), cause.release());  // steals the cause
  set_current_exception(std::move(exc));
}

PyObject* internal_failure_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "qel_native.InternalFailure",
      "A failure inside the native code from which the call could not continue.\n\n"
      "Derived from BaseException so that `except Exception` does not swallow it.",
      PyExc_BaseException, nullptr);
  if (type == nullptr) PyErr_Clear();
  return type;
}

void raise_internal_failure(const std::optional<std::string>& text) {
  PyObject* type = internal_failure_type();
  const std::string& message = text ? *text : std::string("native code failed (no message)");
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, message.c_str());
    return;
  }
  Ref exc = make_exception(type, message);
  if (exc) set_current_exception(std::move(exc));
}

std::optional<InternalFailure> resumed_internal_failure(PyError& e) {
  PyObject* type = internal_failure_type();
  if (type == nullptr || !e.raised || !e.is(type)) return std::nullopt;
  std::fputs("qel_native: a Python callback raised an internal failure; resuming it in the caller\n",
             stderr);
  PyObject* value = e.raised.get();
  Ref tb = Ref::steal(PyException_GetTraceback(value));
  PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(value)), value, tb.get());
  std::optional<std::string> text;
  Ref args = Ref::steal(PyObject_GetAttrString(value, "args"));
  if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0) {
    text = str_of(PyTuple_GET_ITEM(args.get(), 0));
  }
  PyErr_Clear();
  return text ? InternalFailure(*text) : InternalFailure();
}

std::string describe(PyError& e) {
  if (!e.raised) {
    e.raised = make_error(e);
    if (!e.raised) {
      PyErr_Clear();
      return e.message;
    }
  }
  PyObject* value = e.raised.get();
  std::string out;
  Ref qualname = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                                   "__qualname__"));
  out = qualname ? str_of(qualname.get()) : std::string(Py_TYPE(value)->tp_name);
  PyErr_Clear();
  out += ": ";
  Ref s = Ref::steal(PyObject_Str(value));
  const char* u = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (u == nullptr) {
    PyErr_Clear();
    out += "<exception str() failed>";
  } else {
    out += u;
  }
  return out;
}

void abort_at_boundary() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qel::ffi
