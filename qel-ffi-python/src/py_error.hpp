#pragma once
// Failures of the binding.
//
// PyError is the binding's error value: a Python exception class with its
// message (the exception object is made only when it is raised), or an
// exception already raised by Python code. Entries return
// std::expected<Ref, PyError>; the trampoline raises the error.
//
// InternalFailure is the one C++ exception of the binding: a fault from which
// the current call cannot continue (a broken lock, a runtime that cannot be
// built, a nested block on the runtime). It unwinds to the entry's trampoline,
// which raises the internal-failure exception (derived from BaseException).
#include <exception>
#include <expected>
#include <optional>
#include <string>

#include "py_ref.hpp"

namespace qel::ffi {

struct PyError {
  PyObject* type = nullptr;  // a built-in exception class (borrowed, immortal enough)
  std::string message;
  Ref raised;                // an exception object to raise as it is, when set
  Ref cause;                 // becomes the new exception's __cause__, when set
  // An operating-system error (OSError only): its errno value, which picks
  // the subclass (FileNotFoundError, PermissionError, ...), and the path it
  // names. The exception's text stays `message`.
  int errnum = 0;
  std::string filename;

  static PyError type_error(std::string m) { return {PyExc_TypeError, std::move(m), {}, {}, 0, {}}; }
  static PyError value_error(std::string m) { return {PyExc_ValueError, std::move(m), {}, {}, 0, {}}; }
  static PyError runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m), {}, {}, 0, {}}; }
  static PyError overflow_error(std::string m) { return {PyExc_OverflowError, std::move(m), {}, {}, 0, {}}; }
  static PyError io_error(std::string m) { return {PyExc_OSError, std::move(m), {}, {}, 0, {}}; }
  // The OSError subclass that `errnum` stands for, with errno, strerror and
  // filename set and `m` as its text.
  static PyError os_error(int errnum, std::string m, std::string filename) {
    return {PyExc_OSError, std::move(m), {}, {}, errnum, std::move(filename)};
  }
  static PyError import_error(std::string m) { return {PyExc_ImportError, std::move(m), {}, {}, 0, {}}; }

  // Takes the exception that is set in the interpreter (there must be one).
  static PyError fetch();

  // True when this error is of `cls` or a subclass of it.
  bool is(PyObject* cls) const;

  // Sets the error as the interpreter's current exception. Needs the lock.
  void raise() &&;
};

template <class T>
using PyResult = std::expected<T, PyError>;

class InternalFailure : public std::exception {
 public:
  InternalFailure() = default;
  explicit InternalFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override {
    return text_ ? text_->c_str() : "internal failure in native code";
  }
  const std::optional<std::string>& text() const noexcept { return text_; }

 private:
  std::optional<std::string> text_;
};

// The internal-failure exception class, created on first use. Needs the lock.
PyObject* internal_failure_type();

// Raises the internal-failure exception with the failure's text (or a fixed
// text when it has none). Needs the lock.
void raise_internal_failure(const std::optional<std::string>& text);

// When `e` is an internal-failure exception coming back from Python code the
// module called: writes a notice and the traceback to standard error and
// returns the failure to resume; otherwise nothing.
std::optional<InternalFailure> resumed_internal_failure(PyError& e);

// Whether an exception raised by Python code that a call ran (a tool, an
// agent function, a stream's on_event) ends the whole call rather than that
// callback: Ctrl-C's KeyboardInterrupt, or the SystemExit by which a signal
// handler asks a service to stop. Raised on the thread that drives the call,
// it ends the run as an abort and propagates to the call's caller.
bool ends_the_call(const PyError& e);

// "Class: message" of a Python error, as in the texts of callback errors; the
// class is its qualified name. Needs the lock.
std::string describe(PyError& e);

// Writes the message, then aborts the process: a failure escaped the boundary.
[[noreturn]] void abort_at_boundary() noexcept;

}  // namespace qel::ffi
