"""Objects the module lets go of on other threads are released within moments,
in a thread of their own: whatever the main thread waits for (a join, an
Event, a signal), and with a __del__ free to call the module. Each scenario
runs in a child process of its own (a task loop there runs for ever)."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import qel_native

from helpers import SANITIZE

# A hang, not a time: the objects are released within moments.
BOUND = 20

PRELUDE = textwrap.dedent("""
    import json, logging, os, signal, sys, threading, time, weakref
    import qel_native

    # Every run of the loops below fails on purpose: keep the log quiet.
    logging.getLogger("qel").addHandler(logging.NullHandler())
    logging.getLogger("qel").propagate = False
    BOUND = %d

    def loop_in_thread(agent):
        task = qel_native.create_task("loop", "tick", "interval", "0.05s")
        threading.Thread(target=qel_native.run_task_loop, args=(task, agent), daemon=True).start()
""" % BOUND)

# The agent of a task loop (its calls run on the runtime's threads) raises an
# exception, or returns a dict instead of a text, holding a 256 KiB object;
# the tenth such object is watched. The main thread waits in C meanwhile.
WAITS = PRELUDE + textwrap.dedent("""
    shape, kind = sys.argv[1], sys.argv[2]
    freed = threading.Event()
    calls = [0]

    class Payload:
        def __init__(self):
            self.data = bytearray(256 * 1024)

    def agent(spec, task):
        calls[0] += 1
        payload = Payload()
        if calls[0] == 10:  # the main thread waits by then
            weakref.finalize(payload, freed.set)
        if kind == "raise":
            raise ValueError(payload)
        return {"payload": payload}

    if shape == "fork":
        # The parent's release thread exists; the child needs its own.
        qel_native.QelRuntime().event_count()
        pid = os.fork()
        if pid:
            _, status = os.waitpid(pid, 0)
            sys.exit(os.waitstatus_to_exitcode(status))
        shape = "event"
    loop_in_thread(agent)
    in_time = []
    if shape == "join":
        waiter = threading.Thread(target=lambda: in_time.append(freed.wait(BOUND)))
        waiter.start()
        waiter.join()
    elif shape == "event":
        in_time.append(freed.wait(BOUND))
    elif shape == "pause":
        woken = threading.Event()
        signal.signal(signal.SIGUSR1, lambda *a: None)

        def wake_main():
            in_time.append(freed.wait(BOUND))
            while not woken.wait(0.05):  # until pause() has returned
                os.kill(os.getpid(), signal.SIGUSR1)

        threading.Thread(target=wake_main, daemon=True).start()
        signal.pause()
        woken.set()
    print("released" if in_time == [True] else "not released within %d s" % BOUND, flush=True)
    os._exit(0)  # the loop runs on
""")


def run_child(script, *args):
    out = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                         timeout=BOUND + 100)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize("kind", ["raise", "dict"])
@pytest.mark.parametrize("shape", ["join", "event", "pause", pytest.param("fork", marks=pytest.mark.skipif(
    "thread" in SANITIZE, reason="under ThreadSanitizer a child forked from a process with threads cannot start threads"))])
def test_objects_let_go_on_runtime_threads_are_released_while_the_main_thread_waits(shape, kind):
    assert run_child(WAITS, shape, kind) == "released"


# Objects let go by a task loop's runtime threads, whose __del__ calls another
# runtime's event_count (an entry that waits for the engine), while the main
# thread runs execute_proposal after execute_proposal: the __del__ runs outside
# every entry, and its call works.
DEL_CALLS = PRELUDE + textwrap.dedent("""
    other = qel_native.QelRuntime()
    outcomes = []
    enough = threading.Event()

    class Probe:
        def __del__(self):
            try:
                other.event_count()
                outcomes.append("ok")
            except BaseException as e:
                outcomes.append("%s: %s" % (type(e).__name__, e))
            if len(outcomes) >= 10:
                enough.set()

    loop_in_thread(lambda spec, task: {"probe": Probe()})
    rt = qel_native.QelRuntime()
    rt.register_tool("t")
    text = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t"}]})
    end = time.monotonic() + BOUND
    while not enough.is_set() and time.monotonic() < end:
        rt.execute_proposal(text, lambda name, params: time.sleep(0.01) or "1")
    print(json.dumps(sorted(set(outcomes[:10]))) if enough.is_set() else "too few: %r" % outcomes, flush=True)
    os._exit(0)
""")


def test_a_del_run_for_a_runtime_thread_may_call_an_entry_that_waits():
    assert run_child(DEL_CALLS) == json.dumps(["ok"])


# A program that closes descriptors it did not open (a daemon's start-up step)
# once the release thread runs, and opens files that take their numbers: they
# are left as written, and the objects are still released.
FD_REUSE = PRELUDE + textwrap.dedent("""
    import tempfile
    freed = threading.Event()

    class Payload:
        pass

    def agent(spec, task):
        payload = Payload()
        weakref.finalize(payload, freed.set)
        return {"payload": payload}

    qel_native.QelRuntime().event_count()  # the release thread runs
    os.closerange(3, 256)
    folder = tempfile.mkdtemp()
    files = [open(os.path.join(folder, str(i)), "w") for i in range(8)]
    for f in files:
        f.write("mine")
        f.flush()
    qel_native.run_task(qel_native.create_task("once", "tick"), agent)
    released = freed.wait(BOUND)
    for f in files:
        f.close()
    texts = sorted({open(f.name).read() for f in files})
    print(json.dumps([released, texts]), flush=True)
    os._exit(0)
""")


@pytest.mark.skipif("thread" in SANITIZE, reason="the program closes descriptors it did not open while the "
                    "runtime's threads run and opens files with their numbers: ThreadSanitizer takes the reused "
                    "numbers for a race")
def test_descriptors_closed_under_the_release_thread_are_never_written_and_it_starts_again():
    assert run_child(FD_REUSE) == json.dumps([True, ["mine"]])


# A program that closes every descriptor it did not open and opens pipes of its
# own, which take their numbers, while qel-release is held (by a profile
# function) just before each call it makes other than taking an object, that
# is just before it waits: each pipe keeps what the program wrote into it, and
# the objects let go of afterwards are still freed.
WAIT_REUSE = PRELUDE + textwrap.dedent("""
    before = set(os.listdir("/proc/self/fd"))
    held = threading.Barrier(2, timeout=BOUND)
    holds = [0]

    def profile(frame, event, arg):
        if (event == "c_call" and holds[0] > 0 and frame.f_code.co_name == "release_loop"
                and getattr(arg, "__name__", "") != "_qel_take_released"):
            holds[0] -= 1
            held.wait()  # it is held ...
            held.wait()  # ... until the program has its pipe

    threading.setprofile(profile)
    freed = [0]

    class Result:
        def __del__(self):
            freed[0] += 1

    def let_go_of_one():
        agent = lambda spec, task: {"result": Result()}
        t = threading.Thread(target=qel_native.run_task, args=(qel_native.create_task("once", "tick"), agent))
        t.start()
        t.join()

    let_go_of_one()  # qel-release runs
    mine = {}
    holds[0] = 4
    for i in range(4):
        let_go_of_one()
        held.wait()
        for name in os.listdir("/proc/self/fd"):
            if name not in before and int(name) not in mine:
                try:
                    os.close(int(name))
                except OSError:
                    pass  # the listing's own
        r, w = os.pipe()
        os.write(w, b"message %d" % i)
        mine[r] = b"message %d" % i
        mine[w] = None
        held.wait()
    for _ in range(20):
        let_go_of_one()
    end = time.monotonic() + BOUND
    while freed[0] < 25 and time.monotonic() < end:
        time.sleep(0.01)
    kept = []
    for fd, message in mine.items():
        if message is not None:
            os.set_blocking(fd, False)
            try:
                kept.append(os.read(fd, 100) == message)
            except BlockingIOError:
                kept.append(False)
    print(json.dumps([kept, freed[0]]), flush=True)
    os._exit(0)
""")


@pytest.mark.skipif("thread" in SANITIZE, reason="the program closes descriptors it did not open and opens pipes "
                    "with their numbers: ThreadSanitizer takes the reused numbers for a race")
def test_the_release_thread_never_reads_a_descriptor_whose_number_the_program_took_meanwhile():
    assert run_child(WAIT_REUSE) == json.dumps([[True] * 4, 25])


# threading.Thread replaced by one that cannot start the release thread: it
# raises, or its start() runs the target on the calling thread (as cooperative
# thread libraries do). The objects are freed all the same, and the start is
# not tried again at every call.
NO_THREAD = PRELUDE + textwrap.dedent("""
    kind = sys.argv[1]
    attempts = [0]
    Real = threading.Thread

    def hung():
        time.sleep(2 * BOUND)  # beyond the wait below
        print("hung", flush=True)
        os._exit(0)

    Real(target=hung, daemon=True).start()

    class Replaced(Real):
        def __init__(self, *args, **kwargs):
            attempts[0] += 1
            if kind == "raises":
                raise RuntimeError("no threads here")
            super().__init__(*args, **kwargs)

        def start(self):
            self.run()

    threading.Thread = Replaced
    freed = [0]

    class Payload:
        def __del__(self):
            freed[0] += 1

    rt = qel_native.QelRuntime()
    for _ in range(20):
        qel_native.run_task(qel_native.create_task("once", "tick"), lambda spec, task: {"p": Payload()})
    end = time.monotonic() + BOUND
    while freed[0] < 20 and time.monotonic() < end:
        rt.state_exists("k")
        time.sleep(0.01)
    for _ in range(2000):
        rt.state_exists("k")
    print(json.dumps([freed[0], attempts[0] < 100]), flush=True)
    os._exit(0)
""")


@pytest.mark.parametrize("kind", ["raises", "runs_in_place"])
def test_objects_are_freed_when_the_release_thread_cannot_start(kind):
    assert run_child(NO_THREAD, kind) == json.dumps([20, True])


# A service (a task loop in a thread, the main thread waiting) where the release
# thread can never start: the objects are freed without it, once a second, and
# their __del__, which calls an entry that waits for the engine, works there.
NEVER_STARTS = PRELUDE + textwrap.dedent("""
    Real = threading.Thread

    class NoRelease(Real):
        def __init__(self, *args, **kwargs):
            if kwargs.get("name") == "qel-release":
                raise RuntimeError("no thread for it")
            super().__init__(*args, **kwargs)

    threading.Thread = NoRelease
    other = qel_native.QelRuntime()
    outcomes = []
    enough = threading.Event()

    class Result:
        def __del__(self):
            try:
                other.event_count()
                outcomes.append("ok")
            except BaseException as e:
                outcomes.append("%s: %s" % (type(e).__name__, e))
            if len(outcomes) >= 10:
                enough.set()

    loop_in_thread(lambda spec, task: {"result": Result()})
    print(json.dumps(sorted(set(outcomes[:10]))) if enough.wait(BOUND) else "too few: %r" % outcomes, flush=True)
    os._exit(0)
""")


def test_a_del_run_while_the_release_thread_cannot_start_may_call_an_entry_that_waits():
    assert run_child(NEVER_STARTS) == json.dumps(["ok"])


# A program whose last call, on the main thread, lets go of an open file holding
# buffered text (the agent's result, dropped on a pool thread): the file is
# closed, its text written, before the program ends.
LAST_CALL = PRELUDE + textwrap.dedent("""
    path = sys.argv[1]

    def agent(spec, task):
        report = open(path, "w")
        report.write("the report")
        return {"report": report}  # not a text: the run fails and lets go of it

    qel_native.run_task(qel_native.create_task("once", "tick"), agent)
""")


def test_what_the_last_call_of_a_program_lets_go_of_is_freed_before_it_ends(tmp_path):
    texts = []
    for run in range(20):
        path = tmp_path / ("report-%d" % run)
        out = subprocess.run([sys.executable, "-c", LAST_CALL, str(path)], capture_output=True, text=True,
                             timeout=BOUND + 100)
        assert out.returncode == 0, out.stderr
        texts.append(path.read_text())
    assert texts == ["the report"] * 20


class Held:
    """Counts the objects of its kind freed, and how their __del__ fared."""
    freed = []

    def __init__(self, on_del=None):
        self.on_del = on_del

    def __del__(self):
        Held.freed.append(self.on_del() if self.on_del else "freed")


def test_a_call_on_the_main_thread_frees_what_it_let_go_of_before_it_returns():
    Held.freed = []
    rt = qel_native.QelRuntime()
    rt.register_tool("t")
    proposal = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t"}]})
    # A run_task agent's result, dropped on a pool thread; a tool's exception
    # (a tool on the calling thread) whose frame holds one.
    for n in range(1, 51):
        qel_native.run_task(qel_native.create_task("once", "tick"), lambda spec, task: {"held": Held()})
        assert len(Held.freed) == 2 * n - 1

        def tool(name, params):
            held = Held()
            raise ValueError("no")

        rt.execute_proposal(proposal, tool)
        assert len(Held.freed) == 2 * n


# The main thread holds a lock (an RLock: a pool's, a cache's) around its calls;
# an object whose __del__ takes that lock is let go of during a call: the call's
# own result, or another thread's result that qel-release took meanwhile (the
# call ran long enough for it to). The call never waits for a __del__ running on
# another thread: its own result is freed on the main thread before it returns,
# and the other one's __del__ gets the lock once the main thread lets it go.
HELD_LOCK = PRELUDE + textwrap.dedent("""
    shape = sys.argv[1]
    lock = threading.RLock()
    in_del, freed = threading.Event(), []

    class Conn:
        def __del__(self):
            in_del.set()
            with lock:
                freed.append(threading.current_thread().name)

    def hang():
        print("hung: %r" % freed, flush=True)
        os._exit(0)

    threading.Timer(BOUND, hang).start()

    def worker():
        qel_native.run_task(qel_native.create_task("w", "tick"), lambda spec, task: {"r": Conn()})

    def other_threads(spec, task):
        threading.Thread(target=worker).start()
        in_del.wait(BOUND)  # qel-release runs the worker's __del__, which waits for the lock
        return {"r": 1}

    at_return = []
    with lock:
        if shape == "own result":
            for _ in range(20):
                qel_native.run_task(qel_native.create_task("main", "tick"), lambda spec, task: {"r": Conn()})
                at_return.append(len(freed))
        else:
            qel_native.run_task(qel_native.create_task("main", "tick"), other_threads)
            at_return.append(len(freed))
    while len(freed) < len(at_return):
        time.sleep(0.01)
    print(json.dumps([at_return, sorted(set(freed))]), flush=True)
    os._exit(0)
""")


@pytest.mark.parametrize("shape", ["own result", "another thread's result"])
def test_a_call_on_the_main_thread_never_waits_for_a_del_on_another_thread(shape):
    if shape == "own result":
        assert run_child(HELD_LOCK, shape) == json.dumps([list(range(1, 21)), ["MainThread"]])
    else:
        assert run_child(HELD_LOCK, shape) == json.dumps([[0], ["qel-release"]])


# The first object's __del__ has a worker thread's call let go of a second
# one, and waits until it has. A call on the main thread that lets go of the
# first frees that one before it returns, not the second, which another thread
# queued after the call's end had come (qel-release frees it, and it can tell
# the call has returned).
CHAIN = PRELUDE + textwrap.dedent("""
    freed, turn, queued, returned, done = [], *(threading.Event() for _ in range(4))

    class First:
        def __del__(self):
            freed.append(["first", threading.current_thread().name])
            turn.set()
            queued.wait(BOUND)

    class Second:
        def __del__(self):
            freed.append(["second", returned.wait(BOUND)])
            done.set()

    def worker():
        turn.wait()
        qel_native.run_task(qel_native.create_task("w", "tick"), lambda spec, task: {"r": Second()})
        queued.set()

    threading.Thread(target=worker, daemon=True).start()
    qel_native.run_task(qel_native.create_task("main", "tick"), lambda spec, task: {"r": First()})
    returned.set()
    done.wait(BOUND)
    print(json.dumps(freed), flush=True)
    os._exit(0)
""")


def test_a_call_on_the_main_thread_frees_only_what_was_let_go_of_before_it_returns():
    assert run_child(CHAIN) == json.dumps([["first", "MainThread"], ["second", True]])


def test_a_del_run_for_a_tool_on_the_main_thread_may_call_entries_that_wait():
    Held.freed = []
    other = qel_native.QelRuntime()
    other.register_tool("t")
    proposal = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t"}]})

    def calls():
        try:
            out = json.loads(other.execute_proposal(proposal, lambda name, params: "1"))
            other.consolidate()
            return out["results"][0]["status"]
        except BaseException as e:  # noqa: BLE001 - reported
            return "%s: %s" % (type(e).__name__, e)

    def tool(name, params):
        held = Held(calls)
        raise ValueError("no")

    rt = qel_native.QelRuntime()
    rt.register_tool("t")
    out = json.loads(rt.execute_proposal(proposal, tool))
    assert out["results"][0]["error"] == "Python tool error: ValueError: no"
    assert Held.freed == ["succeeded"]


# A service: one long call (a task loop in a thread) and a main thread that only
# waits, so no call begins or ends. The program closes descriptors it did not
# open (all of them before the loop, or, while the loop runs, the pipes opened
# since it began, or their read ends alone), or the release thread fails to
# start once as the loop's call begins: it is started again, and the loop's
# results are freed all the same.
SERVICE = PRELUDE + textwrap.dedent("""
    import fcntl
    at_start = set(map(int, os.listdir("/proc/self/fd")))
    shape = sys.argv[1]
    freed, since = [0], [None]
    ran, enough = threading.Event(), threading.Event()

    class Result:
        def __del__(self):
            freed[0] += 1
            if since[0] is not None and freed[0] - since[0] == 20:
                enough.set()

    def agent(spec, task):
        ran.set()
        return {"result": Result()}

    def pipes_opened_since_start(read_ends_only):
        fds = []
        for fd in map(int, os.listdir("/proc/self/fd")):
            try:
                link = os.readlink("/proc/self/fd/%d" % fd)
            except OSError:
                continue
            if fd not in at_start and link.startswith("pipe:") and (
                    not read_ends_only or fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY):
                fds.append(fd)
        return fds

    if shape == "failed start":
        Real = threading.Thread

        class FailsOnce(Real):
            failed = False

            def __init__(self, *args, **kwargs):
                if kwargs.get("name") == "qel-release" and not FailsOnce.failed:
                    FailsOnce.failed = True
                    raise RuntimeError("no thread this time")
                super().__init__(*args, **kwargs)

        threading.Thread = FailsOnce
    elif shape == "closerange":
        qel_native.QelRuntime().event_count()  # the release thread runs
        os.closerange(3, 256)
    loop_in_thread(agent)
    ran.wait()
    if shape in ("pipe closed", "read end closed"):
        for fd in pipes_opened_since_start(shape == "read end closed"):
            os.close(fd)
    since[0] = freed[0]
    print("released" if enough.wait(BOUND) else "freed %d" % (freed[0] - since[0]), flush=True)
    os._exit(0)
""")

CLOSES = pytest.mark.skipif("thread" in SANITIZE, reason="the program closes descriptors it did not open while the "
                            "runtime's threads run: ThreadSanitizer takes the reused numbers for a race")


@pytest.mark.parametrize("shape", [pytest.param(shape, marks=CLOSES) for shape in
                                   ("closerange", "pipe closed", "read end closed")] + ["failed start"])
def test_a_lost_or_failed_release_thread_comes_back_while_no_call_begins_or_ends(shape):
    # Whether the thread notices the closed descriptors before the loop's call
    # begins is a race: a few runs.
    for _ in range(3 if shape == "closerange" else 1):
        assert run_child(SERVICE, shape) == "released"


# A trace function (threading.settrace, as a tracer or a coverage tool installs)
# raises as qel-release begins its loop, or begins the run of its Thread: the
# exception ends that thread. A worker thread's calls then let go of objects
# holding open files whose text is not written yet. Another qel-release frees
# them while no call begins or ends ("runs on"); a program that ends at once
# frees them at its exit, which ends.
DEAD_RELEASE = PRELUDE + textwrap.dedent("""
    where, shape, folder = sys.argv[1], sys.argv[2], sys.argv[3]
    killed = []

    def tracer(frame, event, arg):
        if (not killed and frame.f_code.co_name == where
                and threading.current_thread().name == "qel-release"):
            killed.append(threading.current_thread())
            raise RuntimeError("the tracer failed")

    threading.settrace(tracer)
    first = threading.Thread(target=qel_native.run_task,
                             args=(qel_native.create_task("once", "tick"), lambda spec, task: {"x": object()}))
    first.start()
    first.join()
    while not killed:
        time.sleep(0.01)
    killed[0].join()
    threading.settrace(None)

    all_freed = threading.Event()
    freed = [0]

    class Report:
        def __init__(self, f):
            self.f = f

        def __del__(self):
            self.f.close()
            freed[0] += 1
            if freed[0] == 50:
                all_freed.set()

    def agent(spec, task):
        f = open(os.path.join(folder, "report-%d" % len(os.listdir(folder))), "w")
        f.write("text")
        return {"report": Report(f)}  # not a text: the run fails and lets go of it

    def calls():
        for _ in range(50):
            qel_native.run_task(qel_native.create_task("once", "tick"), agent)

    worker = threading.Thread(target=calls)
    worker.start()
    worker.join()
    if shape == "runs on":
        print("freed" if all_freed.wait(BOUND) else "freed %d" % freed[0], flush=True)
    print("ending", flush=True)
""")


@pytest.mark.parametrize("where, shape", [("release_loop", "runs on"), ("release_loop", "ends at once"),
                                          ("run", "ends at once")])
def test_a_release_thread_ended_by_an_exception_is_replaced_and_exit_frees_what_is_queued(where, shape, tmp_path):
    out = subprocess.run([sys.executable, "-c", DEAD_RELEASE, where, shape, str(tmp_path)], capture_output=True,
                         text=True, timeout=BOUND + 40)  # the exit waited for ever for the ended thread
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == (["freed"] if shape == "runs on" else []) + ["ending"], out.stderr
    assert sorted(path.read_text() for path in tmp_path.iterdir()) == ["text"] * 50


# qel-release can never start, and the main thread holds the interpreter lock
# (a long switch interval) for longer than the second the retry waits between
# its tries: the thread that retries waits for the lock meanwhile, while the
# main thread's next call fails its own start. No second thread is made to
# retry, however often that happens (the one there waits again).
RETRIES = PRELUDE + textwrap.dedent("""
    Real = threading.Thread
    tried_on = []

    class NoRelease(Real):
        def __init__(self, *args, **kwargs):
            if kwargs.get("name") == "qel-release":
                tried_on.append(threading.get_native_id())
                raise RuntimeError("no thread for it")
            super().__init__(*args, **kwargs)

    threading.Thread = NoRelease
    sys.setswitchinterval(1000)
    runtime = qel_native.QelRuntime()
    for _ in range(5):
        runtime.event_count()
        until = time.monotonic() + 1.5
        while time.monotonic() < until:
            pass
    print(json.dumps(len(set(tried_on) - {threading.get_native_id()})), flush=True)
    os._exit(0)
""")


def test_one_thread_retries_a_failed_release_thread_start_however_often_calls_fail_it():
    assert int(run_child(RETRIES)) <= 1


# A first result whose __del__ waits (on an event the main thread holds) while
# a task loop goes on: plain results (a 256 KiB object of a class without
# __del__) never wait behind it, and results that have a __del__ queue up to
# the bound the README states (100), the loop's agent calls held back beyond
# it until the queue moves again.
SLOW_DEL = PRELUDE + textwrap.dedent("""
    shape = sys.argv[1]
    gate, reached, resumed = threading.Event(), threading.Event(), threading.Event()
    calls, seen = [0], []

    class Plain:
        def __init__(self):
            self.data = bytearray(256 * 1024)

    class Slow:
        def __del__(self):
            gate.wait()

    class WithDel(Plain):
        def __del__(self):
            pass

    live = sys.getrefcount(Plain)  # each instance refers to its class

    def agent(spec, task):
        calls[0] += 1
        n = calls[0]
        if n == 1:
            return {"r": Slow()}
        if shape == "plain":
            if n == 100:
                seen.append(sys.getrefcount(Plain) - live)  # the 98 before are freed already
                reached.set()
            return {"r": Plain()}
        if n == 100:
            reached.set()
        if n == 120:
            resumed.set()
        return {"r": WithDel()}

    task = qel_native.create_task("loop", "tick", "interval", "0s")
    threading.Thread(target=qel_native.run_task_loop, args=(task, agent), daemon=True).start()
    if not reached.wait(BOUND):
        print("the loop did not get far: %d calls" % calls[0], flush=True)
        os._exit(0)
    if shape == "with __del__":
        time.sleep(1)  # room for the loop to run past the bound, were it not held back
        seen.append(calls[0])
    gate.set()
    if shape == "with __del__" and not resumed.wait(BOUND):
        seen.append("held back for good")
    print(json.dumps(seen), flush=True)
    os._exit(0)
""")


@pytest.mark.parametrize("shape", ["plain", "with __del__"])
def test_a_slow_del_holds_up_no_plain_result_and_the_queue_stays_bounded(shape):
    seen = json.loads(run_child(SLOW_DEL, shape))
    if shape == "plain":
        assert seen == [0]
    else:
        # The loop reached the bound (the slow __del__ may still have been
        # queued then, one place of it), went no further while the queue was
        # full, and went on once it moved.
        assert seen in ([100], [101])


# A map-reduce on the main thread whose agent results (300 and the reducer's)
# have a __del__: qel-release leaves them to the call, which frees them as it
# returns, and they do not count toward the queue's bound, so the run's agent
# calls are not held back and qel-release does not take them early to make
# room: one it frees (a long run's) has been left to the call for its 2 s.
MAIN_MAP_REDUCE = PRELUDE + textwrap.dedent("""
    freed = []

    class Result:
        def __init__(self):
            self.made = time.monotonic()

        def __del__(self):
            freed.append([threading.current_thread().name, time.monotonic() - self.made])

    def spec(name):
        return json.dumps({"name": name, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}})

    def agent(spec_json, task):
        return {"r": Result()}  # not a text: the agent call fails and lets go of it

    qel_native.run_map_reduce(spec("m"), spec("r"), "T", json.dumps(["item"] * 300), agent)
    end = time.monotonic() + BOUND
    while len(freed) < 301 and time.monotonic() < end:
        time.sleep(0.01)
    early = [age for name, age in freed if name != "MainThread" and age < 2]
    print(json.dumps([len(freed), early]), flush=True)
    os._exit(0)
""")


def test_what_a_call_on_the_main_thread_lets_go_of_does_not_fill_the_queue():
    assert run_child(MAIN_MAP_REDUCE) == json.dumps([301, []])


# A worker thread calls the module while it holds its pool's lock, and each call
# lets go of a connection whose __del__ gives it back under that lock: once
# qel-release waits in such a __del__ and the queue is full, the worker is held
# back holding the lock that __del__ waits for. It goes on once that one release
# has not ended for a few seconds, and every connection is given back.
POOL_LOCK = PRELUDE + textwrap.dedent("""
    lock = threading.Lock()
    given_back = [0]

    class Conn:
        def __del__(self):
            with lock:
                given_back[0] += 1

    def worker():
        with lock:
            for _ in range(150):
                qel_native.run_task(qel_native.create_task("w", "tick"), lambda spec, task: {"conn": Conn()})

    calls = threading.Thread(target=worker, daemon=True)
    calls.start()
    calls.join(BOUND)
    if calls.is_alive():
        print("held back for good", flush=True)
        os._exit(0)
    end = time.monotonic() + BOUND
    while given_back[0] < 150 and time.monotonic() < end:
        time.sleep(0.01)
    print(given_back[0], flush=True)
    os._exit(0)
""")


# A call on the main thread frees what it let go of, not what another thread's
# call let go of meanwhile: a task loop in a thread whose first result's __del__
# holds the release thread (until the end), and whose later results queue
# behind it while the main thread's run_task is under way (its agent waits for
# two more of the loop's calls). The main call frees its own result before it
# returns, on the main thread, and leaves the loop's to the release thread.
OTHERS = PRELUDE + textwrap.dedent("""
    gate = threading.Event()
    calls, freed_on = [0], []
    looping = threading.Condition()

    class Slow:
        def __del__(self):
            gate.wait()

    class Freed:
        def __init__(self, name):
            self.name = name

        def __del__(self):
            freed_on.append((self.name, threading.current_thread().name))

    def loop_agent(spec, task):
        with looping:
            calls[0] += 1
            looping.notify_all()
        return {"r": Slow() if calls[0] == 1 else Freed("loop")}

    def main_agent(spec, task):
        with looping:
            seen = calls[0]
            looping.wait_for(lambda: calls[0] >= seen + 2, BOUND)  # the loop's result of seen + 1 is queued
        return {"r": Freed("main")}

    loop_in_thread(loop_agent)
    with looping:
        looping.wait_for(lambda: calls[0] >= 3, BOUND)
    qel_native.run_task(qel_native.create_task("once", "tick"), main_agent)
    print(json.dumps(sorted(set(freed_on))), flush=True)
    gate.set()
    os._exit(0)
""")


def test_a_thread_held_back_for_room_goes_on_when_the_release_thread_is_stuck_on_one():
    assert run_child(POOL_LOCK) == "150"


# At exit, qel-release is inside a __del__: one that writes its file once the
# program has begun to exit, taking longer than a few seconds (a flush over a
# slow link), or one that never returns, with results queued behind it that
# print. Exit waits for the first to write its file, however long it takes; it
# waits for the second until Ctrl-C (or SIGTERM, whose handler raises
# SystemExit), sent once the main thread is in the module's exit handler (it
# runs no Python code then), which stops it freeing the queued results, and the
# process ends as that signal asks.
AT_EXIT = PRELUDE + textwrap.dedent("""
    import atexit
    shape, path = sys.argv[1], sys.argv[2]
    # Started from a background job, this process would ignore SIGINT (and so miss the
    # Ctrl-C the helper sends): take it as Python does by default, whatever the parent did.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    stop = signal.SIGTERM if "SIGTERM" in shape else signal.SIGINT
    started, exiting = threading.Event(), threading.Event()
    qel_native.QelRuntime().event_count()  # the module's exit handler runs after this one
    atexit.register(exiting.set)
    main = threading.get_ident()

    class Flush:
        def __del__(self):
            started.set()
            exiting.wait(BOUND)
            time.sleep(6)
            with open(path, "w") as f:
                f.write("the report")

    class Stuck:
        def __del__(self):
            started.set()
            threading.Event().wait()

    def ctrl_c():
        exiting.wait()
        while sys._current_frames().get(main) is not None:  # until it is in the module's handler
            time.sleep(0.01)
        signal.pthread_kill(main, stop)

    class Printed:
        def __del__(self):
            print("freed", flush=True)

    def call(result):
        qel_native.run_task(qel_native.create_task("w", "tick"), lambda spec, task: {"r": result()})

    def calls(*results):
        for result in results:
            t = threading.Thread(target=call, args=(result,))
            t.start()
            t.join()

    if shape == "a __del__ that writes its file":
        calls(Flush)
        started.wait(BOUND)
    else:
        calls(Stuck)
        started.wait(BOUND)
        threading.Thread(target=ctrl_c, daemon=True).start()
        calls(*[Printed] * 5)
    print("ending", flush=True)
""")


@pytest.mark.parametrize("shape", ["a __del__ that writes its file", "a __del__ that never returns, then Ctrl-C",
                                   "a __del__ that never returns, then SIGTERM"])
def test_exit_waits_for_the_release_under_way_however_long_and_stops_on_ctrl_c(shape, tmp_path):
    path = tmp_path / "report"
    out = subprocess.run([sys.executable, "-c", AT_EXIT, shape, str(path)], capture_output=True, text=True,
                         timeout=BOUND + 100)
    assert out.stdout.split() == ["ending"], out.stderr
    if shape == "a __del__ that writes its file":
        assert out.returncode == 0, out.stderr
        assert path.read_text() == "the report"
    elif shape.endswith("Ctrl-C"):
        assert "KeyboardInterrupt" in out.stderr
        assert out.returncode == -signal.SIGINT, out.stderr
    else:
        assert out.returncode == 143, out.stderr


# Results queued when the exit begins (qel-release is held until then) whose
# __del__ takes a lock that a daemon thread holds while it waits in accept():
# their release never ends. Ctrl-C, sent once one of them is under way and the
# main thread waits for it, ends the exit's releases and the program, the rest
# left; a KeyboardInterrupt raised inside such a __del__ would be swallowed.
BLOCKED_AT_EXIT = PRELUDE + textwrap.dedent("""
    import atexit, socket
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as in AT_EXIT
    lock, held, entered, exiting = (threading.Lock(), *(threading.Event() for _ in range(3)))
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()

    def serve():
        with lock:
            held.set()
            server.accept()

    threading.Thread(target=serve, daemon=True).start()
    held.wait()
    qel_native.QelRuntime().event_count()  # the module's exit handler runs after exiting.set
    atexit.register(exiting.set)
    main = threading.get_ident()

    class Locked:
        def __del__(self):
            entered.set()
            with lock:
                print("freed", flush=True)

    def main_waits():
        # In the module's exit handler (no Python code of its own), or in the
        # __del__ itself, were it run there.
        frame = sys._current_frames().get(main)
        return exiting.is_set() and (frame is None or frame.f_code is Locked.__del__.__code__)

    class Gate:
        def __del__(self):
            while not main_waits():
                time.sleep(0.01)
            time.sleep(0.2)  # the handler has begun its exit releases

    def ctrl_c():
        entered.wait()
        while not main_waits():
            time.sleep(0.01)
        signal.pthread_kill(main, signal.SIGINT)

    def call(result):
        qel_native.run_task(qel_native.create_task("w", "tick"), lambda spec, task: {"r": result()})

    for result in [Gate] + [Locked] * 3:
        t = threading.Thread(target=call, args=(result,))
        t.start()
        t.join()
    threading.Thread(target=ctrl_c, daemon=True).start()
    print("ending", flush=True)
""")


def test_ctrl_c_ends_exit_releases_whose_del_never_returns():
    out = subprocess.run([sys.executable, "-c", BLOCKED_AT_EXIT], capture_output=True, text=True,
                         timeout=BOUND + 100)
    assert out.stdout.split() == ["ending"], out.stderr
    assert "KeyboardInterrupt" in out.stderr
    assert out.returncode == -signal.SIGINT, out.stderr


def test_a_call_on_the_main_thread_leaves_what_other_calls_let_go_of_to_the_release_thread():
    assert run_child(OTHERS) == json.dumps([["main", "MainThread"]])


# A child forked at a bad moment for the release queue starts it clean: a task
# loop of the child's, whose first result's __del__ holds the child's
# qel-release, queues results up to the bound and no further (held back while
# the gate is shut), and goes on once it opens. The fork comes from a daemon
# thread while the parent's main thread waits in the module's exit handler for
# a __del__ that does not return, or from one once that handler has ended (a
# later exit handler waits for it); from qel-release inside a __del__, or
# inside a tool of a call that such a __del__ makes. The child's check runs
# inside a call of its main thread (the thread that forked) where it can.
FORKED = PRELUDE + textwrap.dedent("""
    import atexit
    shape = sys.argv[1]
    signal.alarm(4 * BOUND)  # a parent or child held up for good ends all the same

    def bounded():
        gate, reached, resumed = threading.Event(), threading.Event(), threading.Event()
        calls = [0]

        class Slow:
            def __del__(self):
                gate.wait()

        class WithDel:
            def __del__(self):
                pass

        def agent(spec, task):
            calls[0] += 1
            n = calls[0]
            if n == 100:
                reached.set()
            if n == 120:
                resumed.set()
            return {"r": Slow() if n == 1 else WithDel()}

        task = qel_native.create_task("loop", "tick", "interval", "0s")
        threading.Thread(target=qel_native.run_task_loop, args=(task, agent), daemon=True).start()
        if not reached.wait(BOUND):
            return "the loop did not get far: %d calls" % calls[0]
        time.sleep(1)  # room for the loop to run past the bound, were it not held back
        at = calls[0]
        gate.set()
        if not resumed.wait(BOUND):
            return "held back for good"
        return "bounded" if at <= 101 else "ran on to %d" % at

    def in_a_call():
        out = []
        qel_native.run_task(qel_native.create_task("check", "tick"),
                            lambda spec, task: out.append(bounded()) or {"r": 1})
        return out[0]

    def fork_and_report(check):
        pid = os.fork()
        if pid == 0:
            try:
                answer = check()
            except BaseException as e:
                answer = "%s: %s" % (type(e).__name__, e)
            print(answer, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)

    def call(result):
        t = threading.Thread(target=qel_native.run_task,
                             args=(qel_native.create_task("w", "tick"), lambda spec, task: {"r": result()}))
        t.start()
        t.join()

    main = threading.get_ident()
    if shape == "during the exit's wait":
        started, exiting, gate = threading.Event(), threading.Event(), threading.Event()
        qel_native.QelRuntime().event_count()  # the module's exit handler runs after exiting.set

        class Stuck:
            def __del__(self):
                started.set()
                gate.wait()

        def forker():
            exiting.wait()
            while sys._current_frames().get(main) is not None:  # until it is in the module's handler
                time.sleep(0.01)
            fork_and_report(bounded)
            gate.set()

        atexit.register(exiting.set)
        call(Stuck)
        started.wait(BOUND)
        threading.Thread(target=forker, daemon=True).start()
    elif shape == "after the module's exit handler":
        after, done = threading.Event(), threading.Event()
        atexit.register(lambda: after.set() or done.wait())  # runs after the module's handler

        def forker():
            after.wait()
            fork_and_report(bounded)
            done.set()

        qel_native.QelRuntime().event_count()
        threading.Thread(target=forker, daemon=True).start()
    else:
        returned, done = threading.Event(), threading.Event()
        rt = qel_native.QelRuntime()
        rt.register_tool("t")
        proposal = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t"}]})

        class Forks:
            def __del__(self):
                returned.wait()  # no other thread is inside a call at the fork
                if shape == "by qel-release in a __del__":
                    fork_and_report(in_a_call)
                else:
                    rt.execute_proposal(proposal, lambda name, params: fork_and_report(bounded) or "1")
                done.set()

        call(Forks)
        returned.set()
        done.wait(BOUND)
        os._exit(0)
""")


@pytest.mark.skipif("thread" in SANITIZE, reason="under ThreadSanitizer a child forked from a process with threads "
                    "cannot start threads")
@pytest.mark.parametrize("shape", ["during the exit's wait", "after the module's exit handler",
                                   "by qel-release in a __del__", "by qel-release in a tool of a __del__'s call"])
def test_a_child_forked_at_a_bad_moment_for_the_release_queue_starts_it_clean(shape):
    out = subprocess.run([sys.executable, "-c", FORKED, shape], capture_output=True, text=True,
                         timeout=4 * BOUND + 60)
    assert out.stdout.split("\n")[0] == "bounded", out.stdout + out.stderr
    assert out.returncode == 0, out.stderr


# A call that runs Python code, made by an exit handler that runs after the
# module's own (registered before the import), as the program's first such
# call: the interpreter is whole until the exit handlers have run, so its
# agents run on the pool's threads as they would earlier, though none of those
# called Python before (a parallel swarm's side by side: each agent waits at a
# barrier for the others), and a tool runs on the calling thread itself.
LATE_CALL = textwrap.dedent("""
    import atexit, json, sys, threading

    def answer(spec, task):
        return json.dumps(dict(name=json.loads(spec)["name"], answer="ran", turns=1, tool_calls=0, duration_ms=1))

    def late():
        import qel_native
        try:
            if sys.argv[1] == "run_task":
                out = qel_native.run_task(qel_native.create_task("c", "tick"), answer)
            elif sys.argv[1] == "run_swarm":
                met = threading.Barrier(3, timeout=%d)  # a bound for a defect only: the agents meet at once

                def agent(spec, task):
                    met.wait()
                    return answer(spec, task)

                specs = [dict(name=n, system_prompt="p", tools=[], max_turns=1, metadata={}) for n in "abc"]
                out = qel_native.run_swarm("parallel", json.dumps(specs), "T", agent)
            else:
                rt = qel_native.QelRuntime()
                rt.register_tool("t")
                proposal = {"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t"}]}
                out = rt.execute_proposal(json.dumps(proposal), lambda name, params: "1")
            print("returned", out, flush=True)
        except Exception as e:
            print("raised", type(e).__name__, e, flush=True)

    atexit.register(late)
    import qel_native
    qel_native.QelRuntime().event_count()
""" % BOUND)


@pytest.mark.parametrize("kind, expected, times", [
    ("run_task", '"status":"completed","answer":"ran"', 1),
    ("run_swarm", '"answer":"ran"', 3),
    ("execute_proposal", '"status":"succeeded","output":1', 1),
])
def test_a_call_made_after_the_modules_exit_handler_runs_its_python_functions(kind, expected, times):
    out = run_child(LATE_CALL, kind)
    assert out.startswith("returned ") and out.count(expected) == times, out


# The same late calls on the main thread while daemon threads run swarms whose
# agents land on pool threads that never called Python: such a thread makes its
# state as the main thread enters and leaves its calls. With tracemalloc on, its
# allocator hook takes the interpreter lock inside that making, which the main
# thread holds as it enters and leaves a call.
LATE_CALLS_BESIDE_SWARMS = textwrap.dedent("""
    import atexit, json, threading, time

    def answer(spec, task):
        return json.dumps(dict(name=json.loads(spec)["name"], answer="ran", turns=1, tool_calls=0, duration_ms=1))

    def slow_answer(spec, task):
        time.sleep(0.003)
        return answer(spec, task)

    def late():
        import qel_native
        grown = threading.Event()

        def specs(k):
            return json.dumps([dict(name="a%d" % i, system_prompt="p", tools=[], max_turns=1, metadata={})
                               for i in range(k)])

        def swarms(k):
            while True:
                qel_native.run_swarm("parallel", specs(k), "T", answer)

        # Ever larger swarms of agents that take a moment keep the pool adding
        # threads, each making its state, all the while the main thread calls.
        def grower():
            for k in range(4, 204, 4):
                qel_native.run_swarm("parallel", specs(k), "T", slow_answer)
            grown.set()

        threading.Thread(target=grower, daemon=True).start()
        for k in (4, 16):
            threading.Thread(target=swarms, args=(k,), daemon=True).start()
        calls = 0
        while not grown.is_set() or calls < 2000:
            out = json.loads(qel_native.run_task(qel_native.create_task("c", "tick"), answer))
            assert out["status"] == "completed", out
            calls += 1
        print("returned", flush=True)

    atexit.register(late)
    import qel_native
    qel_native.QelRuntime().event_count()
""")


def test_late_calls_beside_fresh_pool_threads_end_with_tracemalloc_on():
    out = subprocess.run([sys.executable, "-c", LATE_CALLS_BESIDE_SWARMS], capture_output=True, text=True,
                         timeout=BOUND + 100, env=dict(os.environ, PYTHONTRACEMALLOC="1"))
    assert out.returncode == 0 and out.stdout.strip() == "returned", (out.stdout, out.stderr)
