"""A forked child builds its own runtime threads: calls and time-outs work there."""
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import qel_native
from helpers import SANITIZE, action, join, proposal, read_to_end, results
from loopback_provider import LoopbackProvider, model_schema, private_home

# Every child here is forked from a process with threads (the module's log
# thread at least) and starts the runtime's threads, which ThreadSanitizer does
# not allow: it ends such a child.
pytestmark = [pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork"),
              pytest.mark.skipif("thread" in SANITIZE, reason="under ThreadSanitizer a child forked from a "
                                 "process with threads cannot start threads")]


def sleepy(name, params):
    time.sleep(float(json.loads(params).get("sleep", 0)))
    return params


def run_in_child(body, timeout=120):
    """Runs body() in a forked child; returns what it returned (JSON-able). A child
    that has not answered within `timeout` seconds fails the test (and is killed)."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            try:
                answer = {"ok": body()}
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                answer = {"error": f"{type(e).__name__}: {e}"}
            os.write(write, json.dumps(answer).encode())
        finally:
            os._exit(0)
    os.close(write)
    try:
        text = read_to_end(read, timeout)
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        raise
    finally:
        os.close(read)
        os.waitpid(pid, 0)
    return json.loads(text)


def test_a_child_runs_proposals_and_time_outs_after_the_parent_did():
    rt = qel_native.QelRuntime()
    rt.register_tool("t")
    rt.execute_proposal(proposal(action("a", "t")), sleepy)  # the parent's runtime exists

    def child():
        out = results(rt.execute_proposal(proposal(
            action("quick", "t", parameters={"v": 1}, failure_behavior="skip"),
            action("slow", "t", parameters={"sleep": 30}, timeout_ms=50, max_retries=0,
                   failure_behavior="skip")), sleepy))
        return [(r["action_id"], r["status"], r.get("error")) for r in out]

    answer = run_in_child(child)
    assert answer == {"ok": [["quick", "succeeded", None],
                             ["slow", "skipped", "action timed out after 50ms"]]}


def pool_task(n):
    out = results(qel_native.execute(proposal(
        action("slow", "t", parameters={"sleep": 30}, timeout_ms=50, max_retries=0)), ["t"], sleepy))
    return n, out[0]["status"], out[0]["error"]


def fork_context():
    context = multiprocessing.get_context("fork")
    try:
        context.Lock()
    except OSError as e:
        # A pool's queues take POSIX semaphores, which live in /dev/shm: a minimal
        # container or chroot may have none.
        pytest.skip("no POSIX semaphores here (is /dev/shm mounted?): %s" % e)
    return context


def test_a_multiprocessing_fork_pool_times_out_its_tools():
    context = fork_context()
    qel_native.execute(proposal(action("a", "t")), ["t"], sleepy)
    with context.Pool(2) as pool:
        answers = pool.map_async(pool_task, range(4)).get(timeout=120)
    assert answers == [(n, "failed", "action timed out after 50ms") for n in range(4)]


def test_a_fork_while_another_thread_is_inside_a_run_gives_the_child_a_clear_error():
    script = textwrap.dedent("""
        import json, os, sys, threading
        import qel_native
        rt = qel_native.QelRuntime()
        rt.register_tool("t")
        inside, leave = threading.Event(), threading.Event()
        def tool(n, p):
            inside.set()
            leave.wait()
            return "1"
        text = json.dumps({"id": "p", "actions": [
            {"id": a, "type": "tool_call", "tool": "t", "failure_behavior": "skip"} for a in "ab"]})
        t = threading.Thread(target=rt.execute_proposal, args=(text, tool))
        t.start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            try:
                qel_native.execute(text, ["t"], lambda n, p: "1")
                print("child: no error")
            except BaseException as e:
                print("child:", type(e).__name__, e)
            # os._exit skips the flush at exit, and a pipe's output is buffered
            # (unless PYTHONUNBUFFERED is set, as it may be on a developer's machine).
            sys.stdout.flush()
            os._exit(0)
        os.waitpid(pid, 0)
        leave.set()
        t.join()
        print("parent: done")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[-1] == "parent: done"
    assert lines[0].startswith("child: InternalFailure ")
    assert "forked while another thread was inside a call" in lines[0]


def test_ctrl_c_stops_a_call_in_a_child_forked_from_a_worker_thread():
    # The worker thread has called the module before it forks: in the child it
    # is the main thread, which Ctrl-C interrupts inside a long call.
    script = textwrap.dedent("""
        import json, os, signal, sys, threading
        import qel_native
        signal.signal(signal.SIGINT, signal.default_int_handler)

        def agent(spec, task):
            ran.set()
            return json.dumps(dict(name="a", answer="ok", turns=1, tool_calls=0, duration_ms=1.0, error=None))

        def interrupt_after_the_first_run():
            ran.wait()
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        def worker():
            global ran
            qel_native.QelRuntime().event_count()
            pid = os.fork()
            if pid:
                _, status = os.waitpid(pid, 0)
                print("child ended with", os.waitstatus_to_exitcode(status))
                return
            signal.alarm(60)  # a child that never stops goes all the same
            ran = threading.Event()
            threading.Thread(target=interrupt_after_the_first_run, daemon=True).start()
            task = qel_native.create_task("loop", "tick", "interval", "30s")
            try:
                qel_native.run_task_loop(task, agent)
                print("returned")
            except KeyboardInterrupt:
                print("KeyboardInterrupt", threading.current_thread() is threading.main_thread())
            sys.stdout.flush()
            os._exit(0)

        t = threading.Thread(target=worker)
        t.start()
        t.join()
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["KeyboardInterrupt True", "child ended with 0"], out.stderr


def test_a_child_reaches_the_provider_through_the_parents_runtime(tmp_path, monkeypatch):
    """The runtime called infer and infer_stream before the fork: its engine,
    made in the parent, sends the child's requests too (not after a head
    time-out: the child's calls would fail at 20 s, not succeed)."""
    home = private_home(tmp_path, monkeypatch)
    monkeypatch.setenv("QEL_HTTP_HEAD_TIMEOUT_MS", "20000")
    provider = LoopbackProvider(lambda body: "answer for " + body["messages"][-1]["content"])
    try:
        (home / ".qel" / "models.json").write_text("[%s]" % model_schema(provider.port))
        rt = qel_native.QelRuntime()
        assert rt.infer("parent", "loop") == "answer for parent"
        assert json.loads(rt.infer_stream("parent stream", lambda e: None, "loop"))["text"] == \
            "answer for parent stream"

        def child(n):
            events = []
            streamed = json.loads(rt.infer_stream("child stream %d" % n, events.append, "loop"))
            return [rt.infer("child %d" % n, "loop"), streamed["text"], len(events), os.getpid()]

        pids = set()
        for n in range(3):
            answer = run_in_child(lambda: child(n))
            assert "ok" in answer, answer
            text, streamed, events, pid = answer["ok"]
            assert (text, streamed, events) == ("answer for child %d" % n, "answer for child stream %d" % n, 5)
            pids.add(pid)
        assert len(pids) == 3 and os.getpid() not in pids
        assert rt.infer("parent again", "loop") == "answer for parent again"
        assert provider.prompts() == ["parent", "parent stream", "child stream 0", "child 0", "child stream 1",
                                      "child 1", "child stream 2", "child 2", "parent again"]
    finally:
        provider.close()


def test_forks_while_other_threads_log_from_entries_give_children_that_finish():
    # Threads of the parent run entries that log (at DEBUG) while the main
    # thread forks: a lock or condition variable that another thread held or
    # waited on at the fork must not stop the child's own logging entries.
    script = textwrap.dedent("""
        import json, logging, os, signal, sys, tempfile, threading, time, traceback
        home = tempfile.mkdtemp()
        os.environ.update(HOME=home, HF_HOME=os.path.join(home, "hf"), HF_ENDPOINT="http://127.0.0.1:9",
                          QEL_TEST_LOOP_KEY="k-test")
        os.makedirs(os.path.join(home, ".qel", "models"))
        # No stream handler: a buffered file that a thread of the parent
        # writes at the fork stays locked in the child (Python's own hazard).
        logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
        import qel_native
        from loopback_provider import LoopbackProvider, model_schema
        provider = LoopbackProvider()
        qel_native.QelRuntime().register_model(model_schema(provider.port))
        text = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t"}]})

        def execute():
            rt = qel_native.QelRuntime()  # a fresh one: a runtime keeps every event of its runs
            rt.register_tool("t")
            rt.execute_proposal(text, lambda n, p: "1")

        infer_rt = qel_native.QelRuntime()
        calls = [lambda: infer_rt.infer("hi", "openai/loop:latest"), execute,
                 lambda: qel_native.QelRuntime().add_fact("db", "postgres listens on 5432", "constraint"),
                 lambda: qel_native.QelRuntime().register_model(
                     model_schema(provider.port, id_="openai/other:latest", name="other"))]
        looping = threading.Barrier(len(calls) + 1)

        def loop(call):
            call()
            looping.wait()
            while True:
                call()

        for call in calls:
            threading.Thread(target=loop, args=(call,), daemon=True).start()
        looping.wait()  # every thread has made its first call and goes on

        class Seen(logging.Handler):
            def __init__(self):
                super().__init__()
                self.messages = []
            def emit(self, record):
                self.messages.append(record.getMessage())

        def child():
            seen = Seen()
            logging.getLogger("qel").addHandler(seen)
            rt = qel_native.QelRuntime()
            for _ in range(3):
                rt.add_fact("x", "a fact of the child", "constraint")
            rt.register_model(model_schema(provider.port, id_="openai/child:latest", name="child"))
            if not any(m.startswith("registered model") for m in seen.messages):
                return 4
            if not any(t.name == "qel-log" for t in threading.enumerate()):
                return 5
            return 0

        FORKS, DEADLINE = 300, 30.0  # a sound child takes milliseconds
        late, failed = 0, []
        for _ in range(FORKS):
            pid = os.fork()
            if pid == 0:
                code = 3
                try:
                    code = child()
                except BaseException:
                    traceback.print_exc()  # for the test's report: os._exit skips the usual one
                    sys.stderr.flush()
                finally:
                    os._exit(code)
            end = time.monotonic() + DEADLINE
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    if os.waitstatus_to_exitcode(status) != 0:
                        failed.append(os.waitstatus_to_exitcode(status))
                    break
                if time.monotonic() > end:
                    late += 1
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.001)
        print(json.dumps({"forks": FORKS, "late": late, "failed": failed}))
    """)
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600, env=env)
    assert out.returncode == 0, out.stderr
    # A child that failed (code 3: it raised) wrote why to stderr.
    assert json.loads(out.stdout.splitlines()[-1]) == {"forks": 300, "late": 0, "failed": []}, out.stderr


FORKED_MEMORY = "forked while another thread was inside a call of the memory engine"


@pytest.fixture
def busy_memory():
    """A runtime of 20,000 facts, and a thread that loops build_context on it
    (inside a memory call nearly all the time) until the test ends."""
    rt = qel_native.QelRuntime()
    for i in range(20_000):
        rt.add_fact("s%d" % (i % 500), "fact %d about the service" % i, "constraint")
    stop, looping = threading.Event(), threading.Event()

    def loop():
        while not stop.is_set():
            rt.build_context("service fact")
            looping.set()

    t = threading.Thread(target=loop)
    t.start()
    looping.wait()
    try:
        yield rt
    finally:
        stop.set()
        join(t)


def memory_answer(rt):
    """What a memory call on rt gives: the count, or the error's text."""
    try:
        return "count %d" % rt.fact_count()
    except BaseException as e:  # noqa: BLE001 - the fork error is an InternalFailure
        return "%s: %s" % (type(e).__name__, e)


def assert_count_or_fork_error(answer):
    assert answer == "count 20000" or (answer.startswith("InternalFailure: ") and FORKED_MEMORY in answer), answer


def test_forks_beside_a_thread_inside_memory_calls_answer_at_once(busy_memory):
    # The looping thread holds the memory lock without the interpreter lock:
    # a child forked then must be refused that memory, not wait for ever.
    # Memory made in the child, or not in use at the fork, works.
    def child():
        fresh = qel_native.QelRuntime()
        fresh.add_fact("child", "a fact of the child", "constraint")
        return [memory_answer(busy_memory), memory_answer(busy_memory), fresh.fact_count()]

    for _ in range(10):
        answer = run_in_child(child, timeout=60)
        assert "ok" in answer, answer
        first, second, fresh = answer["ok"]
        assert_count_or_fork_error(first)
        assert second == first
        assert fresh == 1
    assert busy_memory.fact_count() == 20_000


_pool_runtime = None


def count_in_pool(n):
    return memory_answer(_pool_runtime)


def test_a_fork_pool_beside_a_thread_inside_memory_calls_answers(busy_memory):
    global _pool_runtime
    context = fork_context()
    _pool_runtime = busy_memory
    try:
        with context.Pool(2) as pool:
            answers = pool.map_async(count_in_pool, range(8)).get(timeout=120)
    finally:
        _pool_runtime = None
    assert len(answers) == 8
    for answer in answers:
        assert_count_or_fork_error(answer)


FORK_IN_HANDLER = textwrap.dedent("""
    import json, os, signal, sys, threading
    import qel_native
    signal.signal(signal.SIGINT, signal.default_int_handler)
    shape, in_child = sys.argv[1], sys.argv[2]
    inside, leave, forked = threading.Event(), threading.Event(), threading.Event()
    children = []

    def fork_now(*_):
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)  # a child that never stops goes all the same
            if in_child == "exit":
                sys.exit(7)
            return
        children.append(pid)
        forked.set()

    signal.signal(signal.SIGUSR1, fork_now)

    def conduct():
        # Once the call's work waits on a pool thread: the main thread's handler
        # forks; once the child has ended, the parent's call is stopped.
        inside.wait()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        forked.wait()
        _, status = os.waitpid(children[0], 0)
        print("child ended with", os.waitstatus_to_exitcode(status), flush=True)
        leave.set()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    threading.Thread(target=conduct, daemon=True).start()

    def agent(spec, task):
        inside.set()
        leave.wait()
        return json.dumps(dict(name="a", answer="ok", turns=1, tool_calls=0, duration_ms=1.0, error=None))

    def tool(name, params):
        inside.set()
        leave.wait()
        return "1"

    parent = os.getpid()
    try:
        if shape == "run_task_loop":
            qel_native.run_task_loop(qel_native.create_task("loop", "tick", "interval", "30s"), agent)
        else:
            rt = qel_native.QelRuntime()
            rt.register_tool("t")
            rt.execute_proposal(json.dumps({"id": "p", "actions": [
                {"id": a, "type": "tool_call", "tool": "t", "failure_behavior": "skip"} for a in "ab"]}), tool)
        out = "returned"
    except BaseException as e:  # the program swallows even SystemExit
        out = "%s: %s" % (type(e).__name__, e)
    if os.getpid() != parent:
        print("child:", out, flush=True)
        try:
            qel_native.run_task(qel_native.create_task("later", "tick"), lambda spec, task: json.dumps(
                dict(name="a", answer="ok", turns=1, tool_calls=0, duration_ms=1.0, error=None)))
            later = "returned"
        except BaseException as e:
            later = "%s: %s" % (type(e).__name__, e)
        print("child, a later call:", later, flush=True)
        os._exit(0)
    print("parent:", out)
""")


@pytest.mark.parametrize("in_child", ["return", "exit"])
@pytest.mark.parametrize("shape", ["run_task_loop", "execute_proposal"])
def test_a_child_forked_by_a_signal_handler_inside_a_call_leaves_that_call_at_once(shape, in_child):
    # The call's work ran on the parent's threads: in the child, whether the
    # handler returns or raises (SystemExit, which the program swallows), the
    # call ends at once, with the fork error or the handler's exception; a
    # later call there is refused, its text saying how the fork came.
    out = subprocess.run([sys.executable, "-c", FORK_IN_HANDLER, shape, in_child], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[2:] == ["child ended with 0", "parent: KeyboardInterrupt: "], out.stdout + out.stderr
    assert lines[1].startswith("child, a later call: InternalFailure: this process was forked by the thread of a "
                               "call of the asynchronous runtime while it was inside that call"), lines[1]
    if in_child == "exit":
        assert lines[0] == "child: SystemExit: 7"
    else:
        assert lines[0].startswith("child: InternalFailure: this process was forked while this call was inside "
                                   "the asynchronous runtime"), lines[0]


# A worker thread makes a call and forks. In the child that thread is the
# interpreter's main thread, but nothing runs the interpreter's exit when it
# ends: the process ends with its last thread, and the module's own threads
# must not keep it alive. "plain" runs the same program without the module.
# The worker is a threading.Thread, or, for a module named "..., forked by a
# _thread thread", one that _thread started (threading then makes the child a
# new _MainThread for it, as for a program's own main thread).
FORK_FROM_A_WORKER_THEN_END = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    module, in_child, ending, own_thread = sys.argv[1:]
    by_thread = module.endswith("forked by a _thread thread")
    if own_thread == "thread, SIGTERM handler":
        def on_term(*args):
            os.write(1, b"the handler ran\\n")
            os._exit(3)
        signal.signal(signal.SIGTERM, on_term)

    def call():
        if module.startswith("plain"):
            return
        import qel_native
        rt = qel_native.QelRuntime()
        rt.register_tool("t")
        out = json.loads(rt.execute_proposal(json.dumps({"id": "p", "actions": [
            {"id": "a", "type": "tool_call", "tool": "t", "timeout_ms": 60000}]}), lambda n, p: "1"))
        assert out["results"][0]["status"] == "succeeded", out

    def worker():
        if not module.startswith("first in the child"):
            call()
        pid = os.fork()
        if pid:
            # A child still there a minute later never ends: killed, and told.
            deadline = time.monotonic() + 60
            while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    print("the child did not end", flush=True)
                    return
                time.sleep(0.05)
            print("the child ended with", os.waitstatus_to_exitcode(ended[1]), flush=True)
            return
        if in_child == "call":
            if module == "first in the child, on another thread":
                # That thread ends before the forking one does.
                importing = threading.Thread(target=call)
                importing.start()
                importing.join()
            elif module == "first in the child, once the forking thread ended":
                def after_the_forking_thread():
                    threading.main_thread().join()
                    call()
                threading.Thread(target=after_the_forking_thread).start()
            else:
                call()
        if own_thread != "none":
            # A thread of the program's own keeps the child alive until it ends,
            # one that threading does not know of too; Ctrl-C, or a signal
            # with a handler of the program's, as the forking thread has ended
            # runs no handler: that thread ran them.
            running = threading.Event()
            def later():
                running.set()
                if own_thread in ("thread, SIGINT", "thread, SIGTERM handler"):
                    while threading.main_thread().is_alive():
                        time.sleep(0.01)
                    os.kill(os.getpid(), signal.SIGINT if own_thread == "thread, SIGINT" else signal.SIGTERM)
                time.sleep(0.3)
                print("the child's own thread ended", flush=True)
            if own_thread == "raw thread":
                import _thread
                _thread.start_new_thread(later, ())  # the forking thread ends as it starts
            else:
                threading.Thread(target=later).start()
                running.wait()
        if ending == "exit":
            sys.exit(5)

    if by_thread:
        import _thread
        forked = threading.Event()
        def run():
            try:
                worker()
            finally:
                forked.set()
        _thread.start_new_thread(run, ())
        forked.wait()
    else:
        t = threading.Thread(target=worker)
        t.start()
        t.join()
""")


@pytest.mark.parametrize("own_thread", ["none", "thread", "raw thread", "thread, SIGINT", "thread, SIGTERM handler"])
@pytest.mark.parametrize("ending", ["exit", "return"])
@pytest.mark.parametrize("in_child", ["call", "no call"])
def test_a_child_forked_from_a_worker_thread_ends_as_without_the_module(in_child, ending, own_thread):
    outs = {}
    # The module imported first in the child too (no fork of its own was seen):
    # on the forking thread, on another one that ends before it, or on one that
    # outlives it. In the last, the forking thread's ident, free once it ended,
    # is taken at once by a thread the import starts (a signal sent before is
    # pending still), and the interpreter runs signal handlers on whichever
    # thread has that ident: never one of the module's.
    firsts = ("first in the child", "first in the child, on another thread",
              "first in the child, once the forking thread ended", "first in the child, forked by a _thread thread")
    for module in ("plain", "plain, forked by a _thread thread", "qel_native") + (
            firsts if in_child == "call" else ()):
        out = subprocess.run([sys.executable, "-c", FORK_FROM_A_WORKER_THEN_END, module, in_child, ending, own_thread],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        outs[module] = out.stdout.splitlines()
    # Without the module: status 0, as the end of a process's last thread makes it.
    expected = (["the child's own thread ended"] if own_thread != "none" else []) + ["the child ended with 0"]
    assert outs["plain"] == outs["plain, forked by a _thread thread"] == expected
    assert outs["qel_native"] == expected, outs
    for module in firsts:
        assert outs.get(module, expected) == expected, outs


# A tool function forks on a pool thread: in the child that thread, the only
# thread of the program's there, leaves the runtime's pool as the tool returns;
# the child then ends, as the end of its last thread makes it, rather than live
# on with the module's threads.
FORK_IN_A_POOL_TOOL = textwrap.dedent("""
    import json, os, signal, time
    import qel_native
    rt = qel_native.QelRuntime()
    rt.register_tool("t")
    children = []

    def tool(n, p):
        pid = os.fork()
        if pid:
            children.append(pid)
        return "1"

    out = json.loads(rt.execute_proposal(json.dumps({"id": "p", "actions": [
        {"id": "a", "type": "tool_call", "tool": "t", "timeout_ms": 60000}]}), tool))
    if children:  # the parent
        # A child still there a minute later never ends: killed, and told.
        deadline = time.monotonic() + 60
        while not (ended := os.waitpid(children[0], os.WNOHANG))[0]:
            if time.monotonic() > deadline:
                os.kill(children[0], signal.SIGKILL)
                os.waitpid(children[0], 0)
                print("the child did not end", flush=True)
                break
            time.sleep(0.05)
        else:
            print("the child ended with", os.waitstatus_to_exitcode(ended[1]), flush=True)
""")


def test_a_child_forked_by_a_tool_on_a_pool_thread_ends_with_that_thread():
    out = subprocess.run([sys.executable, "-c", FORK_IN_A_POOL_TOOL], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["the child ended with 0"], out.stderr
