#include "py_ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace qel::ffi {

namespace {

thread_local int t_depth = 0;

// References given up without the lock. The mutex is held only to append or
// to take the whole list; the list itself lives for the whole process (it may
// be used by threads that outlive static destruction).
struct Pending {
  std::mutex mu;
  std::vector<PyObject*> objects;  // guarded by mu
  std::atomic<bool> any{false};
};

Pending& pending() {
  static Pending* p = new Pending;
  return *p;
}

}  // namespace

int& gil_depth() noexcept { return t_depth; }

void drain_pending_releases() noexcept {
  Pending& p = pending();
  if (!p.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(p.mu);
    batch.swap(p.objects);
    p.any.store(false, std::memory_order_release);
  }
  // A release may run Python code (a __del__) that gives up more references:
  // those land at once, since this thread holds the lock.
  for (PyObject* o : batch) Py_DECREF(o);
}

void release_reference(PyObject* obj) noexcept {
  if (t_depth > 0) {
    Py_DECREF(obj);
    return;
  }
  Pending& p = pending();
  std::lock_guard lock(p.mu);
  p.objects.push_back(obj);
  p.any.store(true, std::memory_order_release);
}

GilRelease::GilRelease() noexcept : saved_depth_(t_depth) {
  t_depth = 0;
  state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
  PyEval_RestoreThread(state_);
  t_depth = saved_depth_;
  drain_pending_releases();
}

namespace {

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// A thread the interpreter did not start (a runtime worker, a blocking-pool
// thread) keeps the thread state its first callback made, instead of making
// and destroying one per callback: one outstanding PyGILState_Ensure holds it.
// Given back when the thread ends, unless the interpreter is going away.
struct KeptThreadState {
  PyGILState_STATE first{};
  PyThreadState* state = nullptr;

  void keep() noexcept {
    if (state != nullptr || PyGILState_GetThisThreadState() != nullptr) return;
    first = PyGILState_Ensure();
    state = PyEval_SaveThread();
  }
  ~KeptThreadState() {
    if (state == nullptr || finalizing()) return;
    PyEval_RestoreThread(state);
    PyGILState_Release(first);
  }
};

thread_local KeptThreadState t_kept;

}  // namespace

GilAcquire::GilAcquire() noexcept {
  t_kept.keep();
  state_ = PyGILState_Ensure();
  ++t_depth;
  drain_pending_releases();
}

GilAcquire::~GilAcquire() {
  --t_depth;
  PyGILState_Release(state_);
}

EntryDepth::EntryDepth() noexcept {
  ++t_depth;
  drain_pending_releases();
}

}  // namespace qel::ffi
