#include "log_bridge.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "block_on.hpp"
#include "py_ref.hpp"
#include "qel/base/log.hpp"

namespace qel::ffi::log_bridge {

namespace {

// The delivery side, in Python: what it does is plain `logging` calls, which
// read best in the language they call.
constexpr const char* kPythonSide = R"PY(
import logging

if logging.getLevelName(5) == "Level 5":
    logging.addLevelName(5, "TRACE")

_RESERVED = set(logging.makeLogRecord({}).__dict__) | {"message", "asctime"}
_top = logging.getLogger("qel")
MARK = "qel levels read"


def levels():
    """The most verbose level a 'qel' logger accepts (0: none), and the
    level cache of 'qel', which logging empties when any level changes."""
    best = 0
    names = ["qel"] + [n for n in list(logging.root.manager.loggerDict) if n.startswith("qel.")]
    for name in names:
        logger = logging.getLogger(name)
        for level in (5, 10, 20, 30, 40):
            if logger.isEnabledFor(level):
                if best == 0 or level < best:
                    best = level
                break
    cache = getattr(_top, "_cache", None)
    if not isinstance(cache, dict):
        return best, None
    # logging empties every logger's cache when a level changes; a key of
    # ours that never names a level shows whether that happened since.
    cache[MARK] = True
    return best, cache


def deliver(items, dropped, progress):
    """progress: [how many of items were handed to logging, whether the
    dropped count was told, the index of the item being delivered (-1
    before the first)], for the
    caller when an exception (a signal handler's: Ctrl-C) leaves in the
    middle."""
    if dropped:
        progress[1] = True
        _top.warning("%d log events were dropped: they came faster than logging took them", dropped)
    for index, (name, level, msg, fields, created, spans) in enumerate(items):
        progress[2] = index
        logger = logging.getLogger(name)
        if not logger.isEnabledFor(level):
            progress[0] += 1
            continue
        record = logger.makeRecord(name, level, "(qel)", 0, msg, None, None)
        # Set here rather than given as makeRecord's extra, which refuses a
        # name the record has: one a record factory of the program's adds
        # (a task_id of its own) gets the prefix too.
        have = record.__dict__
        for key, value in fields:
            setattr(record, "qel_" + key if key in _RESERVED or key in have else key, value)
        record.qel_fields = dict(fields)
        record.qel_spans = spans
        record.created = created
        record.msecs = (created - int(created)) * 1000
        record.relativeCreated = (created - logging._startTime) * 1000
        # Handed over from here: one whose handlers an exception interrupts
        # is not handed over again.
        progress[0] += 1
        logger.handle(record)
)PY";

struct Queued {
  log::Level level;
  std::string logger;
  std::string message;
  log::Fields fields;
  double created;  // seconds since the epoch
  std::chrono::steady_clock::time_point queued;
  std::vector<std::string> spans;
};

constexpr std::size_t kMaxQueued = 100000;

class PythonSink final : public log::Sink {
 public:
  log::Level max_level() const override { return static_cast<log::Level>(max_.load(std::memory_order_relaxed)); }

  void on_event(const log::Event& event) override {
    Queued q{event.level, logger_name(event.target), event.message, event.fields,
             static_cast<double>(event.time.unix_nanos()) / 1e9, std::chrono::steady_clock::now(),
             event.span_names()};
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kMaxQueued) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(q));
      ++queued_total_;
      pending_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
  }

  void set_max(log::Level level) { max_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }
  bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }

  // Waits up to `wait` for events; false once stopped.
  bool wait(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || dropped_ != 0 || stop_; });
    return !stop_;
  }

  // When the oldest queued event was queued, if any.
  std::optional<std::chrono::steady_clock::time_point> oldest() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return queue_.front().queued;
  }

  // Puts back, first in the queue, what a delivery took and did not hand
  // over (a handler's exception left it in the middle).
  void put_back(std::deque<Queued> rest, std::uint64_t dropped) {
    if (rest.empty() && dropped == 0) return;
    {
      std::lock_guard lock(mu_);
      dropped_ += dropped;
      taken_total_ -= rest.size();
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) queue_.push_front(std::move(*it));
      pending_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
  }

  // Takes the queue.
  std::deque<Queued> take(std::uint64_t& dropped) {
    std::lock_guard lock(mu_);
    std::deque<Queued> out;
    out.swap(queue_);
    taken_total_ += out.size();
    dropped = dropped_;
    dropped_ = 0;
    pending_.store(false, std::memory_order_release);
    return out;
  }

  // How many events were ever queued, and how many of them deliveries took
  // and kept (all the others wait in the queue).
  std::uint64_t queued_total() {
    std::lock_guard lock(mu_);
    return queued_total_;
  }
  std::uint64_t taken_total() {
    std::lock_guard lock(mu_);
    return taken_total_;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  // Around fork(): the child gets the queue unlocked and empty (the events
  // in it are the parent's, which delivers them). Its condition variable is
  // made anew: the parent's daemon thread waits on it, and a wait of a thread
  // that does not exist in the child would make the child's second notify
  // block for ever.
  void before_fork() { mu_.lock(); }
  void after_fork_in_parent() { mu_.unlock(); }
  void after_fork_in_child() {
    new (&cv_) std::condition_variable();  // the old one is abandoned, not destroyed
    queue_.clear();
    taken_total_ = queued_total_;
    dropped_ = 0;
    pending_.store(false, std::memory_order_release);
    mu_.unlock();
  }

 private:
  std::atomic<std::uint8_t> max_{static_cast<std::uint8_t>(log::Level::warn)};
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;    // guarded by mu_
  std::uint64_t dropped_ = 0;   // guarded by mu_
  std::uint64_t queued_total_ = 0;  // guarded by mu_
  std::uint64_t taken_total_ = 0;   // guarded by mu_
  bool stop_ = false;           // guarded by mu_
};

// Kept for the life of the process (the sink may be called after Python has
// gone; it only queues).
std::shared_ptr<PythonSink>* g_sink = nullptr;
PyObject* g_levels = nullptr;   // the Python side's levels()
PyObject* g_deliver = nullptr;  // the Python side's deliver()
PyObject* g_cache = nullptr;    // the 'qel' logger's level cache, or nullptr
PyObject* g_mark = nullptr;     // the key put in that cache when the levels were read
bool g_delivering = false;      // a delivery is running (guarded by the interpreter lock)
thread_local bool t_delivering = false;  // on this thread
std::atomic<int> g_entries{0};  // entries running
thread_local int t_entries = 0; // entries running on this thread

void sink_before_fork() {
  if (g_sink != nullptr) (*g_sink)->before_fork();
}
void sink_after_fork_in_parent() {
  if (g_sink != nullptr) (*g_sink)->after_fork_in_parent();
}
// Only the forking thread lives on: only its entries still run, and only
// its delivery, if any (another thread's may have let the interpreter lock go
// inside a handler when the fork came).
void sink_after_fork_in_child() {
  if (g_sink != nullptr) (*g_sink)->after_fork_in_child();
  g_entries.store(t_entries, std::memory_order_relaxed);
  g_delivering = t_delivering;
}

// How long the daemon thread leaves an event to the entry that is running.
constexpr std::chrono::milliseconds kLeaveToEntry{250};

void report_unraisable(const char* where) {
  if (PyErr_Occurred()) {
    Ref text = Ref::steal(PyUnicode_FromString(where));
    PyErr_WriteUnraisable(text.get());
  }
}

// With an exception set: whether it ends the call that ran `logging` (a
// signal handler's: KeyboardInterrupt, or the SystemExit of a SIGTERM handler,
// raised while it ran), as it ends a call whose tool function raises it. Any
// other is a fault of logging's set-up, reported as unraisable: the call and
// the records after the one it met go on.
bool raised_to_end_the_call() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

// Reads the levels from `logging`; needs the interpreter lock. An exception
// that leaves `logging` and ends the call (see raised_to_end_the_call) is left
// set with `raise_errors` (false returned), else reported as unraisable.
bool refresh_levels(bool raise_errors = false) {
  if (g_levels == nullptr || g_sink == nullptr) return true;
  Ref answer = Ref::steal(PyObject_CallNoArgs(g_levels));
  if (!answer && raise_errors && raised_to_end_the_call()) return false;
  if (!answer || !PyTuple_Check(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2) {
    report_unraisable("qel log levels");
    return true;
  }
  long level = PyLong_AsLong(PyTuple_GET_ITEM(answer.get(), 0));
  if (level == -1 && PyErr_Occurred()) {
    report_unraisable("qel log levels");
    return true;
  }
  PyObject* cache = PyTuple_GET_ITEM(answer.get(), 1);
  Py_XDECREF(g_cache);
  g_cache = PyDict_Check(cache) ? Py_NewRef(cache) : nullptr;
  // Python's 5 / 10 / 20 / 30 / 40 and above; nothing accepted still keeps
  // errors, which are rare and cost nothing when dropped later.
  log::Level max = level <= 0 || level >= 40 ? log::Level::error
                   : level >= 30             ? log::Level::warn
                   : level >= 20             ? log::Level::info
                   : level >= 10             ? log::Level::debug
                                             : log::Level::trace;
  if ((*g_sink)->max_level() != max) {
    (*g_sink)->set_max(max);
    log::set_sink(*g_sink);  // set_sink reads max_level again
  }
  return true;
}

int python_level(log::Level level) {
  switch (level) {
    case log::Level::error: return 40;
    case log::Level::warn: return 30;
    case log::Level::info: return 20;
    case log::Level::debug: return 10;
    case log::Level::trace: return 5;
  }
  return 20;
}

Ref to_python(const log::Value& value) {
  return std::visit(
      [](const auto& v) -> Ref {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return Ref::borrow(v ? Py_True : Py_False);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return Ref::steal(PyLong_FromLongLong(v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return Ref::steal(PyLong_FromUnsignedLongLong(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return Ref::steal(PyFloat_FromDouble(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Ref::steal(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
        } else {
          return Ref::steal(PyUnicode_DecodeUTF8(v.text.data(), static_cast<Py_ssize_t>(v.text.size()), "replace"));
        }
      },
      value.get());
}

Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// (logger, level, message, ((key, value), ...), created, [span, ...])
Ref item_of(const Queued& q) {
  std::string text = q.message;
  for (const log::Field& f : q.fields) {
    text += ' ';
    text += f.key;
    text += '=';
    text += f.value.to_string();
  }
  Ref fields = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(q.fields.size())));
  if (!fields) return {};
  for (std::size_t i = 0; i < q.fields.size(); ++i) {
    Ref key = str(q.fields[i].key);
    Ref value = to_python(q.fields[i].value);
    if (!key || !value) return {};
    PyObject* pair = PyTuple_Pack(2, key.get(), value.get());
    if (pair == nullptr) return {};
    PyTuple_SET_ITEM(fields.get(), static_cast<Py_ssize_t>(i), pair);
  }
  Ref spans = Ref::steal(PyList_New(0));
  if (!spans) return {};
  for (const std::string& s : q.spans) {
    Ref name = str(s);
    if (!name || PyList_Append(spans.get(), name.get()) < 0) return {};
  }
  Ref logger = str(q.logger);
  Ref message = str(text);
  Ref level = Ref::steal(PyLong_FromLong(python_level(q.level)));
  Ref created = Ref::steal(PyFloat_FromDouble(q.created));
  if (!logger || !message || !level || !created) return {};
  return Ref::steal(PyTuple_Pack(6, logger.get(), level.get(), message.get(), fields.get(), created.get(), spans.get()));
}

// Delivers one batch; needs the interpreter lock. False, with the exception
// set, when one left the handlers (with `raise_errors`; otherwise it is
// reported as unraisable): what was not handed over yet is put back, first in
// the queue, for the next delivery.
bool deliver(std::deque<Queued> batch, std::uint64_t dropped, bool raise_errors) {
  if (batch.empty() && dropped == 0) return true;
  Ref items = Ref::steal(PyList_New(0));
  Ref count = Ref::steal(PyLong_FromUnsignedLongLong(dropped));
  Ref progress = Ref::steal(Py_BuildValue("[iOi]", 0, Py_False, -1));
  bool made = items && count && progress;
  for (std::size_t i = 0; made && i < batch.size(); ++i) {
    Ref item = item_of(batch[i]);
    made = item && PyList_Append(items.get(), item.get()) == 0;
  }
  if (!made) {
    // No memory to make the records: they are lost, as any that find no
    // room in the queue.
    report_unraisable("qel log events");
    return true;
  }
  Ref done = Ref::steal(PyObject_CallFunctionObjArgs(g_deliver, items.get(), count.get(), progress.get(), nullptr));
  if (done) return true;
  // A handler raised (a signal handler's exception, Ctrl-C, comes out here
  // when the signal came while the handlers ran), or making a record failed.
  const bool ends_the_call = raise_errors && raised_to_end_the_call();
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  Py_ssize_t handed = PyLong_AsSsize_t(PyList_GET_ITEM(progress.get(), 0));
  Py_ssize_t at = PyLong_AsSsize_t(PyList_GET_ITEM(progress.get(), 2));
  if (handed < 0 || at < -1) {
    PyErr_Clear();
    handed = 0;
    at = -1;
  }
  // Any other exception: the record it met (if it met one) is not delivered
  // again (it would meet it again), those after it are.
  if (!ends_the_call) handed = std::max(handed, at + 1);
  const bool told = PyList_GET_ITEM(progress.get(), 1) == Py_True;
  PyErr_Restore(type, value, tb);
  std::deque<Queued> rest;
  if (static_cast<std::size_t>(handed) < batch.size()) {
    std::move(batch.begin() + handed, batch.end(), std::back_inserter(rest));
  }
  (*g_sink)->put_back(std::move(rest), told ? 0 : dropped);
  if (ends_the_call) return false;
  report_unraisable("qel log events");
  return true;
}

// Delivers the events queued until now, not those queued meanwhile: other
// threads may queue them faster than the handlers take them, and the entry
// returning here would then never return (the daemon thread or the next entry
// takes them). One delivery at a time, so that records keep their order even
// when a handler lets the interpreter lock go. Returns false when another
// delivery is running.
//
// Not noexcept, and nothing here catches: the handlers are Python code, and at
// interpreter shutdown CPython ends a daemon thread that runs them with a
// forced unwind, which must reach the thread's start (see py_ref.hpp).
//
// With `raised` given, an exception that leaves the handlers is left set and
// `*raised` made true (see flush); otherwise it is reported as unraisable.
bool drain(bool* raised = nullptr) {
  if (g_sink == nullptr || g_deliver == nullptr) return true;
  if (g_delivering) return false;
  // Ends the delivery on every way out. A thread ended by shutdown unwinds
  // without the interpreter lock, which guards the flag: it leaves the flag
  // set, and the events still queued then stay where they are.
  struct Delivering {
    Delivering() { g_delivering = t_delivering = true; }
    ~Delivering() {
      t_delivering = false;
      if (!interpreter_finalizing() || holds_gil()) g_delivering = false;
    }
  } delivering;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);  // an exception on its way out stays as it is
  std::uint64_t dropped = 0;
  auto batch = (*g_sink)->take(dropped);
  if (!deliver(std::move(batch), dropped, raised != nullptr)) {
    *raised = true;
    // The new one goes on, the one on its way out as its context.
    if (type != nullptr) chain_onto_raised(type, value, tb);
    return true;
  }
  PyErr_Restore(type, value, tb);
  return true;
}

// The daemon thread's body: waits for events with the interpreter lock
// released and delivers them; reads the levels again every second. Returns
// when the interpreter exits.
PyObject* pump(PyObject*, PyObject*) {
  auto sink = *g_sink;
  for (;;) {
    bool stop = false;
    Py_BEGIN_ALLOW_THREADS
    stop = !sink->wait(std::chrono::milliseconds(1000));
    Py_END_ALLOW_THREADS
    if (stop) break;
    // Leave a young event to the return of the entry that is running.
    while (g_entries.load(std::memory_order_relaxed) > 0) {
      auto oldest = sink->oldest();
      if (!oldest) break;
      auto due = *oldest + kLeaveToEntry;
      if (std::chrono::steady_clock::now() >= due) break;
      Py_BEGIN_ALLOW_THREADS
      std::this_thread::sleep_until(due);
      Py_END_ALLOW_THREADS
    }
    refresh_levels();
    if (!drain()) {
      Py_BEGIN_ALLOW_THREADS
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Py_END_ALLOW_THREADS
    }
  }
  Py_RETURN_NONE;
}

// On the main thread at interpreter exit: hands to `logging` the events
// queued until now, those a delivery interrupted by Ctrl-C put back among
// them, once the delivery running on another thread (the daemon thread's) has
// ended, however long the handlers take. False, with the exception set, when
// a signal handler's (Ctrl-C) stopped it: the rest are left.
bool deliver_queued_at_exit() {
  EntryDepth depth;  // what the delivery lets go of is released here
  PythonSink& sink = **g_sink;
  const std::uint64_t until = sink.queued_total();
  for (;;) {
    if (!g_delivering) {
      if (sink.taken_total() >= until) return true;
      bool raised = false;
      drain(&raised);
      if (raised) return false;
    } else {
      // Another thread's delivery, which may have let the lock go inside a
      // handler: waited for without the lock.
      Py_BEGIN_ALLOW_THREADS
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Py_END_ALLOW_THREADS
    }
    if (PyErr_CheckSignals() != 0) return false;
  }
}

// The module's exit handler for the log events (registered at import, so it
// runs after the exit handler of the releases): what is queued reaches
// logging while Python still runs, unless a signal handler's exception
// already stopped the exit's work; then the daemon thread stops. Ctrl-C
// during the delivery stops it too, and the process ends as that signal asks.
PyObject* at_exit(PyObject*, PyObject*) {
  if (g_sink == nullptr) Py_RETURN_NONE;
  (*g_sink)->stop();  // the daemon thread ends its delivery, if it runs one, and stops
  if (g_deliver == nullptr || !on_main_thread() || exit_work_stopped()) Py_RETURN_NONE;
  if (!deliver_queued_at_exit() && !end_exit_as_raised()) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_pump_def{"_qel_log_pump", pump, METH_NOARGS, nullptr};
PyMethodDef g_stop_def{"_qel_log_at_exit", at_exit, METH_NOARGS, nullptr};

// Starts the daemon thread; needs the interpreter lock.
bool start_pump() {
  Ref pump_fn = Ref::steal(PyCFunction_New(&g_pump_def, nullptr));
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!pump_fn || !threading) return false;
  Ref thread_type = Ref::steal(PyObject_GetAttrString(threading.get(), "Thread"));
  if (!thread_type) return false;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:s,s:O}", "target", pump_fn.get(), "name", "qel-log", "daemon", Py_True));
  if (!kwargs) return false;
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref thread = Ref::steal(PyObject_Call(thread_type.get(), empty.get(), kwargs.get()));
  if (!thread || !mark_module_thread(thread.get())) return false;
  Ref started = Ref::steal(PyObject_CallMethod(thread.get(), "start", nullptr));
  return static_cast<bool>(started);
}

// In a child made by os.fork(): the parent's daemon thread is not there.
PyObject* restart_pump(PyObject*, PyObject*) {
  if (!start_pump()) report_unraisable("qel log thread in a forked child");
  Py_RETURN_NONE;
}

PyMethodDef g_restart_def{"_qel_log_after_fork", restart_pump, METH_NOARGS, nullptr};

}  // namespace

std::string logger_name(std::string_view target) {
  std::string out = "qel";
  if (target.starts_with("qel_")) {
    target.remove_prefix(4);
  } else if (target == "qel") {
    return out;
  } else if (target.starts_with("qel::")) {
    target.remove_prefix(5);
  }
  if (target.empty()) return out;
  out += '.';
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

bool install() {
  if (g_sink != nullptr) return true;
  Ref globals = Ref::steal(PyDict_New());
  if (!globals) return false;
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  Ref ran = Ref::steal(PyRun_String(kPythonSide, Py_file_input, globals.get(), globals.get()));
  if (!ran) return false;
  PyObject* levels = PyDict_GetItemString(globals.get(), "levels");
  PyObject* deliver_fn = PyDict_GetItemString(globals.get(), "deliver");
  if (levels == nullptr || deliver_fn == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the log bridge did not load");
    return false;
  }
  PyObject* mark = PyDict_GetItemString(globals.get(), "MARK");
  if (mark == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the log bridge did not load");
    return false;
  }
  g_mark = Py_NewRef(mark);
  g_levels = Py_NewRef(levels);
  g_deliver = Py_NewRef(deliver_fn);
  g_sink = new std::shared_ptr<PythonSink>(std::make_shared<PythonSink>());
  ::pthread_atfork(sink_before_fork, sink_after_fork_in_parent, sink_after_fork_in_child);
  refresh_levels();
  log::set_sink(*g_sink);

  // The daemon thread, the delivery of what is queued at interpreter exit and
  // the thread's end before the interpreter finalizes, and a new thread in
  // each child of os.fork().
  Ref stop_fn = Ref::steal(PyCFunction_New(&g_stop_def, nullptr));
  Ref restart_fn = Ref::steal(PyCFunction_New(&g_restart_def, nullptr));
  if (!stop_fn || !restart_fn) return false;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!atexit || !os) return false;
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", stop_fn.get()));
  if (!registered) return false;
  Ref at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!at_fork) return false;
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "after_in_child", restart_fn.get()));
  if (!empty || !kwargs) return false;
  Ref hooked = Ref::steal(PyObject_Call(at_fork.get(), empty.get(), kwargs.get()));
  if (!hooked) return false;
  return start_pump();
}

EntryScope::EntryScope() {
  g_entries.fetch_add(1, std::memory_order_relaxed);
  ++t_entries;
  if (g_cache != nullptr && PyDict_GetItem(g_cache, g_mark) == nullptr) ok_ = refresh_levels(/*raise_errors=*/true);
}

EntryScope::~EntryScope() {
  --t_entries;
  g_entries.fetch_sub(1, std::memory_order_relaxed);
}

bool flush() {
  if (g_sink == nullptr || !(*g_sink)->pending()) return true;
  bool raised = false;
  drain(&raised);
  return !raised;
}

}  // namespace qel::ffi::log_bridge
