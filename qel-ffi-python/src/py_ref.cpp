#include "py_ref.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "qel/base/thread_locals.hpp"

namespace qel::ffi {

namespace {

thread_local int t_depth = 0;

// Whether the interpreter did not start this thread: its state was made by
// the module (see KeptThreadState).
thread_local bool t_foreign = false;

// The interpreter's main thread (PyThread_get_thread_ident), 0 until known.
std::atomic<unsigned long> g_main_thread{0};

bool on_main_thread() noexcept {
  const unsigned long main = g_main_thread.load(std::memory_order_relaxed);
  return main != 0 && PyThread_get_thread_ident() == main;
}

// References given up without the lock, or whose release is left to another
// thread. The mutex is held only to append or to take the whole list; the list
// itself lives for the whole process (it may be used by threads that outlive
// static destruction).
struct Pending {
  std::mutex mu;
  std::vector<PyObject*> objects;  // guarded by mu
  std::atomic<bool> any{false};
  // A pending call that drains the list on the main thread is queued.
  std::atomic<bool> drain_queued{false};
};

// A fork made while another thread appends must not leave the child's copy
// of the mutex locked: the fork waits for the mutex and both sides let it go.
// The child's only thread is its interpreter's main thread from then on.
void lock_pending_for_fork();
void unlock_pending_after_fork();
void unlock_pending_in_child();

Pending& pending() {
  static Pending* p = [] {
    auto* made = new Pending;
    pthread_atfork(lock_pending_for_fork, unlock_pending_after_fork, unlock_pending_in_child);
    return made;
  }();
  return *p;
}

void lock_pending_for_fork() { pending().mu.lock(); }
void unlock_pending_after_fork() { pending().mu.unlock(); }
void unlock_pending_in_child() {
  g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
  pending().drain_queued.store(false);
  pending().mu.unlock();
}

void defer_release(PyObject* obj) {
  Pending& p = pending();
  std::lock_guard lock(p.mu);
  p.objects.push_back(obj);
  p.any.store(true, std::memory_order_release);
}

// Whether freeing `obj` (its last reference gone) frees plain data only and so
// runs no Python code: str, bytes, numbers, None, and tuples and lists of them.
// Needs the interpreter lock.
bool frees_only_data(PyObject* obj, int depth) {
  if (obj == Py_None || PyBool_Check(obj) || PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) ||
      PyLong_CheckExact(obj) || PyFloat_CheckExact(obj)) {
    return true;
  }
  if (depth >= 3 || !(PyTuple_CheckExact(obj) || PyList_CheckExact(obj))) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!frees_only_data(PySequence_Fast_GET_ITEM(obj, i), depth + 1)) return false;
  }
  return true;
}

// Whether giving up this reference may run Python code. Needs the lock.
bool release_may_run_code(PyObject* obj) { return Py_REFCNT(obj) == 1 && !frees_only_data(obj, 0); }

int drain_on_main_thread(void*) {
  pending().drain_queued.store(false);
  drain_pending_releases();
  return 0;
}

// Asks the main thread to drain the list. Needs the lock (the interpreter is
// then known to exist). Should the queue of pending calls be full, the next
// release or drain on a runtime thread asks again.
void queue_drain_on_main_thread() {
  Pending& p = pending();
  if (!p.any.load(std::memory_order_acquire) || p.drain_queued.exchange(true)) return;
  if (Py_AddPendingCall(drain_on_main_thread, nullptr) != 0) p.drain_queued.store(false);
}

// A Python thread makes its thread-local data at its first entry, while there
// is room (see qel/base/thread_locals.hpp), as the runtime's own threads do
// when they start.
thread_local bool t_warm = false;

void warm_thread_locals() noexcept {
  if (t_warm) return;
  t_warm = true;
  make_thread_locals();
}

}  // namespace

int& gil_depth() noexcept { return t_depth; }

void note_main_thread() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  PyErr_Clear();  // unknown: every thread defers (the main thread drains at its entries all the same)
  if (value != static_cast<unsigned long>(-1)) g_main_thread.store(value, std::memory_order_relaxed);
}

void drain_pending_releases() {
  Pending& p = pending();
  if (!p.any.load(std::memory_order_acquire)) return;
  if (t_foreign) {
    queue_drain_on_main_thread();
    return;
  }
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(p.mu);
    batch.swap(p.objects);
    p.any.store(false, std::memory_order_release);
  }
  // A release may run Python code (a __del__) that gives up more references:
  // those land at once or in the list again (see release_reference).
  for (PyObject* o : batch) Py_DECREF(o);
}

void release_reference(PyObject* obj) {
  if (t_depth > 0) {
    // A thread being ended at shutdown unwinds with its depth still counted
    // but without the lock: its references are left as they are.
    if (interpreter_finalizing() && !holds_gil()) return;
    if (on_main_thread() || !release_may_run_code(obj)) {
      Py_DECREF(obj);
      return;
    }
    defer_release(obj);
    if (t_foreign) queue_drain_on_main_thread();
    return;
  }
  defer_release(obj);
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
// Given back when the thread ends, unless the interpreter is going away (once
// exit has begun, taking the lock may end the thread inside this destructor).
struct KeptThreadState {
  PyGILState_STATE first{};
  PyThreadState* state = nullptr;

  void keep() {
    if (state != nullptr || PyGILState_GetThisThreadState() != nullptr) return;
    t_foreign = true;
    first = PyGILState_Ensure();
    state = PyEval_SaveThread();
  }
  ~KeptThreadState() {
    if (state == nullptr || finalizing() || g_exiting.load()) return;
    PyEval_RestoreThread(state);
    PyGILState_Release(first);
  }
};

thread_local KeptThreadState t_kept;

}  // namespace

GilAcquire::GilAcquire() {
  warm_thread_locals();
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
  warm_thread_locals();
  ++t_depth;
  drain_pending_releases();
}

}  // namespace qel::ffi
