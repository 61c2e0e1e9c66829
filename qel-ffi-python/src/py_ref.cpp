#include "py_ref.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "py_error.hpp"
#include "qel/base/rt.hpp"
#include "qel/base/thread_locals.hpp"

namespace qel::ffi {

namespace {

thread_local int t_depth = 0;

// Set while a pool thread makes a Python call for a call on the main thread.
thread_local bool t_for_main_call = false;

// The interpreter's main thread (PyThread_get_thread_ident), 0 until known;
// in a child made by fork, the thread that forked (see on_main_thread).
std::atomic<unsigned long> g_main_thread{0};

// Set on the release thread: it makes room, and never waits for it.
thread_local bool t_release_thread = false;
// How many calls into the module the release thread is inside (a __del__
// that calls the module): while it is, nobody waits for room, as the call may
// wait for them in turn.
std::atomic<int> g_release_thread_calls{0};
// Counts the forks this process descends from: a call of the release thread
// counted before a fork is not the release thread's in the child.
std::atomic<unsigned long> g_forks{0};

// Set once the interpreter's exit has passed the module's exit handler (see
// mark_interpreter_exiting), with g_teardown_mu held.
std::atomic<bool> g_exiting{false};

// Held by a thread of the runtime's that gives its Python thread state back as
// it leaves (see KeptThreadState) from before it looks at g_exiting until it
// has let the interpreter lock go, and by the exit handler to set g_exiting.
// Interpreter shutdown begins after the exit handlers: so a thread that finds
// g_exiting unset holds the lock again and gives its state back before
// shutdown can begin, and one that finds it set never touches the interpreter.
// Leaked: threads leave after static destruction. Made anew in a forked child
// (a thread of the parent's may have held it).
std::timed_mutex* g_teardown_mu = new std::timed_mutex;

// How many entries the interpreter's main thread is inside (see
// MainThreadEntry). The interpreter shuts down on that thread, so not while
// there is one: a thread that never called Python may then make its thread
// state even after g_exiting is set (a call an exit handler makes is served
// by the pool's threads as any other). It makes it with this mutex held, and
// the main thread takes the mutex to leave an entry: shutdown cannot begin
// before the state exists, and from then on the thread is as any that has
// one. Leaked, as g_teardown_mu; made anew in a forked child.
std::mutex* g_main_entry_mu = new std::mutex;
int g_main_entries = 0;  // guarded by *g_main_entry_mu

}  // namespace

bool on_main_thread() noexcept {
  const unsigned long main = g_main_thread.load(std::memory_order_relaxed);
  return main != 0 && PyThread_get_thread_ident() == main;
}

namespace {

// Adds a reference to a list. When there is no memory for it, the reference
// is kept for good instead (a release is made from destructors, which cannot
// fail).
void add_or_keep(std::vector<PyObject*>& list, PyObject* obj) noexcept {
  try {
    list.push_back(obj);
  } catch (const std::bad_alloc&) {
  }
}

// A reference queued for the release thread, numbered in the order queued.
struct Queued {
  PyObject* obj;
  std::uint64_t number;
  std::chrono::steady_clock::time_point at;  // when it was queued
  bool main_call;  // let go of by a call on the main thread (see begin_main_call)
};

// A first-in first-out list of references that reuses its memory.
struct Queue {
  std::vector<Queued> items;
  std::size_t head = 0;  // items before it were taken

  bool empty() const noexcept { return head == items.size(); }
  std::size_t size() const noexcept { return items.size() - head; }
  Queued take() noexcept {
    Queued q = items[head++];
    if (empty()) {
      items.clear();
      head = 0;
    }
    return q;
  }
  // Takes the one at `at` (head or later), the order of the others kept.
  Queued take_at(std::size_t at) noexcept {
    if (at == head) return take();
    Queued q = items[at];
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
    return q;
  }
  // Moves the references numbered from `from` on that calls on the main
  // thread let go of to `out` (they come last: the queue is in the order of
  // their numbers). Throws std::bad_alloc with nothing moved.
  void take_main_call_from(std::uint64_t from, std::vector<Queued>& out) {
    std::size_t first = items.size();
    while (first > head && items[first - 1].number >= from) --first;
    std::size_t taken = 0;
    for (std::size_t i = first; i < items.size(); ++i) taken += items[i].main_call;
    out.clear();
    out.reserve(taken);
    std::size_t kept = first;
    for (std::size_t i = first; i < items.size(); ++i) {
      if (items[i].main_call) {
        out.push_back(items[i]);
      } else {
        items[kept++] = items[i];
      }
    }
    items.resize(kept);
    if (empty()) {
      items.clear();
      head = 0;
    }
  }
};

// References that could not be given up where they were let go. They live for
// the whole process (threads that outlive static destruction may add to
// them). The mutex is held only to add or take, and across fork().
struct Pending {
  std::mutex mu;
  // Let go without the interpreter lock: whether releasing one runs Python
  // code is not known yet. Guarded by mu.
  std::vector<PyObject*> unchecked;
  // Releases that may run Python code (the last reference to an object that
  // is not plain data), for the release thread, or for the main thread when
  // a call of its own let them go (see release_let_go_since). Guarded by mu.
  Queue for_release_thread;
  // The number the next reference queued gets (written with mu held).
  std::atomic<std::uint64_t> next_number{0};
  // The number of the reference the release thread is releasing, if any; its
  // end is told on `released`. Guarded by mu.
  std::optional<std::uint64_t> releasing;
  // While calls on the main thread run (main_calls, nested ones counted), the
  // number the first one began at: the release thread leaves the references
  // numbered from it on to the call, which frees them as it returns (see
  // held_for_main_call). Guarded by mu.
  int main_calls = 0;
  std::uint64_t main_call_from = 0;
  // Told when the release thread ends a release, is found ended or begins a
  // call into the module, and when the queue falls below kReleaseQueueBound:
  // what the threads held back for room and the exit wait for.
  std::condition_variable released;
  // Whether for_release_thread holds kReleaseQueueBound references or more
  // (written with mu held; see wait_for_release_room).
  std::atomic<bool> full{false};
  // When a thread was first held back for room during the release the release
  // thread is running (steady_clock's count; 0: none was), reset as it takes
  // the next (see release_queue_full).
  std::atomic<std::int64_t> held_since{0};
  // Set at interpreter exit: nobody is held back for room, and the release
  // thread takes only the references numbered below exit_before (those queued
  // when exit began, which the exit waits for; 0 once it stopped waiting).
  // exit_before is guarded by mu.
  std::atomic<bool> exiting{false};
  std::uint64_t exit_before = 0;
  std::atomic<bool> any_unchecked{false};
  // The release thread of this process: started, and woken by a change of
  // `wakes` (written with mu held) whenever one of the lists turns non-empty.
  // It waits on no descriptor: a program may close descriptors it did not
  // open, and their numbers then name files of its own. Guarded by mu;
  // `started` is also read without it.
  std::atomic<bool> started{false};
  std::atomic<std::uint32_t> wakes{0};
  // Counts the release threads this process has had reason to end: a fork
  // (the thread left running in a child is the one that forked). A release
  // thread that sees its own count go stale ends. Guarded by mu.
  unsigned long generation = 0;
  // When the release thread last failed to start, if it did: until a second
  // has passed, entries release the queued references themselves instead of
  // trying again; then a thread tries again (retry_scheduled while one
  // is on its way), whatever the calls do. Guarded by mu.
  bool start_failed = false;
  std::chrono::steady_clock::time_point failed_at{};
  bool retry_scheduled = false;
  // Whether a thread that retries exists: one at a time, going round while
  // retry_scheduled is set again. Guarded by mu.
  bool retry_thread_alive = false;
  // Counts the release threads started (or being started): the one that ends,
  // or is found ended, is told apart from one started since. Guarded by mu.
  std::uint64_t thread_token = 0;
};

// A fork made while another thread adds must not leave the child's copy of
// the mutex locked: the fork waits for the mutex and both sides let it go.
// The child's only thread is its interpreter's main thread from then on; it
// starts a release thread of its own (the queued references are its own
// copies, released there), and keeps nothing that tells of the parent's
// threads: the release thread and what it was doing, the threads held back
// for room or waiting on `released`, the thread that retries a start. Forked
// from another thread than the main one, the child is not exiting, whatever
// the parent's main thread was doing.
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

// Whether this process's interpreter main thread is the one that runs the
// interpreter's exit when the program ends: so in the process that imported
// the module, and in a child forked from that thread. In a child forked from
// any other thread, the thread that forked is the interpreter's main thread
// from then on, but nothing runs the exit when it ends: the process ends when
// its last thread does, and the module's own threads (the release thread, the
// log thread, the runtime's) must not keep it alive then (see ChildMainEnd).
std::atomic<bool> g_main_runs_exit{true};

// The Python helper of ChildMainEnd: waits until every thread of the
// program's own, started by `threading`, has ended (they keep the process
// alive, as without the module), joining them in turn.
// The Python thread states runtime threads keep (see KeptThreadState): not
// the program's threads. Leaked: threads leave after static destruction.
std::mutex* g_kept_mu = new std::mutex;
std::vector<PyThreadState*>* g_kept_states = new std::vector<PyThreadState*>;

void note_kept_state(PyThreadState* state, bool kept) noexcept {
  std::lock_guard lock(*g_kept_mu);
  std::erase(*g_kept_states, state);
  if (kept) {
    try {
      g_kept_states->push_back(state);
    } catch (const std::bad_alloc&) {
    }
  }
}

// With the lock held: the idents of the module's own Python threads (those
// marked _qel_native_thread), read from threading's tables through the C API
// alone. No Python code runs, so no signal handler does either: this thread
// is the one the interpreter runs handlers on, and without the module none
// would run once it ended. Nothing when threading is not loaded.
Ref our_threads() {
  Ref ours = Ref::steal(PySet_New(nullptr));
  Ref threading = Ref::steal(PyImport_GetModule(Ref::steal(PyUnicode_FromString("threading")).get()));
  PyErr_Clear();
  if (!ours || !threading) return ours;
  PyObject* globals = PyModule_GetDict(threading.get());  // borrowed
  PyObject* active = globals != nullptr ? PyDict_GetItemString(globals, "_active") : nullptr;
  if (active == nullptr || !PyDict_Check(active)) return ours;
  PyObject *ident = nullptr, *thread = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(active, &pos, &ident, &thread)) {
    // The instance's own dictionary: no __getattr__ of a subclass runs.
    Ref dict = Ref::steal(PyObject_GenericGetDict(thread, nullptr));
    if (!dict || !PyDict_Check(dict.get())) {
      PyErr_Clear();
      continue;
    }
    if (PyDict_GetItemString(dict.get(), "_qel_native_thread") == Py_True) PySet_Add(ours.get(), ident);
  }
  PyErr_Clear();
  return ours;
}

// With the lock held: whether a thread of the program's other than this one
// has a Python thread state (one _thread is starting has it already).
bool program_threads_left(PyObject* ours) {
  PyThreadState* me = PyThreadState_Get();
  std::lock_guard lock(*g_kept_mu);
  for (PyThreadState* t = PyInterpreterState_ThreadHead(me->interp); t != nullptr; t = PyThreadState_Next(t)) {
    if (t == me || std::find(g_kept_states->begin(), g_kept_states->end(), t) != g_kept_states->end()) continue;
    Ref id = Ref::steal(PyLong_FromUnsignedLong(t->thread_id));
    if (!id || (ours != nullptr && PySet_Contains(ours, id.get()) == 1)) {
      PyErr_Clear();
      continue;
    }
    return true;
  }
  return false;
}

// On the thread that forked, in a child where nothing runs the interpreter's
// exit (see g_main_runs_exit), or on the one that imported the module first in
// such a child (see note_main_thread): when that thread ends (its Python code is done:
// it returned, or ended by sys.exit or an exception), the process ends as it
// would without the module's threads: once the program's other threads have
// ended, with status 0, as the last thread's end makes it, without Python's
// exit handlers. Made on the forking thread before the fork, armed in the
// child (or made and armed at the import).
struct ChildMainEnd {
  bool armed = false;

  ~ChildMainEnd() {
    if (!armed || interpreter_finalizing()) return;
    // A Python thread's own state is gone by now: this makes a new one, in an
    // interpreter that never shuts down (nothing here runs its exit). A
    // runtime thread (a tool function forked) uses the one it kept.
    PyGILState_STATE gil = PyGILState_Ensure();
    {
      for (;;) {
        Ref ours = our_threads();
        if (!program_threads_left(ours.get())) break;
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Py_END_ALLOW_THREADS
      }
      PyErr_Clear();
    }
    PyGILState_Release(gil);
    // The process ends here: no thread gives its state back from now on (the
    // exit runs this thread's other destructors, a kept state's among them).
    {
      std::lock_guard lock(*g_teardown_mu);
      g_exiting.store(true);
    }
    // With the interpreter lock held: the module's Python threads stay where
    // they are while the process ends.
    PyGILState_Ensure();
    std::exit(0);
  }
};

thread_local ChildMainEnd t_child_main_end;

void lock_pending_for_fork() {
  [[maybe_unused]] ChildMainEnd& made = t_child_main_end;  // on this thread, should it end a child
  pending().mu.lock();
}
void unlock_pending_after_fork() { pending().mu.unlock(); }

void unlock_pending_in_child() {
  const bool from_main = on_main_thread();
  g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
  if (!from_main) g_main_runs_exit.store(false);
  t_child_main_end.armed = !g_main_runs_exit.load();
  g_forks.fetch_add(1);
  Pending& p = pending();
  p.started.store(false);
  ++p.generation;  // the release thread is the parent's
  p.start_failed = false;
  p.retry_scheduled = false;  // the thread that would retry is not here
  p.retry_thread_alive = false;
  p.releasing.reset();  // the parent's release thread is not here
  p.main_calls = 0;     // a call that forked from another thread never returns here
  p.held_since.store(0);
  // Made anew, the old one abandoned: a wait of a thread that does not exist
  // here would make a later notify block for ever.
  new (&p.released) std::condition_variable();
  // This thread, if it was the release thread, is not the child's; nor are
  // the calls the release thread was inside.
  t_release_thread = false;
  g_release_thread_calls.store(0);
  if (!from_main) {
    p.exiting.store(false);
    p.exit_before = 0;
    g_exiting.store(false);
  }
  new (g_teardown_mu) std::timed_mutex();  // the parent's one stays as it was, in the parent
  // A thread of the parent's may have held it, making its state. The entries
  // of a main thread that forked go on here; another thread's never counted.
  new (g_main_entry_mu) std::mutex();
  if (!from_main) g_main_entries = 0;
  // The parent's runtime threads and their states are not here.
  new (g_kept_mu) std::mutex();
  g_kept_states->clear();
  p.mu.unlock();
}

// With mu held: a list turned non-empty; the release thread looks again.
void wake_release_thread(Pending& p) noexcept {
  p.wakes.fetch_add(1);
  p.wakes.notify_all();
}

void defer_unchecked(PyObject* obj) {
  Pending& p = pending();
  std::lock_guard lock(p.mu);
  add_or_keep(p.unchecked, obj);
  p.any_unchecked.store(!p.unchecked.empty(), std::memory_order_release);
  if (p.unchecked.size() == 1) wake_release_thread(p);
}

// With mu held, after the queue changed: whether it is full now, told to the
// threads that wait for room when it is not any more.
void note_queue_size(Pending& p) noexcept {
  const bool full = p.for_release_thread.size() >= kReleaseQueueBound;
  if (p.full.exchange(full) && !full) p.released.notify_all();
}

// With mu held: queues one reference for the release thread. When there is
// no memory for it, it is kept for good instead (see add_or_keep).
void queue_locked(Pending& p, PyObject* obj, bool main_call) noexcept {
  try {
    p.for_release_thread.items.push_back(Queued{obj, p.next_number.load(std::memory_order_relaxed),
                                                std::chrono::steady_clock::now(), main_call});
    p.next_number.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
  }
  note_queue_size(p);
}

void defer_to_release_thread(PyObject* obj, bool main_call) {
  Pending& p = pending();
  std::lock_guard lock(p.mu);
  const bool was_empty = p.for_release_thread.empty();
  queue_locked(p, obj, main_call);
  if (was_empty && !p.for_release_thread.empty()) wake_release_thread(p);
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

// The deallocation of Python classes' instances (that of a class made in
// Python, of no base but object), known once; null when it could not be had.
destructor instance_dealloc() {
  static const destructor made = []() -> destructor {
    // Kept for the process (a Ref would come back here as it lets go).
    PyObject* type = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N", "_qel_probe",
                                           PyDict_New());
    if (type == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(type)->tp_dealloc;
  }();
  return made;
}

// Whether an object that goes away runs no Python code as it goes, beyond
// letting go of what it refers to: plain data, the built-in containers, the
// built-in exceptions that keep no more than BaseException does (a failed
// call's error), and instances of Python classes (all of whose bases but
// object are Python classes) without __del__; none with a weak reference (its
// callback would run).
bool goes_quietly(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyUnicode_Type || t == &PyBytes_Type || t == &PyLong_Type || t == &PyFloat_Type ||
      t == &PyComplex_Type || t == &PyByteArray_Type || t == &PyTuple_Type || t == &PyList_Type ||
      t == &PyDict_Type) {
    return true;
  }
  if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) && PyExceptionInstance_Check(o)) {
    return t->tp_dealloc == reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_dealloc &&
           t->tp_finalize == nullptr && t->tp_weaklistoffset == 0;
  }
  if (t != &PySet_Type && t != &PyFrozenSet_Type) {
    const destructor plain = instance_dealloc();
    if (plain == nullptr || t->tp_finalize != nullptr || t->tp_del != nullptr) return false;
    PyTypeObject* base = t;
    for (; base != nullptr && PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE); base = base->tp_base) {
      if (base->tp_dealloc != plain) return false;
    }
    if (base != &PyBaseObject_Type) return false;
  }
  if (t->tp_weaklistoffset < 0) return false;
  return t->tp_weaklistoffset == 0 ||
         *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + t->tp_weaklistoffset) == nullptr;
}

// Whether letting go of the last reference to `root` runs no Python code: each
// object it frees, in turn, goes quietly. An object goes with it when every
// reference to it comes from objects that go (counted as they are found); one
// referred to from elsewhere stays and is not looked into. Up to a bounded
// number of references looked at: beyond, the answer is no. Needs the lock.
class QuietRelease {
 public:
  bool check(PyObject* root) {
    if (!goes_quietly(root)) return false;
    try {
      going_.push_back(root);
      while (!going_.empty() && !refused_) {
        PyObject* o = going_.back();
        going_.pop_back();
        if (traverseproc traverse = Py_TYPE(o)->tp_traverse) {
          if (traverse(o, visit, this) != 0) return false;
        }
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return !refused_;
  }

 private:
  static constexpr std::size_t kMaxLooks = 4096;

  static int visit(PyObject* child, void* arg) {
    auto* self = static_cast<QuietRelease*>(arg);
    if (++self->looks_ > kMaxLooks) {
      self->refused_ = true;
      return 1;
    }
    Py_ssize_t& found = self->found_[child];
    if (++found != Py_REFCNT(child)) return 0;  // referred to from elsewhere (so far)
    if (!goes_quietly(child)) {
      self->refused_ = true;
      return 1;
    }
    self->going_.push_back(child);
    return 0;
  }

  std::unordered_map<PyObject*, Py_ssize_t> found_;
  std::vector<PyObject*> going_;
  std::size_t looks_ = 0;
  bool refused_ = false;
};

// Whether giving up this reference may run Python code. Needs the lock.
bool release_may_run_code(PyObject* obj) {
  if (Py_REFCNT(obj) != 1 || frees_only_data(obj, 0)) return false;
  return !QuietRelease().check(obj);
}

// The release thread, in Python: a daemon thread of `threading` whose stack
// holds no entry of the module while it waits or releases, so that interpreter
// exit stops it as it stops any daemon thread. It waits in wait() (without
// the interpreter lock, as in any blocking call) for a wake, takes one
// reference at a time (take() hands it over) and drops it in
// its own frame: a __del__ or a weakref callback runs there, outside every
// entry, free to call the module (entries that wait for the engine included).
// Memory that runs short stops it for a moment, not for good.
constexpr const char* kReleaseLoop = R"PY(
import time

def release_loop(take, wait, generation, empty, stale, later):
    sleep = time.sleep
    while True:
        obj = take(generation)
        if obj is later:
            sleep(0.02)
        elif obj is empty:
            try:
                if wait(generation) is stale:
                    return
            except MemoryError:
                sleep(0.01)
        elif obj is stale:
            return
        obj = None
)PY";

PyObject* g_release_loop = nullptr;  // release_loop, made once (kept for the process)
PyObject* g_empty = nullptr;         // take()'s answers besides a reference
PyObject* g_stale = nullptr;
PyObject* g_later = nullptr;

// Set on a thread while it starts the release thread: a Thread whose start()
// runs the target on the calling thread (cooperative threads) must not keep
// that thread in the loop for ever.
thread_local bool t_starting = false;
thread_local bool t_ran_in_place = false;

// How long a reference queued during a call on the main thread is left to that
// call: a long call's references (a task loop's results) are freed all the
// same, but a quick call finds its own still there as it returns.
constexpr std::chrono::seconds kHeldForMainCall{2};

// With mu held: whether the release thread leaves `q` to the call on the main
// thread that was under way when it was queued.
bool held_for_main_call(const Pending& p, const Queued& q) noexcept {
  return q.main_call && p.main_calls > 0 && !p.exiting.load() && q.number >= p.main_call_from &&
         std::chrono::steady_clock::now() - q.at < kHeldForMainCall;
}

// With mu held: how many of the queued references count toward
// kReleaseQueueBound: all but those left to a call on the main thread now,
// which that call frees as it returns, so that they never hold back the
// threads that make them (a map-reduce's agent calls) nor have the release
// thread take them to make room.
std::size_t counted_toward_bound(const Pending& p) noexcept {
  const Queue& q = p.for_release_thread;
  std::size_t held = 0;
  if (p.main_calls > 0 && !p.exiting.load()) {
    const auto since = std::chrono::steady_clock::now() - kHeldForMainCall;
    // Queued in order of number and time: those left to the call come last.
    for (std::size_t i = q.items.size(); i > q.head; --i) {
      const Queued& item = q.items[i - 1];
      if (item.number < p.main_call_from || item.at <= since) break;
      held += item.main_call;
    }
  }
  return q.size() - held;
}

// With mu held, once exit has begun: whether a reference the exit waits for is
// queued.
bool exit_waits_for_queued(const Pending& p) noexcept {
  const Queue& q = p.for_release_thread;
  return !q.empty() && q.items[q.head].number < p.exit_before;
}

// take(generation): the next reference to give up (handed over to the caller),
// `empty` when there is none, `later` when the ones there are left to a call on
// the main thread for now (asked again shortly), `stale` when the caller's
// thread is to end (this process is a child forked since it started). Not an
// entry: it runs no code (what it frees first is plain
// data), so it cannot let the interpreter lock go.
PyObject* take_released(PyObject*, PyObject* arg) {
  const unsigned long generation = PyLong_AsUnsignedLong(arg);
  if (generation == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  if (t_starting) {
    t_ran_in_place = true;
    return Py_NewRef(g_stale);
  }
  Pending& p = pending();
  {
    // A thread of the parent's that forked this child (inside a __del__) ends
    // here, leaving alone the child's own release thread's state.
    std::lock_guard lock(p.mu);
    if (generation != p.generation) return Py_NewRef(g_stale);
  }
  t_release_thread = true;
  p.held_since.store(0, std::memory_order_release);  // the release it ran, if any, ended
  // What threads without the lock let go of gets its number (and time) now,
  // so that a call on the main thread finds its own among them.
  drain_pending_releases();
  PyObject* obj = nullptr;
  {
    std::lock_guard lock(p.mu);
    // The reference it took last, if any, is released now.
    if (p.releasing) {
      p.releasing.reset();
      p.released.notify_all();
    }
    if (p.exiting.load() && !exit_waits_for_queued(p)) return Py_NewRef(g_empty);
    if (generation != p.generation) return Py_NewRef(g_stale);
    if (!p.for_release_thread.empty()) {
      // The first that is not left to a call on the main thread.
      Queue& queue = p.for_release_thread;
      std::size_t at = queue.head;
      while (at < queue.items.size() && held_for_main_call(p, queue.items[at])) ++at;
      if (at == queue.items.size()) return Py_NewRef(g_later);
      const Queued q = queue.take_at(at);
      note_queue_size(p);
      obj = q.obj;
      p.releasing = q.number;
    } else if (!p.unchecked.empty()) {
      obj = p.unchecked.back();
      p.unchecked.pop_back();
      if (p.unchecked.empty()) p.any_unchecked.store(false, std::memory_order_release);
    }
  }
  return obj != nullptr ? obj : Py_NewRef(g_empty);
}

// wait(generation): returns once one of the lists may have turned non-empty
// (at once when one is; once exit has begun, when one the exit waits for is
// queued), `stale` when the caller's thread is to end. It waits without the
// interpreter lock; taking it back may end the thread at interpreter shutdown,
// as it ends any daemon thread (nothing here is left to undo then).
PyObject* wait_for_wake(PyObject*, PyObject* arg) {
  const unsigned long generation = PyLong_AsUnsignedLong(arg);
  if (generation == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  Pending& p = pending();
  std::uint32_t seen = 0;
  {
    std::lock_guard lock(p.mu);
    if (generation != p.generation) return Py_NewRef(g_stale);
    if (p.exiting.load() ? exit_waits_for_queued(p) : !p.for_release_thread.empty() || !p.unchecked.empty()) {
      Py_RETURN_NONE;
    }
    seen = p.wakes.load();
  }
  PyThreadState* state = PyEval_SaveThread();
  p.wakes.wait(seen);
  PyEval_RestoreThread(state);
  Py_RETURN_NONE;
}

void release_thread_gone(unsigned long generation, std::uint64_t token);

// run(loop_args, token): what the release thread runs. release_loop ends only
// for a stale generation, or by an exception (a trace function's, an
// asynchronous one): then no release thread is left, which is told here,
// whatever ended it (a Python `finally` would not run when a trace function
// raises as release_loop's frame begins).
PyObject* run_release_thread(PyObject*, PyObject* args) {
  PyObject* loop_args = nullptr;
  unsigned long long token = 0;
  if (!PyArg_ParseTuple(args, "O!K", &PyTuple_Type, &loop_args, &token)) return nullptr;
  const unsigned long generation = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(loop_args, 2));
  PyObject* result = PyObject_Call(g_release_loop, loop_args, nullptr);
  // Run in place by a cooperative start, which tells its own failure.
  if (!t_starting) release_thread_gone(generation, token);
  return result;
}

PyMethodDef g_take_def{"_qel_take_released", take_released, METH_O, nullptr};
PyMethodDef g_wait_def{"_qel_release_wait", wait_for_wake, METH_O, nullptr};
PyMethodDef g_run_def{"_qel_release_run", run_release_thread, METH_VARARGS, nullptr};

}  // namespace

namespace {

// Whether the calling thread, new, holds the ident the interpreter takes for
// its main thread's: the one thread it runs the program's signal handlers on,
// at its next look at them in any Python code (and in Py_MakePendingCalls,
// PyErr_CheckSignals). A thread started anew never is that thread while it
// lives; but in a child forked from a thread other than the main one, the
// forking thread is the main one from then on, and once it has ended its
// ident (its pthread_t) is free and a new thread may be given it. Asked of
// the interpreter itself, as it asks it for signals. Needs the lock.
bool holds_main_thread_ident() noexcept {
#if PY_VERSION_HEX < 0x030D0000
  return _PyOS_IsMainThread() != 0;
#else
  return on_main_thread();
#endif
}

PyObject* bootstrap_module_thread(PyObject* self, PyObject*);
PyMethodDef g_bootstrap_def{"_qel_bootstrap", bootstrap_module_thread, METH_NOARGS, nullptr};

// A thread of the module's started again (see bootstrap_module_thread): it
// makes its Python thread state and runs the bootstrap, taking over the
// reference to it.
void bootstrap_again(void* arg) {
  PyObject* boot = static_cast<PyObject*>(arg);
  PyGILState_STATE gil = PyGILState_Ensure();  // at shutdown the thread ends here, as any daemon thread
  PyObject* result = PyObject_CallNoArgs(boot);
  if (result == nullptr) {
    // As the interpreter tells what ends a thread of _thread's.
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
      PyErr_Clear();
    } else {
      PyErr_WriteUnraisable(boot);
    }
  }
  Py_XDECREF(result);
  Py_DECREF(boot);
  PyGILState_Release(gil);
}

// Keeps, on a thread that got the interpreter's main thread's ident (see
// holds_main_thread_ident), that ident for the rest of the process, running
// nothing: no thread made later can get it. Its Python thread state goes
// first, lock released: it is no thread of the program's (see
// program_threads_left), and waits for nothing. Signals are left to the
// others. Never returns.
[[noreturn]] void keep_main_thread_ident() {
  PyThreadState_Clear(PyThreadState_Get());
  PyThreadState_DeleteCurrent();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

// The first code a thread of the module's runs, in place of
// threading.Thread._bootstrap (self: the thread and the ident of the thread
// that starts it). Called by _thread straight from the new thread's start,
// before any Python code runs there. A thread that got the interpreter's main
// thread's ident must run no Python code: the program's signal handlers would
// run inside it (a SIGINT's KeyboardInterrupt ending the log thread), where
// without the module no thread would run them once the main one ended. It
// runs none: it starts the thread again, on a new one, which cannot get that
// ident while this one holds it, and holds it from then on. Were it to end
// instead, the next thread made (one of the runtime's pool, which runs the
// program's tool functions, say) could get the ident in turn. No Python code
// to start it: nor _thread.start_new_thread, whose audit event may run hooks.
// Only when no thread can be made does it run the thread here. A start that
// runs the thread on the starting thread itself (a cooperative threading, as
// gevent's) makes no new thread, and leaves it as it is.
PyObject* bootstrap_module_thread(PyObject* self, PyObject*) {
  PyObject* thread = PyTuple_GET_ITEM(self, 0);
  const unsigned long starter = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(self, 1));
  if (PyThread_get_thread_ident() != starter && holds_main_thread_ident()) {
    PyObject* boot = PyCFunction_New(&g_bootstrap_def, self);
    if (boot != nullptr && PyThread_start_new_thread(bootstrap_again, boot) != static_cast<unsigned long>(-1)) {
      keep_main_thread_ident();
    }
    Py_XDECREF(boot);
    PyErr_Clear();
  }
  // threading's own bootstrap from here (the instance's attribute went before it).
  if (PyObject_DelAttrString(thread, "_bootstrap") < 0) PyErr_Clear();
  PyObject* run = PyObject_GetAttrString(thread, "_bootstrap");
  if (run == nullptr) return nullptr;
  PyObject* result = PyObject_CallNoArgs(run);
  Py_DECREF(run);
  return result;
}

}  // namespace

bool mark_module_thread(PyObject* thread) {
  if (PyObject_SetAttrString(thread, "_qel_native_thread", Py_True) < 0) return false;
  // start() hands the instance's _bootstrap to _thread: ours, which runs
  // threading's own once it knows its ident is not the main thread's.
  PyObject* self = Py_BuildValue("(Ok)", thread, PyThread_get_thread_ident());
  PyObject* boot = self != nullptr ? PyCFunction_New(&g_bootstrap_def, self) : nullptr;
  Py_XDECREF(self);
  const bool set = boot != nullptr && PyObject_SetAttrString(thread, "_bootstrap", boot) == 0;
  Py_XDECREF(boot);
  return set;
}

namespace {

// The release thread last started (a threading.Thread) and its token, kept to
// ask whether it still runs (see note_release_thread_lost). Guarded by the
// interpreter lock.
PyObject* g_release_thread = nullptr;
std::uint64_t g_release_thread_token = 0;

// With the lock held: makes what the release thread runs, once. False, with
// the Python error set, when that fails.
bool make_release_loop() {
  if (g_release_loop != nullptr) return true;
  Ref globals = Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  Ref ran = Ref::steal(PyRun_String(kReleaseLoop, Py_file_input, globals.get(), globals.get()));
  if (!ran) return false;
  PyObject* loop = PyDict_GetItemString(globals.get(), "release_loop");  // borrowed
  Ref empty = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  Ref stale = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  Ref later = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (loop == nullptr || !empty || !stale || !later) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the release thread's loop did not load");
    return false;
  }
  g_empty = empty.release();
  g_stale = stale.release();
  g_later = later.release();
  g_release_loop = Py_NewRef(loop);
  return true;
}

// With the lock held: starts the thread that runs release_loop for this
// process's `generation`, numbered `token`. False, with the Python error set,
// when it did not start.
bool start_release_thread(unsigned long generation, std::uint64_t token) {
  if (!make_release_loop()) return false;
  Ref take = Ref::steal(PyCFunction_New(&g_take_def, nullptr));
  Ref wait = Ref::steal(PyCFunction_New(&g_wait_def, nullptr));
  Ref run = Ref::steal(PyCFunction_New(&g_run_def, nullptr));
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!take || !wait || !run || !threading) return false;
  Ref thread_type = Ref::steal(PyObject_GetAttrString(threading.get(), "Thread"));
  Ref loop_args =
      Ref::steal(Py_BuildValue("(OOkOOO)", take.get(), wait.get(), generation, g_empty, g_stale, g_later));
  if (!thread_type || !loop_args) return false;
  Ref args = Ref::steal(Py_BuildValue("(OK)", loop_args.get(), static_cast<unsigned long long>(token)));
  if (!args) return false;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:O,s:s,s:O}", "target", run.get(), "args", args.get(), "name",
                                        "qel-release", "daemon", Py_True));
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!kwargs || !empty) return false;
  Ref thread = Ref::steal(PyObject_Call(thread_type.get(), empty.get(), kwargs.get()));
  if (!thread || !mark_module_thread(thread.get())) return false;
  t_starting = true;
  t_ran_in_place = false;
  Ref started = Ref::steal(PyObject_CallMethod(thread.get(), "start", nullptr));
  t_starting = false;
  if (!started || t_ran_in_place) return false;
  Py_XSETREF(g_release_thread, thread.release());
  g_release_thread_token = token;
  return true;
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

// With the lock held: whether the thread that started the interpreter is
// still its main thread, the one that runs its exit when the program ends.
// That thread's state is the interpreter's first, numbered 1, and lasts as
// long as the thread runs Python; the numbers only grow. A fork keeps the
// state of the forking thread alone: so the first lives on in a child forked
// from the main thread, and never again in one forked from any other thread
// (a threading.Thread or one of _thread's), nor in that child's children.
// Nothing else is needed of a program: a normal one has it while it runs,
// whichever thread imports the module and whatever its worker threads do.
bool first_thread_state_alive() {
  constexpr std::uint64_t kFirstThreadState = 1;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t != nullptr;
       t = PyThreadState_Next(t)) {
    if (PyThreadState_GetID(t) == kFirstThreadState) return true;
  }
  return false;
}

}  // namespace

int& gil_depth() noexcept { return t_depth; }

void note_main_thread() {
  pending();  // its fork handlers tell a child its main thread from then on
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  PyErr_Clear();  // unknown: every thread defers (the release thread releases all the same)
  if (value != static_cast<unsigned long>(-1)) g_main_thread.store(value, std::memory_order_relaxed);
  // Imported first in a child forked from a thread other than the main one:
  // no fork handler of ours ran there, and nothing runs the interpreter's exit
  // when the child's last thread ends. threading cannot tell such a child
  // (forked from a thread _thread started, it makes a new _MainThread for the
  // forking one); the interpreter's thread states can (see
  // first_thread_state_alive). The importing
  // thread, whichever it is, ends the child once it has ended and so have the
  // program's other threads (the forking one among them, whether it is still
  // running or ended before the import), as a fork made after the import
  // would. Armed on this thread alone: the forking thread, if another, may
  // run no code of ours again, and a thread's end can only be seen from
  // itself.
  if (!first_thread_state_alive()) {
    g_main_runs_exit.store(false);
    t_child_main_end.armed = true;
  }
  // Made here, not inside a release (making a class may collect garbage,
  // whose __del__ would run there).
  instance_dealloc();
}

void drain_pending_releases() {
  Pending& p = pending();
  if (!p.any_unchecked.load(std::memory_order_acquire)) return;
  // Nothing here allocates but the list it adds to (an entry's first step
  // cannot fail for lack of memory).
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(p.mu);
    batch.swap(p.unchecked);
    p.any_unchecked.store(false, std::memory_order_release);
  }
  std::size_t kept = 0;
  for (PyObject* o : batch) {
    if (release_may_run_code(o)) {
      batch[kept++] = o;
    } else {
      Py_DECREF(o);  // runs no code
    }
  }
  if (kept == 0) return;
  batch.resize(kept);
  std::lock_guard lock(p.mu);
  const bool was_empty = p.for_release_thread.empty();
  for (PyObject* o : batch) queue_locked(p, o, false);
  if (was_empty && !p.for_release_thread.empty()) wake_release_thread(p);
}

namespace {

// With the lock held, while no release thread can start (at an entry's end,
// or on the thread that retries the start): gives up the references queued
// for it here, as they were given up before there was one.
void release_queued_here() {
  Pending& p = pending();
  std::vector<Queued> batch;
  std::size_t from = 0;
  {
    std::lock_guard lock(p.mu);
    batch.swap(p.for_release_thread.items);
    from = std::exchange(p.for_release_thread.head, 0);
    note_queue_size(p);
  }
  for (std::size_t i = from; i < batch.size(); ++i) Py_DECREF(batch[i].obj);
}

}  // namespace

namespace {

constexpr std::chrono::seconds kRetryAfter{1};

bool start_or_release(bool only_when_queued, bool retrying, bool keep_interruption = false);

// A thread tries the start again a second after it failed (and, failing
// again, releases what is queued itself and goes round again), whatever the
// calls do meanwhile: a thread of its own, not one of the runtime's pool, so
// that a __del__ run by those releases may call the module, which waits for
// the runtime (a pool thread may not); the pool's when no thread can be made.
// Taking the interpreter lock may end that thread at interpreter shutdown, as
// it may end the pool threads that make Python calls.
void retry_start_later() {
  Pending& p = pending();
  {
    std::lock_guard lock(p.mu);
    if (p.retry_scheduled) return;
    p.retry_scheduled = true;
    // One thread retries: the one there (waiting for the interpreter lock,
    // say) goes round again, rather than a second one being made.
    if (p.retry_thread_alive) return;
    p.retry_thread_alive = true;
  }
  auto retry = [] {
    Pending& p = pending();
    for (bool again = true; again;) {
      // A second after the last failure, whoever failed (an entry may have
      // tried meanwhile).
      for (;;) {
        std::chrono::steady_clock::time_point at;
        {
          std::lock_guard lock(p.mu);
          at = p.failed_at + kRetryAfter;
          if (std::chrono::steady_clock::now() >= at) {
            p.retry_scheduled = false;
            break;
          }
        }
        std::this_thread::sleep_until(at);
      }
      if (!python_reachable()) {
        std::lock_guard lock(p.mu);
        p.retry_thread_alive = false;
        break;
      }
      {
        GilAcquire gil;
        start_or_release(/*only_when_queued=*/false, /*retrying=*/true);
      }
      std::lock_guard lock(p.mu);
      again = p.retry_scheduled;  // it failed again
      if (!again) p.retry_thread_alive = false;
    }
  };
  try {
    std::thread(retry).detach();
    return;
  } catch (const std::system_error&) {
  }
  auto submitted = rt::detail::submit_blocking(retry);
  if (!submitted) {
    std::lock_guard lock(p.mu);
    p.retry_scheduled = false;  // the next entry tries
    p.retry_thread_alive = false;
  }
}

// See ensure_release_thread; `retrying`: the thread a failed start left
// behind, which tries now and releases what is queued if it fails again.
bool start_or_release(bool only_when_queued, bool retrying, bool keep_interruption) {
  using std::chrono::steady_clock;
  Pending& p = pending();
  if (p.started.load(std::memory_order_acquire)) return true;
  unsigned long generation = 0;
  std::uint64_t token = 0;
  bool release_here = false;
  bool again_later = false;
  {
    std::lock_guard lock(p.mu);
    if (p.started.load()) return true;
    if (only_when_queued && p.for_release_thread.empty() && p.unchecked.empty()) return true;
    if (p.start_failed && steady_clock::now() - p.failed_at < kRetryAfter) {
      // Tried again a second after it failed, not at every call; the thread
      // that retries, having waited while an entry failed, waits again.
      release_here = true;
      again_later = retrying;
    } else {
      p.started.store(true);  // other threads need not try while this one starts it
      generation = p.generation;
      token = ++p.thread_token;
    }
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);  // an exception on its way out stays as it is
  bool failed = false;
  std::optional<PyError> interruption;  // a signal handler's, raised inside the start
  if (!release_here && !start_release_thread(generation, token)) {
    if (keep_interruption &&
        (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit))) {
      interruption = PyError::fetch();
    }
    PyErr_Clear();
    std::lock_guard lock(p.mu);
    if (p.generation == generation && p.thread_token == token) {
      p.started.store(false);
      p.start_failed = true;
      p.failed_at = steady_clock::now();
      failed = true;
    }
    release_here = true;
  }
  if (release_here && (only_when_queued || retrying)) release_queued_here();
  PyErr_Restore(type, value, tb);
  if (failed || again_later) retry_start_later();
  if (!interruption) return true;
  // It goes on, the one on its way out (if any) as its context.
  if (PyErr_Occurred()) {
    PyError before = PyError::fetch();
    PyObject* now = interruption->raised.get();
    if (before.raised && now != nullptr && before.raised.get() != now) {
      PyException_SetContext(now, before.raised.release());
    }
  }
  std::move(*interruption).raise();
  return false;
}

// The release thread numbered `token` ended (or was found ended): none runs.
// Another is started a second later, whatever the calls do (as after a failed
// start; entries release what is queued meanwhile), and interpreter exit
// releases what is queued itself rather than wait for it.
void release_thread_gone(unsigned long generation, std::uint64_t token) {
  Pending& p = pending();
  {
    std::lock_guard lock(p.mu);
    if (generation != p.generation || token != p.thread_token || !p.started.load()) return;
    p.started.store(false);
    p.start_failed = true;
    p.failed_at = std::chrono::steady_clock::now();
    p.releasing.reset();  // what it held, if anything, went with its frame
    p.released.notify_all();
  }
  retry_start_later();
}

// With the interpreter lock: tells whether the release thread last started
// has ended without a word (before it ran release_loop, say).
void note_release_thread_lost() {
  if (g_release_thread == nullptr) return;
  Pending& p = pending();
  unsigned long generation = 0;
  {
    std::lock_guard lock(p.mu);
    if (!p.started.load() || p.thread_token != g_release_thread_token) return;
    generation = p.generation;
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  Ref alive = Ref::steal(PyObject_CallMethod(g_release_thread, "is_alive", nullptr));
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (alive && alive.get() == Py_False) release_thread_gone(generation, g_release_thread_token);
}

}  // namespace

bool ensure_release_thread(bool only_when_queued, bool keep_interruption) {
  return start_or_release(only_when_queued, false, keep_interruption);
}

void release_reference(PyObject* obj) {
  if (t_depth > 0) {
    // A thread being ended at shutdown unwinds with its depth still counted
    // but without the lock: its references are left as they are.
    if (interpreter_finalizing() && !holds_gil()) return;
    // The main thread inside a call that drives the engine (a tool's
    // leftovers) queues them too: a __del__ run there could not call the
    // module. The call releases them before it returns.
    const bool main = on_main_thread();
    if ((main && !rt::on_block_on_thread()) || !release_may_run_code(obj)) {
      Py_DECREF(obj);
      return;
    }
    defer_to_release_thread(obj, main || t_for_main_call);
    return;
  }
  defer_unchecked(obj);
}

namespace {

// release_queue_full, with mu held.
bool queue_full_locked(Pending& p) noexcept {
  if (!p.full.load(std::memory_order_acquire) || !p.started.load(std::memory_order_acquire) ||
      g_release_thread_calls.load(std::memory_order_acquire) != 0 || p.exiting.load() ||
      counted_toward_bound(p) < kReleaseQueueBound) {
    return false;
  }
  // Held back only while the release thread moves: one release that has not
  // ended kReleaseStuckAfter after a thread was first held back may be a
  // __del__ waiting for a lock that thread holds.
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t since = 0;
  if (p.held_since.compare_exchange_strong(since, now, std::memory_order_acq_rel)) return true;
  return std::chrono::steady_clock::duration(now - since) < kReleaseStuckAfter;
}

}  // namespace

bool release_queue_full() noexcept {
  Pending& p = pending();
  if (!p.full.load(std::memory_order_acquire)) return false;  // fewer queued, those left to a call counted
  std::lock_guard lock(p.mu);
  return queue_full_locked(p);
}

void wait_for_release_room() {
  if (t_depth > 0 || t_release_thread || on_main_thread() || !release_queue_full()) return;
  Pending& p = pending();
  GilRelease release;  // the release thread needs the lock to make room
  std::unique_lock lock(p.mu);
  // Asked again now and then: the release thread may get stuck meanwhile.
  while (queue_full_locked(p)) p.released.wait_for(lock, std::chrono::milliseconds(100));
}

ReleaseThreadCall::ReleaseThreadCall() noexcept
    : counted_(t_release_thread && t_depth == 1), forks_(g_forks.load()) {
  if (counted_ && g_release_thread_calls.fetch_add(1) == 0) {
    Pending& p = pending();
    std::lock_guard lock(p.mu);
    p.released.notify_all();  // nobody waits for room meanwhile
  }
}

ReleaseThreadCall::~ReleaseThreadCall() {
  if (counted_ && forks_ == g_forks.load()) g_release_thread_calls.fetch_sub(1);
}

bool in_main_call() noexcept { return on_main_thread() && !rt::on_block_on_thread(); }

ForMainCall::ForMainCall(bool main_call) noexcept : saved_(t_for_main_call) { t_for_main_call = main_call; }

ForMainCall::~ForMainCall() { t_for_main_call = saved_; }

std::optional<std::uint64_t> begin_main_call() noexcept {
  if (!on_main_thread() || rt::on_block_on_thread()) return std::nullopt;
  Pending& p = pending();
  std::lock_guard lock(p.mu);
  const std::uint64_t from = p.next_number.load(std::memory_order_relaxed);
  if (p.main_calls++ == 0) p.main_call_from = from;
  return from;
}

// With the lock held and the thread's depth counted: releases, on this thread,
// the references queued from `mark` up to now that calls on the main thread
// let go of (what other threads' calls queue is left to the release thread,
// as is one it is releasing already). The call on the main thread that began
// at `mark` ends: the release thread takes what the call leaves.
void release_let_go_since(std::uint64_t mark) {
  Pending& p = pending();
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);  // the call's exception, if any, stays as it is
  drain_pending_releases();  // numbered now, before the end is marked
  std::vector<Queued> batch;
  {
    std::lock_guard lock(p.mu);
    try {
      p.for_release_thread.take_main_call_from(mark, batch);
    } catch (const std::bad_alloc&) {
      // no memory to take them here: the release thread has them
    }
    note_queue_size(p);
    // None is counted in a child forked during the call.
    if (p.main_calls > 0) --p.main_calls;
  }
  for (const Queued& q : batch) Py_DECREF(q.obj);
  PyErr_Restore(type, value, tb);
}

bool release_queued_at_exit() {
  if (!on_main_thread()) return true;
  EntryDepth depth;
  Pending& p = pending();
  drain_pending_releases();  // numbered now, among those the exit waits for
  {
    std::lock_guard lock(p.mu);
    p.exiting.store(true);
    p.exit_before = p.next_number.load(std::memory_order_relaxed);
    wake_release_thread(p);
  }
  // The release thread ends the release it is running (a __del__ writing its
  // file) and releases what is queued, however long they take: exit stops
  // that thread. This thread waits without the lock, looking for signals
  // between, as a __del__ that never returns may hold the release thread:
  // a signal handler's exception (Ctrl-C) stops the waiting at once, as it
  // could not if such a __del__ ran here (its exception would be swallowed).
  // Only while no release thread runs (none started, or it ended) are they
  // released here.
  bool whole = true;
  for (;;) {
    note_release_thread_lost();
    PyObject* here = nullptr;
    {
      std::lock_guard lock(p.mu);
      if (!p.releasing && !exit_waits_for_queued(p)) break;
      if (!p.started.load() && exit_waits_for_queued(p)) {
        here = p.for_release_thread.take().obj;
        note_queue_size(p);
      }
    }
    if (here != nullptr) {
      Py_DECREF(here);
    } else {
      GilRelease release;  // the release thread needs the lock
      std::unique_lock lock(p.mu);
      p.released.wait_for(lock, std::chrono::milliseconds(50),
                          [&] { return !p.releasing && !exit_waits_for_queued(p); });
    }
    if (PyErr_CheckSignals() != 0) {
      whole = false;  // Ctrl-C: the rest is left
      break;
    }
  }
  std::lock_guard lock(p.mu);
  p.exit_before = 0;  // what other threads queued since is left too
  return whole;
}

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

bool mark_interpreter_exiting(bool asked_to_end) {
  // Without the interpreter lock while waiting for the mutex: a thread that
  // holds it waits for the interpreter lock to give its state back. This is
  // the main thread, before shutdown: taking the lock back cannot end it.
  // Giving the state back frees the thread's own objects (a threading.local's
  // value), whose __del__ may wait for ever: so the wait is made in slices,
  // with signals looked at between them, and a signal handler's exception
  // ends it, as it ends the exit's other waits.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (asked_to_end) PyErr_Fetch(&type, &value, &tb);  // kept for the end it asks for
  EntryDepth depth;
  for (;;) {
    PyThreadState* saved = PyEval_SaveThread();
    const bool locked = g_teardown_mu->try_lock_for(std::chrono::milliseconds(50));
    if (locked) {
      g_exiting.store(true);
      g_teardown_mu->unlock();
    }
    PyEval_RestoreThread(saved);
    if (asked_to_end) {
      PyErr_Restore(type, value, tb);
      return locked;
    }
    if (locked) return true;
    if (PyErr_CheckSignals() != 0) return false;
  }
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
// Given back when the thread ends (a pool thread idle for its limit), unless
// the interpreter's exit has passed the module's exit handler: then it is left
// to the interpreter, which frees every thread state as it shuts down.
// Taking the lock once shutdown has begun would end the thread inside this
// destructor (noexcept: the process would abort), so the look at g_exiting and
// the whole give-back happen under g_teardown_mu, which the exit handler takes
// before shutdown can begin (see there).
struct KeptThreadState {
  PyGILState_STATE first{};
  PyThreadState* state = nullptr;

  void keep() {
    if (state != nullptr || PyGILState_GetThisThreadState() != nullptr) return;
    first = PyGILState_Ensure();
    note_kept_state(PyThreadState_Get(), true);
    state = PyEval_SaveThread();
  }
  // The state made without the interpreter lock, where PyGILState_Ensure
  // would wait for it (see make_state_while_main_inside). PyThreadState_New
  // binds it to the thread with one count held, as PyGILState_Ensure leaves a
  // state it makes: the later Ensure and Release pairs keep it, and it is
  // given back as such a state is.
  bool make_unlocked() noexcept {
    PyThreadState* made = PyThreadState_New(PyInterpreterState_Main());
    if (made == nullptr) return false;
    first = PyGILState_UNLOCKED;
    note_kept_state(made, true);
    state = made;
    return true;
  }
  ~KeptThreadState() {
    if (state == nullptr) return;
    std::lock_guard lock(*g_teardown_mu);
    // finalizing(): an exit handler of the module's never ran (the module's
    // exit handling was never set up, or its handler was taken out).
    if (g_exiting.load() || finalizing()) return;
    PyEval_RestoreThread(state);
    note_kept_state(state, false);
    PyGILState_Release(first);
  }
};

thread_local KeptThreadState t_kept;

// After exit began, on a thread that has no Python thread state: makes it while
// the main thread is inside an entry (see g_main_entry_mu). Without the
// interpreter lock: the main thread may hold it as it waits to leave.
bool make_state_while_main_inside() noexcept {
  warm_thread_locals();
  std::lock_guard lock(*g_main_entry_mu);
  if (g_main_entries == 0 || finalizing()) return false;
  return t_kept.make_unlocked();
}

}  // namespace

bool python_reachable() noexcept {
  if (interpreter_finalizing()) return false;
  if (!g_exiting.load() || PyGILState_GetThisThreadState() != nullptr) return true;
  return make_state_while_main_inside();
}

namespace {

// *g_main_entry_mu, taken by the main thread, which holds the interpreter lock
// as it enters and leaves an entry. A thread making its state under the mutex
// may need that lock for it (an allocator hook, such as tracemalloc's, takes it
// in PyThreadState_New), so a wait for the mutex lets the lock go; the mutex is
// free almost always, and then nothing is let go.
class MainEntryLock {
 public:
  MainEntryLock() noexcept {
    if (g_main_entry_mu->try_lock()) return;
    if (PyGILState_Check() == 0) {
      g_main_entry_mu->lock();
      return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    g_main_entry_mu->lock();
    PyEval_RestoreThread(saved);
  }
  ~MainEntryLock() { g_main_entry_mu->unlock(); }
  MainEntryLock(const MainEntryLock&) = delete;
  MainEntryLock& operator=(const MainEntryLock&) = delete;
};

}  // namespace

MainThreadEntry::MainThreadEntry() noexcept : counted_(on_main_thread()) {
  if (!counted_) return;
  MainEntryLock lock;
  ++g_main_entries;
}

MainThreadEntry::~MainThreadEntry() {
  if (!counted_) return;
  MainEntryLock lock;  // waits for a thread making its state
  if (g_main_entries > 0) --g_main_entries;
}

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

void chain_onto_raised(PyObject* type, PyObject* value, PyObject* tb) {
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject *now_type = nullptr, *now = nullptr, *now_tb = nullptr;
  PyErr_Fetch(&now_type, &now, &now_tb);
  PyErr_NormalizeException(&now_type, &now, &now_tb);
  if (value != nullptr && now != nullptr && value != now) {
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyException_SetContext(now, Py_NewRef(value));
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Restore(now_type, now, now_tb);
}

}  // namespace qel::ffi
