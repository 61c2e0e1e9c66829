"""Interpreter exit with native calls still in flight: the process ends cleanly.

At shutdown CPython stops every thread that then waits for the interpreter
lock; a thread stopped inside the module must go without crashing the process.
Each script runs in a child process of its own."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import json, threading, time
    import qel_native

    def proposal(*actions):
        return json.dumps({"id": "p", "actions": list(actions)})

    def act(id, tool="t", **fields):
        return dict({"id": id, "type": "tool_call", "tool": tool, "max_retries": 0,
                     "failure_behavior": "skip"}, **fields)
""")

SCRIPTS = {
    # The last action timed out while its tool still sleeps on a pool thread.
    "timed-out tool still sleeping": """
        rt = qel_native.QelRuntime()
        rt.register_tool("t")
        out = json.loads(rt.execute_proposal(proposal(act("a", timeout_ms=20)),
                                             lambda n, p: time.sleep(0.3) or "1"))
        assert out["results"][0]["error"] == "action timed out after 20ms", out
        print("done")
    """,
    # A tool of a concurrent level keeps running Python code past the exit.
    "timed-out tools busy in Python": """
        def busy(n, p):
            end = time.monotonic() + 0.3
            while time.monotonic() < end:
                sum(range(100))
            return "1"
        out = qel_native.execute(proposal(act("a", timeout_ms=20), act("b", timeout_ms=20)), ["t"], busy)
        print("done")
    """,
    # Daemon threads loop over execute_proposal while the main thread ends.
    "daemon threads looping execute_proposal": """
        def loop(tool_level):
            rt = qel_native.QelRuntime()
            rt.register_tool("t")
            text = proposal(*[act(f"a{i}") for i in range(tool_level)])
            while True:
                rt.execute_proposal(text, lambda n, p: time.sleep(0.001) or "1")
        started = []
        for level in (1, 2, 1, 3):
            threading.Thread(target=loop, args=(level,), daemon=True).start()
        time.sleep(0.2)
        print("done")
    """,
    # A daemon thread inside a long proposal run (waiting, not in Python).
    "daemon thread waiting inside a run": """
        rt = qel_native.QelRuntime()
        rt.register_tool("t")
        inside = threading.Event()
        def tool(n, p):
            inside.set()
            time.sleep(5)
            return "1"
        def run():
            rt.execute_proposal(proposal(act("a"), act("b")), tool)
        threading.Thread(target=run, daemon=True).start()
        inside.wait()
        print("done")
    """,
    # Logging on: each entry hands its log records to Python's handlers as it
    # returns, so daemon threads are often inside logging (Python code, behind
    # the module's frames) when the interpreter ends them.
    "daemon threads in infer and execute_proposal with logging on": """
        import logging, os, tempfile
        from loopback_provider import LoopbackProvider, model_schema
        home = tempfile.mkdtemp()
        os.environ.update(HOME=home, HF_HOME=os.path.join(home, "hf"), HF_ENDPOINT="http://127.0.0.1:9",
                          QEL_TEST_LOOP_KEY="k-test")
        os.makedirs(os.path.join(home, ".qel", "models"))
        logging.basicConfig(level=logging.DEBUG, stream=open(os.devnull, "w"))
        provider = LoopbackProvider()
        qel_native.QelRuntime().register_model(model_schema(provider.port))
        looping = threading.Barrier(5)
        def infer_loop():
            rt = qel_native.QelRuntime()
            call = lambda: rt.infer("hi", "openai/loop:latest")
            call()
            looping.wait()
            while True:
                call()
        def execute_loop():
            rt = qel_native.QelRuntime()
            rt.register_tool("t")
            text = proposal(act("a"), act("b"))
            call = lambda: rt.execute_proposal(text, lambda n, p: "1")
            call()
            looping.wait()
            while True:
                call()
        for body in (infer_loop, infer_loop, execute_loop, execute_loop):
            threading.Thread(target=body, daemon=True).start()
        looping.wait()  # every thread has made a call and goes on calling
        print("done")
    """,
    # Tool objects whose __del__ waits: a call abandoned at its time limit
    # lets go of its tool on a runtime thread, often the last reference, while
    # the main thread ends. That thread must neither run the __del__ nor be
    # ended inside it by shutdown.
    "tool objects with a waiting __del__ dropped as the interpreter ends": """
        import logging, os, random
        logging.basicConfig(level=logging.DEBUG, stream=open(os.devnull, "w"))
        class Tool:
            def __call__(self, name, params):
                time.sleep(random.uniform(0.05, 0.4))
                return "1"
            def __del__(self):
                time.sleep(0.05)
        text = proposal(*[act(f"a{i}", timeout_ms=50) for i in range(8)])
        def loop():
            rt = qel_native.QelRuntime()
            rt.register_tool("t")
            while True:
                rt.execute_proposal(text, Tool())
        for _ in range(2):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(1)
        print("done")
    """,
}

# How often each script runs: the exits that logging reaches fail in a few
# runs of a hundred when they fail at all; the waiting __del__ in about one
# run of three.
RUNS = {"daemon threads in infer and execute_proposal with logging on": 6,
        "tool objects with a waiting __del__ dropped as the interpreter ends": 6}


@pytest.mark.parametrize("name", sorted(SCRIPTS))
def test_exit_with_calls_in_flight_is_clean(name):
    script = PRELUDE + textwrap.dedent(SCRIPTS[name])
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    for _ in range(RUNS.get(name, 2)):
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "done"
        assert "Fatal Python error" not in out.stderr
        assert "terminate called" not in out.stderr


# The runtime's pool threads leave once idle for 10 s, giving back the Python
# thread state their calls made. Here the main thread holds the interpreter
# lock past that limit (a C call that keeps it), so the threads that ran the
# tools wait for it as they leave, and a global's __del__ lets it go only once
# the interpreter shuts down: the leaving threads must not take it then.
POOL_THREADS_LEAVE_AT_SHUTDOWN = PRELUDE + textwrap.dedent("""
    import ctypes, sys
    main = threading.get_ident()
    on_pool = []
    def tool(n, p):
        on_pool.append(threading.get_ident() != main)
        return "1"
    rt = qel_native.QelRuntime()
    rt.register_tool("t")
    out = json.loads(rt.execute_proposal(proposal(act("a", timeout_ms=60000), act("b", timeout_ms=60000)), tool))
    assert [r["status"] for r in out["results"]] == ["succeeded", "succeeded"], out
    assert on_pool and all(on_pool), on_pool

    class LetsGoAtShutdown:
        def __del__(self):
            # Each sleep hands the lock to one thread that waits for it.
            for _ in range(10):
                time.sleep(0.05)

    late = LetsGoAtShutdown()
    # Nothing takes the lock from this thread from here on: a thread that waits
    # for it asks for it only after the switch interval (those that waited
    # with the former interval have had it during the sleep). Nothing is
    # written either (a write lets it go) until the interpreter shuts down.
    sys.setswitchinterval(1000)
    time.sleep(0.2)
    ctypes.PyDLL(None).sleep(13)  # past the idle limit, the lock held all along
""")


def test_pool_threads_that_leave_as_the_interpreter_shuts_down_end_quietly():
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    runs = [subprocess.Popen([sys.executable, "-c", POOL_THREADS_LEAVE_AT_SHUTDOWN], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env) for _ in range(2)]
    for run in runs:
        stdout, stderr = run.communicate(timeout=120)
        assert run.returncode == 0, stderr
        assert (stdout, stderr) == ("", "")


# A pool thread's thread-local value is freed as the thread leaves at its idle
# limit, and its __del__ never returns. The main thread holds the interpreter
# lock past the limit (as above), so the thread leaves just as the program
# ends and the exit finds it giving its state back. Ctrl-C, or a SIGTERM
# handler's SystemExit, still ends the program, as it asks.
LEAVING_THREAD_NEVER_RETURNS = PRELUDE + textwrap.dedent("""
    import ctypes, os, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    local = threading.local()
    class Held:
        def __del__(self, _write=os.write, _event=threading.Event):
            _write(1, b"held\\n")
            _event().wait()
    def tool(n, p):
        if not hasattr(local, "held"):
            local.held = Held()
        return "1"
    rt = qel_native.QelRuntime()
    rt.register_tool("t")
    out = json.loads(rt.execute_proposal(proposal(act("a", timeout_ms=60000)), tool))
    assert out["results"][0]["status"] == "succeeded", out
    sys.setswitchinterval(1000)
    time.sleep(0.2)
    ctypes.PyDLL(None).sleep(13)  # past the idle limit, the lock held all along
""")


def started_with_helpers(program):
    """`program` in a child Python that imports this folder's helpers."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    return subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def ended_as_asked(run, stderr, status):
    assert run.returncode == status, stderr
    assert "terminate called" not in stderr and "Fatal Python error" not in stderr, stderr


# The same, and the release thread is inside a __del__ that sleeps as the
# exit begins: the exit waits for it first, and the leaving thread runs its
# own __del__ meanwhile. One signal ends both waits.
LEAVING_THREAD_AND_A_SLOW_RELEASE = LEAVING_THREAD_NEVER_RETURNS.replace("\nsys.setswitchinterval(1000)\n", textwrap.dedent("""
    class Slow:
        def __call__(self, n, p):
            return "1"
        def __del__(self, _write=os.write, _sleep=time.sleep):
            _write(1, b"slow\\n")
            _sleep(120)
    def other():
        r2 = qel_native.QelRuntime()
        r2.register_tool("t")
        r2.execute_proposal(proposal(act("a")), Slow())
    th = threading.Thread(target=other)
    th.start()
    th.join()
    sys.setswitchinterval(1000)
"""), 1)
assert "slow" in LEAVING_THREAD_AND_A_SLOW_RELEASE


@pytest.mark.parametrize("sig, status", [(2, -2), (15, 143)], ids=["SIGINT", "SIGTERM handler"])
def test_one_signal_ends_an_exit_waiting_for_a_release_and_a_leaving_thread(sig, status):
    run = started_with_helpers(LEAVING_THREAD_AND_A_SLOW_RELEASE)
    try:
        assert run.stdout.readline() == "slow\n"
        # Told only once the exit waits for the release thread (the main
        # thread held the lock until then).
        assert run.stdout.readline() == "held\n"
        run.send_signal(sig)
        try:
            stdout, stderr = run.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("the program still runs a minute after one signal")
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    ended_as_asked(run, stderr, status)


@pytest.mark.parametrize("sig, status", [(2, -2), (15, 143)], ids=["SIGINT", "SIGTERM handler"])
def test_exit_waiting_for_a_leaving_thread_ends_at_a_signal(sig, status):
    run = started_with_helpers(LEAVING_THREAD_NEVER_RETURNS)
    try:
        assert run.stdout.readline() == "held\n"  # the exit waits for that thread now
        # Again until it ends: one that came before the exit began to wait
        # ends something else.
        for _ in range(120):
            run.send_signal(sig)
            try:
                stdout, stderr = run.communicate(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                pass
        else:
            pytest.fail("the program still runs a minute after the first signal")
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    ended_as_asked(run, stderr, status)
