#pragma once
// Owned Python references and the interpreter lock.
//
// Every thread counts how many module entries (trampolines, callbacks) are
// active on it while it holds the interpreter lock: its lock depth. A reference
// given up on a thread whose depth is zero (a runtime worker, a blocking-pool
// thread, a Python thread inside block_on_without_gil) is not released there:
// it goes to a process-wide pending list, which the next thread that enters the
// module with the lock drains.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace qel::ffi {

// The calling thread's lock depth (see above).
int& gil_depth() noexcept;

// Releases pending references. Call only with the interpreter lock held.
void drain_pending_releases() noexcept;

// Gives up one reference: at once when this thread holds the lock, else later.
void release_reference(PyObject* obj) noexcept;

// One owned (strong) reference, or none.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a reference the caller owns (a "new reference" of the C API).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed object. Needs the interpreter lock.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  // Another reference to the same object. Needs the interpreter lock.
  Ref clone() const noexcept { return borrow(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (for returning a new reference to Python).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) release_reference(p);
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for the life of the scope and takes it back at
// its end, with the saved lock depth restored and pending releases drained.
// The thread must hold the lock when the scope begins.
class GilRelease {
 public:
  GilRelease() noexcept;
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  int saved_depth_;
  PyThreadState* state_;
};

// Takes the interpreter lock the way a foreign thread does (a no-op beyond the
// depth count when this thread holds it already) and gives it back at the end.
class GilAcquire {
 public:
  GilAcquire() noexcept;
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Counts one module entry on a thread that holds the lock (the trampolines).
class EntryDepth {
 public:
  EntryDepth() noexcept;
  ~EntryDepth() { --gil_depth(); }
  EntryDepth(const EntryDepth&) = delete;
  EntryDepth& operator=(const EntryDepth&) = delete;
};

}  // namespace qel::ffi
