#pragma once
// Owned Python references and the interpreter lock.
//
// Every thread counts how many module entries (trampolines, callbacks) are
// active on it while it holds the interpreter lock: its lock depth. A reference
// given up on a thread whose depth is zero (a runtime worker, a blocking-pool
// thread, a Python thread inside block_on_without_gil) is not released there:
// it goes to a process-wide pending list.
//
// Releasing the last reference to an object can run Python code (a __del__,
// a weakref callback), and code that waits lets the lock go; a thread other
// than the main thread that takes it back after interpreter shutdown began is
// ended there with a forced unwind. A release is made from destructors, which
// are noexcept and would stop that unwind (the process aborts). So a thread
// other than the main thread gives up such a reference through the pending
// list too.
//
// Who releases them: a thread that holds the lock at an entry's boundaries
// (entering, leaving, taking the lock back after a wait) releases the
// pending references whose release runs no Python code (a count that goes
// down; plain data, built-in containers of it and instances of Python classes
// without __del__ or weak references freed: what it frees is looked at before,
// within a bound). The others are released by the release thread
// alone: a daemon thread of Python's `threading`, started by the first entry
// that waits for the engine (or the first that leaves one waiting), woken
// whenever the list gains one, that drops each in Python code of its own.
// So they are released within moments whatever the other threads do (a
// service's main thread often waits in C: join, Event.wait, signal.pause), and
// their __del__ runs outside every entry, free to call the module. A __del__
// that never returns holds up the releases queued after it (as it would hold
// up the thread that dropped the object in plain Python), and, once
// kReleaseQueueBound wait, the threads that would queue more (see
// release_queue_full), so that memory stays bounded. A call on the main
// thread, though, frees what it let go of itself before it returns (see
// begin_main_call), and what is still queued at interpreter exit is released
// by the release thread, which the main thread waits for, before it is
// stopped as any daemon thread. A child made by fork starts a release thread of its own and
// releases its copies there.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <string_view>

namespace qel::ffi {

// The calling thread's lock depth (see above).
int& gil_depth() noexcept;

// Releases the pending references whose release runs no Python code, and
// hands the others to the release thread. Call only with the interpreter
// lock held; it never lets it go.
void drain_pending_releases();

// Starts the release thread unless it runs in this process: at once, or with
// `only_when_queued` only when a reference waits for it. Needs the lock; runs
// Python code (the start waits for the new thread), so shutdown may end the
// calling thread here. Raises nothing. While the thread cannot start, a call
// with `only_when_queued`, made at an entry's end, releases the queued
// references itself, and a thread of its own tries the start again a second
// after each failure (releasing them itself when it fails, where a __del__ may
// call the module), whatever the calls do.
//
// A signal handler may run inside that Python code (on the main thread). With
// `keep_interruption`, the exception it raised to end the call
// (KeyboardInterrupt, or a SIGTERM handler's SystemExit) is kept rather than
// thrown away with the start: false is returned with it set, for the call to
// end with it (the start then counts as failed, as for any exception).
bool ensure_release_thread(bool only_when_queued = false, bool keep_interruption = false);

// Gives up one reference: at once when this thread holds the lock and the
// release can run no Python code (or this is the main thread, outside a
// call that drives the engine), else later (see above). A release on the main thread may run Python code, so this is
// not noexcept: shutdown may end the thread there (below).
void release_reference(PyObject* obj);

// A call on the main thread frees what it let go of before it returns: what
// it dropped on the main thread itself and what the pool's threads dropped
// making its Python calls (its tool and agent functions'). begin_main_call,
// at the start of an entry on the main thread outside a call that drives the
// engine, gives the mark to pass to release_let_go_since at its end, once the
// engine is done with what the call let go of: those of its references
// queued for the release thread from the mark up to then are released there,
// on the main thread (their __del__ free to call the module). Meanwhile the
// release thread leaves them to the call (each for a moment, so that a long
// call's are freed all the same), and they do not count toward
// kReleaseQueueBound meanwhile; one it took is never waited for (its __del__ may wait for a lock the caller
// holds). What other threads' calls let go of is left to the release thread.
// Elsewhere begin_main_call gives nothing. Both need the lock.
std::optional<std::uint64_t> begin_main_call() noexcept;
void release_let_go_since(std::uint64_t mark);

// Whether the calling thread is in such a call now (and not driving it): what
// an entry makes to call Python for the call (a tool or agent function's
// adapter) remembers it, and the pool thread that makes those calls marks
// itself with a ForMainCall for each: what it lets go of there is the call's.
bool in_main_call() noexcept;

class ForMainCall {
 public:
  explicit ForMainCall(bool main_call) noexcept;
  ~ForMainCall();
  ForMainCall(const ForMainCall&) = delete;
  ForMainCall& operator=(const ForMainCall&) = delete;

 private:
  bool saved_;
};

// How many references may wait for the release thread, besides those it
// leaves to a call on the main thread, before the threads that would add more
// are held back (see wait_for_release_room).
inline constexpr std::size_t kReleaseQueueBound = 100;

// How long one release of the release thread may last, from when a thread was
// first held back during it, before the threads held back go on.
inline constexpr std::chrono::seconds kReleaseStuckAfter{5};

// Whether that many wait for the release thread while it runs, is not inside
// a call of the module (a __del__ that calls it, which may wait in turn for
// the threads held back), and moves: it has not been on one release for
// kReleaseStuckAfter since a thread was first held back during it (that
// __del__ may wait for a lock a thread held back holds). Such threads
// then wait where they hold no lock of the module: an agent call before it
// starts (the run holds none across its agents' calls), and a call into the
// module from a thread other than the main one before it begins
// (wait_for_release_room).
bool release_queue_full() noexcept;

// At the start of an entry, with the lock held: on a thread other than the
// main one and the release thread, outside every entry, waits without the
// lock while release_queue_full(). Taking the lock back may end the thread
// at interpreter shutdown.
void wait_for_release_room();

// Counts, for release_queue_full, the calls into the module that the release
// thread makes (a __del__ calling it); constructed after the entry's depth
// is counted.
class ReleaseThreadCall {
 public:
  ReleaseThreadCall() noexcept;
  ~ReleaseThreadCall();
  ReleaseThreadCall(const ReleaseThreadCall&) = delete;
  ReleaseThreadCall& operator=(const ReleaseThreadCall&) = delete;

 private:
  bool counted_;
  unsigned long forks_;  // the process's forks when it began (see the child's fork handler)
};

// At interpreter exit, on the main thread with the lock held: waits, without
// the lock, for the release thread (which exit stops as any daemon thread) to
// end the release it is running and release what is queued then, however
// long they take (here, while no release thread runs). False, with the
// exception set, when a signal handler raised (Ctrl-C) meanwhile: the release
// thread takes no more, and the rest is left.
bool release_queued_at_exit();

// Marks a threading.Thread, before it starts, as one of the module's own
// (the release thread, the log thread): in a child forked from a thread other
// than the main one, the process ends when the program's own threads have
// ended, whatever the module's do. Such a thread also never runs the
// program's signal handlers: one that gets the ident the interpreter runs them
// on (that of a forking thread that has ended, reused) starts again on another
// before it runs any Python code, and keeps that ident, idle, for good. False,
// with the Python error set, when that fails.
bool mark_module_thread(PyObject* thread);

// Records the interpreter's main thread (at import, with the lock held): the
// one thread that interpreter shutdown never ends.
void note_main_thread();

// Whether the calling thread is the interpreter's main thread, the one that
// runs Python's signal handlers and that shutdown never ends: the one recorded
// at import, and in a child made by fork the thread that forked (whatever it
// was in the parent), as Python itself takes it. False before the import.
bool on_main_thread() noexcept;

// With an exception set (one raised while `type`, `value`, `tb`, fetched
// before, were on their way out): the raised one goes on, with the fetched
// one as its context, as Python chains an exception raised in a handler.
// Takes over the three fetched references. Needs the lock.
void chain_onto_raised(PyObject* type, PyObject* value, PyObject* tb);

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
  Ref& operator=(Ref&& o) {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // The destructor stays noexcept (error types holding references derive
  // from std::exception, whose destructor is): a __del__ that waits for the
  // lock while shutdown begins still ends the process here, where a reset()
  // would let the thread go.
  ~Ref() { reset(); }

  // Another reference to the same object. Needs the interpreter lock.
  Ref clone() const noexcept { return borrow(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (for returning a new reference to Python).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() {
    if (PyObject* p = std::exchange(p_, nullptr)) release_reference(p);
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Interpreter shutdown. Once it has begun, a thread other than the one that
// shuts down never holds the interpreter lock again: CPython ends such a
// thread (with a forced unwind) when it tries to take the lock. Every frame
// such a thread may be in at that moment lets the unwind pass: no noexcept,
// no handler that swallows it, and no destructor that touches Python.
bool interpreter_finalizing() noexcept;

// Called when a forced unwind from interpreter shutdown passes a Python call
// made on a thread that drives an entry: the entry's GilRelease then lets the
// thread go without taking the lock back (that would end it a second time,
// inside the unwind).
void note_thread_ended_by_shutdown() noexcept;

// True when the calling thread holds the interpreter lock.
bool holds_gil() noexcept;

// Called from an atexit handler, on the main thread with the lock held (let
// go for a moment): the interpreter is about to shut down. From then on a
// thread that has no Python thread state makes one only while the main thread
// is inside an entry (doing so once the interpreter is gone crashes the
// process; see MainThreadEntry), and a runtime thread that leaves
// leaves its thread state to the interpreter instead of taking the lock to
// give it back. Waits for a runtime thread that is giving its state back
// (its objects' __del__ run then) until a signal handler raises: false then,
// with the exception set, and the interpreter not marked (that thread may
// still take the lock): the exit must not go on. With `asked_to_end` (a
// signal handler's exception already stopped the exit's work, and is set),
// the wait is one slice only: false then, the exception left as it was.
bool mark_interpreter_exiting(bool asked_to_end = false);

// Whether the calling thread may take the interpreter lock to call Python:
// not during shutdown, and not after exit began on a thread that has never
// called Python, unless the main thread is inside an entry then (see
// MainThreadEntry): such a thread makes its thread state here, and may.
bool python_reachable() noexcept;
// What a call into Python fails with where python_reachable() is false.
inline constexpr std::string_view kShuttingDown = "RuntimeError: the Python interpreter is shutting down";

// Counts an entry on the interpreter's main thread for as long as it lasts
// (nothing on other threads). The interpreter shuts down on that thread, only
// once it has left its entries: so while one lasts, a call made after exit
// began (by an exit handler that runs after the module's own) is served by
// the pool's threads as any other, even by one that never called Python
// before, and the entry's end waits for such a thread that is making its
// thread state.
class MainThreadEntry {
 public:
  MainThreadEntry() noexcept;
  ~MainThreadEntry();
  MainThreadEntry(const MainThreadEntry&) = delete;
  MainThreadEntry& operator=(const MainThreadEntry&) = delete;

 private:
  bool counted_;
};

// Releases the interpreter lock until restore() (or the end of the scope)
// takes it back, with the saved lock depth restored and pending releases
// drained. The thread must hold the lock when the scope begins. Taking the
// lock back may end the thread at interpreter shutdown: restore() is a plain
// call, and the destructor lets the unwind through.
class GilRelease {
 public:
  GilRelease() noexcept;
  ~GilRelease() noexcept(false);
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  void restore();
  // For a short visit with the lock while released: the thread's state.
  PyThreadState* thread_state() const noexcept { return state_; }

 private:
  int saved_depth_;
  PyThreadState* state_;
  bool released_ = true;
};

// Takes the interpreter lock the way a foreign thread does (a no-op beyond the
// depth count when this thread holds it already) and gives it back at the end.
// Taking it may end the thread at interpreter shutdown (see above); a thread
// ended while it waits for the lock inside Python code gives nothing back.
class GilAcquire {
 public:
  GilAcquire();
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Counts one module entry on a thread that holds the lock (the trampolines).
class EntryDepth {
 public:
  EntryDepth();
  ~EntryDepth() { --gil_depth(); }
  EntryDepth(const EntryDepth&) = delete;
  EntryDepth& operator=(const EntryDepth&) = delete;
};

}  // namespace qel::ffi
