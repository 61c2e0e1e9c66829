#pragma once
// The engine's log events in Python's `logging`.
//
// A qel::log sink installed when the module loads queues each event (it never
// calls Python: events come from any thread, often under an engine lock) and
// the queue is handed to Python at safe points, with the interpreter lock and
// no engine lock held:
//   - when an entry returns, on the thread that called it, so the records of
//     a call reach the handlers before the call returns, in that thread;
//   - on a daemon thread ("qel-log") that waits for events, for the work that
//     runs while no entry returns (a background save, the task loop) or runs
//     long (a download's progress). While an entry is running it leaves
//     events younger than a quarter second to that entry's return, so the
//     records of a short call are handled on the thread that made it.
//
// Each target maps to a logger under "qel": the first part loses its "qel_"
// prefix and "::" becomes ".", so "qel_inference::hub" logs to
// "qel.inference.hub" and "qel_engine" to "qel.engine". Levels: error ERROR,
// warn WARNING, info INFO, debug DEBUG, trace 5 ("TRACE"). Fields become
// attributes of the record (a name the record already has gets a "qel_"
// prefix), all of them together in `qel_fields`, the span names in
// `qel_spans`; the message is the event's message followed by its fields as
// key=value.
//
// The sink asks only for the levels that some "qel" logger accepts, so an
// event nobody wants costs one atomic load and nothing is formatted. The
// levels are read again when `logging` changes any logger's level (it clears
// its level caches, where a mark of ours then is missing when an entry
// starts) and at least once a second by the daemon thread.
#include <Python.h>

#include <string>
#include <string_view>

namespace qel::ffi::log_bridge {

// Installs the sink and starts the daemon thread. Needs the interpreter lock.
// An error leaves the module without the bridge (the exception is set).
bool install();

// For the length of an entry: on entering, reads the levels again if
// `logging` changed them (cheap when nothing changed); counts the entries
// running. Needs the interpreter lock.
class EntryScope {
 public:
  EntryScope();
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

  // False, with the exception set, when one left `logging` as the levels were
  // read (a signal handler's): the entry ends with it before it begins.
  bool ok() const noexcept { return ok_; }

 private:
  bool ok_ = true;
};

// Hands the queued events to `logging`. Needs the interpreter lock, and no
// engine lock may be held. Cheap when the queue is empty. False, with the
// exception set, when one left the handlers (a signal handler's, Ctrl-C or a
// SystemExit, raised while they ran on this thread): the call that flushes
// ends with it, and the events not handed over yet wait, first in the queue,
// for the next delivery.
//
// Neither this nor EntryScope is noexcept: both run Python code, and at
// interpreter shutdown CPython ends a daemon thread that waits for the lock
// there with a forced unwind, which a noexcept frame would turn into
// std::terminate (see py_ref.hpp).
[[nodiscard]] bool flush();

// "qel.inference.hub" for "qel_inference::hub".
std::string logger_name(std::string_view target);

}  // namespace qel::ffi::log_bridge
