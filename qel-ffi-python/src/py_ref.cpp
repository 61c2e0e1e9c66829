#include "py_ref.hpp"

#include <pthread.h>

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

// A fork made while another thread appends must not leave the child's copy
// of the mutex locked: the fork waits for the mutex and both sides let it go.
void lock_pending_for_fork();
void unlock_pending_after_fork();

Pending& pending() {
  static Pending* p = [] {
    auto* made = new Pending;
    pthread_atfork(lock_pending_for_fork, unlock_pending_after_fork, unlock_pending_after_fork);
    return made;
  }();
  return *p;
}

void lock_pending_for_fork() { pending().mu.lock(); }
void unlock_pending_after_fork() { pending().mu.unlock(); }

}  // namespace

int& gil_depth() noexcept { return t_depth; }

void drain_pending_releases() {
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

void release_reference(PyObject* obj) {
  if (t_depth > 0) {
    // A thread being ended at shutdown unwinds with its depth still counted
    // but without the lock: its references are left as they are.
    if (interpreter_finalizing() && !holds_gil()) return;
    Py_DECREF(obj);
    return;
  }
  Pending& p = pending();
  std::lock_guard lock(p.mu);
  p.objects.push_back(obj);
  p.any.store(true, std::memory_order_release);
}

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

namespace {
std::atomic<bool> g_exiting{false};
}  // namespace

void mark_interpreter_exiting() noexcept { g_exiting.store(true); }

bool python_reachable() noexcept {
  if (interpreter_finalizing()) return false;
  return !g_exiting.load() || PyGILState_GetThisThreadState() != nullptr;
}

bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* current = PyThreadState_GetUnchecked();
#else
  PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

GilRelease::GilRelease() noexcept : saved_depth_(t_depth) {
  t_depth = 0;
  state_ = PyEval_SaveThread();
}

void GilRelease::restore() {
  if (!released_) return;
  released_ = false;
  PyEval_RestoreThread(state_);  // may end this thread at shutdown
  t_depth = saved_depth_;
  drain_pending_releases();
}

namespace {
thread_local bool t_ended_by_shutdown = false;
}  // namespace

void note_thread_ended_by_shutdown() noexcept { t_ended_by_shutdown = true; }

GilRelease::~GilRelease() noexcept(false) {
  if (t_ended_by_shutdown) return;  // the thread is on its way out, without the lock
  restore();
}

namespace {

bool finalizing() noexcept { return interpreter_finalizing(); }

// A thread the interpreter did not start (a runtime worker, a blocking-pool
// thread) keeps the thread state its first callback made, instead of making
// and destroying one per callback: one outstanding PyGILState_Ensure holds it.
// Given back when the thread ends, unless the interpreter is going away.
struct KeptThreadState {
  PyGILState_STATE first{};
  PyThreadState* state = nullptr;

  void keep() {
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

GilAcquire::GilAcquire() {
  t_kept.keep();
  state_ = PyGILState_Ensure();  // may end this thread at shutdown
  ++t_depth;
  drain_pending_releases();
}

GilAcquire::~GilAcquire() {
  --t_depth;
  // Unwinding out of a thread that shutdown ends: the lock is not ours.
  if (finalizing() && !holds_gil()) return;
  PyGILState_Release(state_);
}

EntryDepth::EntryDepth() {
  ++t_depth;
  drain_pending_releases();
}

}  // namespace qel::ffi
