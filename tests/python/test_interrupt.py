"""Ctrl-C during a blocking entry: the call is cancelled, a proposal run ends as
an abort with its own writes rolled back, and KeyboardInterrupt is raised. A
stop request (SIGTERM) whose handler raises SystemExit does the same.

Each case runs in a child process whose helper thread sends the signal to the
main thread once the call is under way (a stray signal must not hit the test run)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import qel_native

    # Started from a background job, this process would ignore SIGINT (and so miss the
    # Ctrl-C the test sends): take it as Python does by default, whatever the parent did.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def proposal(*actions):
        return json.dumps({"id": "p", "actions": list(actions)})

    def write(id, key, value):
        return {"id": id, "type": "state_write", "parameters": {"key": key, "value": value}}

    def act(id, tool="t", **fields):
        return dict({"id": id, "type": "tool_call", "tool": tool, "max_retries": 0}, **fields)

    started = threading.Event()   # set by a tool once the call is under way
    release = threading.Event()   # lets blocked pool tools go at the end
    # The signal sent: Ctrl-C, or a service's stop request, which its handler
    # turns into SystemExit.
    SIGNAL = getattr(signal, os.environ["QEL_TEST_SIGNAL"])
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))

    def interrupt_when_started():
        started.wait()
        signal.pthread_kill(threading.main_thread().ident, SIGNAL)

    threading.Thread(target=interrupt_when_started, daemon=True).start()

    rt = qel_native.QelRuntime()
    rt.register_tool("t")
    # k is written first; the tool action depends on it, so it runs after.
    GUARDED = [write("w", "k", 1), act("a", state_dependencies=["k"], failure_behavior="skip")]

    def report(call):
        try:
            call()
            print("returned")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        except SystemExit as e:
            print("SystemExit", e.code)
""")

CASES = {
    # The tool runs on the calling (main) thread, busy in Python. (A signal
    # that lands just before a blocking call in Python code is noticed only
    # when that call returns: CPython's own race, so the tool loops.)
    "tool on the calling thread": """
        def tool(n, p):
            started.set()
            while True:
                time.sleep(0.01)
        report(lambda: rt.execute_proposal(proposal(*GUARDED), tool))
    """,
    # Tools of a concurrent level run on pool threads; the main thread only waits.
    "tools on pool threads": """
        def tool(n, p):
            started.set()
            release.wait()
            return "1"
        acts = [act(f"b{i}", state_dependencies=["k"], failure_behavior="skip") for i in range(3)]
        report(lambda: rt.execute_proposal(proposal(write("w", "k", 1), *acts), tool))
    """,
    # An action with a time limit: its tool runs on the pool.
    "tool with a time limit": """
        def tool(n, p):
            started.set()
            release.wait()
            return "1"
        report(lambda: rt.execute_proposal(proposal(
            write("w", "k", 1), act("a", state_dependencies=["k"], timeout_ms=600000)), tool))
    """,
    # The main thread waits for another thread's run on the same object.
    "waiting for another run of the object": """
        holder_in = threading.Event()
        def holder_tool(n, p):
            holder_in.set()
            release.wait()
            return "1"
        other = threading.Thread(target=rt.execute_proposal,
                                 args=(proposal(act("h"), act("h2")), holder_tool))
        other.start()
        holder_in.wait()
        started.set()
        report(lambda: rt.execute_proposal(proposal(*GUARDED), lambda n, p: "1"))
        release.set()
        other.join()
    """,
    # The module function on a fresh runtime.
    "execute": """
        def tool(n, p):
            started.set()
            release.wait()
            return "1"
        report(lambda: qel_native.execute(
            proposal(act("a", failure_behavior="skip"), act("b", failure_behavior="skip")), ["t"], tool))
    """,
}

EPILOGUE = textwrap.dedent("""
    release.set()
    print("k =", rt.state_get("k"))
    # The object stays usable: a later run works and keeps its write.
    out = json.loads(rt.execute_proposal(proposal(write("w2", "j", 2)), lambda n, p: "1"))
    print("later:", out["results"][0]["status"], rt.state_get("j"))
""")


# What each signal raises in the main thread, and so out of the call.
RAISED = {"SIGINT": "KeyboardInterrupt", "SIGTERM": "SystemExit 143"}


@pytest.mark.parametrize("sig", sorted(RAISED))
@pytest.mark.parametrize("name", sorted(CASES))
def test_a_signal_cancels_the_call_and_rolls_back(name, sig):
    script = PRELUDE + textwrap.dedent(CASES[name]) + EPILOGUE
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, QEL_TEST_SIGNAL=sig))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [RAISED[sig], "k = null", "later: succeeded 2"], out.stderr


# A loop of calls that each log warnings (three task files that do not read as
# tasks): the signal comes while a call hands its records to logging, at the
# first of them. The records go to a handler of the program's, or, with no
# logging set up, to Python's last resort on stderr; a worker thread's calls
# log beside them (an agent that returns no text), so that a delivery may hold
# records of both.
LOGGING_LOOP = textwrap.dedent("""
    import json, logging, os, signal, sys, tempfile, threading
    home = tempfile.mkdtemp()
    os.environ["HOME"] = home
    os.makedirs(os.path.join(home, ".qel", "tasks"))
    for n in range(3):
        with open(os.path.join(home, ".qel", "tasks", "broken%d.json" % n), "w") as f:
            f.write('{"id": ')
    import qel_native
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    SIGNAL = getattr(signal, sys.argv[1])
    main = threading.main_thread()
    lines, sent = [], []

    def seen(text):
        lines.append(text)
        if threading.current_thread() is main and not sent:
            # As if Ctrl-C came now: the handler runs here, inside the delivery.
            sent.append(text)
            signal.pthread_kill(main.ident, SIGNAL)

    if sys.argv[2] == "handler":
        class Seen(logging.Handler):
            def emit(self, record):
                seen(record.getMessage())
        logging.getLogger("qel").addHandler(Seen())
    else:
        class Stderr:
            def __init__(self, stream):
                self.stream = stream
            def write(self, text):
                written = self.stream.write(text)
                if "task failed" in text or "skipped a task file" in text:
                    seen(text)
                return written
            def flush(self):
                self.stream.flush()
        sys.stderr = Stderr(sys.stderr)

    task = qel_native.create_task("t", "tick", "interval", "30s")
    WORKER_CALLS = 30
    worker = threading.Thread(
        target=lambda: [qel_native.run_task(task, lambda spec, task: 42) for _ in range(WORKER_CALLS)])
    worker.start()
    calls, raised = 0, None
    try:
        while calls < 2000:
            qel_native.ensure_dream_task()
            calls += 1
    except BaseException as e:
        raised = " ".join([type(e).__name__] + ([str(e)] if str(e) else []))
    worker.join()
    qel_native.ensure_dream_task()  # its delivery takes what the interrupted one left, if still there
    print(json.dumps({"raised": raised, "records": len(lines), "calls": 3 * (calls + 2) + WORKER_CALLS}))
""")


@pytest.mark.parametrize("setup", ["handler", "no logging set up"])
@pytest.mark.parametrize("sig", sorted(RAISED))
def test_a_signal_while_a_call_hands_its_records_to_logging_ends_the_call(sig, setup):
    out = subprocess.run([sys.executable, "-c", LOGGING_LOOP, sig, setup.split()[0]], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    answer = json.loads(out.stdout.splitlines()[-1])
    assert answer["raised"] == RAISED[sig], out.stderr[-3000:]
    # Every record reached logging once: none lost, none twice.
    assert answer["records"] == answer["calls"], answer
    assert "Exception ignored" not in out.stderr


# The signal comes while a call starts the release thread, which runs Python
# code on the calling thread (here as the first call waits for the engine):
# its handler's exception ends that call, rather than being thrown away with
# the start, and the next call works.
SIGNAL_AT_RELEASE_START = textwrap.dedent("""
    import json, os, signal, sys, tempfile, threading
    os.environ["HOME"] = tempfile.mkdtemp()
    import qel_native
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    SIGNAL = getattr(signal, sys.argv[1])
    Real = threading.Thread
    starts = []

    class SignalAtStart(Real):
        def __init__(self, *args, **kwargs):
            if kwargs.get("name") == "qel-release":
                starts.append(1)
                if len(starts) == 1:  # the handler runs here, inside the start
                    signal.pthread_kill(threading.main_thread().ident, SIGNAL)
            super().__init__(*args, **kwargs)

    threading.Thread = SignalAtStart
    task = qel_native.create_task("t", "tick", "interval", "30s")
    answer = json.dumps(dict(name="a", answer="ok", turns=1, tool_calls=0, duration_ms=1.0, error=None))
    outcomes = []
    for _ in range(2):
        try:
            outcomes.append(json.loads(qel_native.run_task(task, lambda spec, task: answer))["answer"])
        except BaseException as e:
            outcomes.append(" ".join([type(e).__name__] + ([str(e)] if str(e) else [])))
    print(json.dumps(outcomes))
""")


@pytest.mark.parametrize("sig", sorted(RAISED))
def test_a_signal_while_a_call_starts_the_release_thread_ends_the_call(sig):
    out = subprocess.run([sys.executable, "-c", SIGNAL_AT_RELEASE_START, sig], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [RAISED[sig], "ok"], out.stdout + out.stderr
