"""The memory engine's mutex and the interpreter lock: no thread waits for
one while holding the other in an order another thread takes them.

Each scenario runs in a child process for a few seconds with the
interpreter switching threads as often as it can (so a thread gives up the
interpreter lock between almost any two steps of Python code), and must end:
a deadlock shows as a child that outlives its time limit."""
import subprocess
import sys
import textwrap

import pytest

# Shared start of the child scripts: a runtime with a replaced skill (so a
# consolidation has something to change), `spin(seconds, fn)` running fn in a
# loop on a daemon thread until the time is up, and `finish(threads)`, which
# joins them or reports the ones that hang.
CHILD = textwrap.dedent("""
    import json, sys, threading, time
    import qel_native

    sys.setswitchinterval(1e-6)
    rt = qel_native.QelRuntime()
    rt.ingest_skill("login", "v1", "web", "shopper", "example.com", ["login"], "d")
    rt.ingest_skill("login", "v2", "web", "shopper", "example.com", ["login"], "d", "login")
    DURATION = float(sys.argv[1])
    deadline = time.monotonic() + DURATION
    errors = []

    def spin(fn):
        def run():
            try:
                while time.monotonic() < deadline:
                    fn()
            except BaseException as e:
                errors.append(repr(e))
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def once(fn):
        # A new thread for each call: its first blocking call asks Python
        # which thread it is.
        def run():
            try:
                fn()
            except BaseException as e:
                errors.append(repr(e))
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def finish(threads):
        for t in threads:
            t.join(60)
        hung = [t for t in threads if t.is_alive()]
        print("hung", len(hung), "errors", errors[:3])
        sys.stdout.flush()
""")

SCENARIOS = {
    # Three threads add facts; new threads each consolidate once.
    "add_fact_and_first_consolidate": """
        counter = iter(range(10**9))
        workers = [spin(lambda: rt.add_fact(f"s{next(counter) % 7}", "a fact", "pattern")) for _ in range(3)]
        started = []
        while time.monotonic() < deadline:
            started.append(once(rt.consolidate))
            started[-1].join(60)
        finish(workers + started)
        print("consolidations", len(started))
    """,
    # Every memory method at once, from long-lived and new threads, beside
    # consolidations on new threads.
    "every_memory_method": """
        import os, tempfile
        folder = tempfile.mkdtemp()
        def persist_and_load():
            path = os.path.join(folder, f"m{threading.get_ident()}.json")
            rt.persist_memory(path)
            rt.load_memory(path)
        calls = [
            lambda: rt.add_fact("user", "likes tea", "pattern"),
            lambda: rt.query_facts("tea", 3),
            rt.fact_count,
            lambda: rt.build_context("tea"),
            lambda: rt.build_context_fast("tea", 200),
            lambda: rt.ingest_skill("pay", "c", "web", "shopper", "shop.com", ["pay"], "d", "pay"),
            lambda: rt.find_skill("shopper", "shop.com", "pay", 2),
            lambda: rt.report_outcome("login", "success"),
            rt.list_skills,
            lambda: rt.domains_needing_evolution(0.5),
            lambda: rt.ingest_distilled_skills("[]"),
            persist_and_load,
        ]
        workers = [spin(c) for c in calls]
        started = []
        i = 0
        while time.monotonic() < deadline:
            started.append(once(rt.consolidate if i % 2 == 0 else calls[i % len(calls)]))
            started[-1].join(60)
            i += 1
        finish(workers + started)
    """,
    # A logging handler that calls memory methods: log records (a proposal
    # run's, at DEBUG) are delivered with the interpreter lock held, on the
    # log thread and at the end of each entry, while other threads hold or
    # wait for the memory mutex.
    "logging_handler_calling_memory": """
        import logging
        handled = []
        class Reader(logging.Handler):
            def emit(self, record):
                handled.append(rt.fact_count())
                rt.query_facts("tea", 1)
        logger = logging.getLogger("qel")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Reader())
        logger.propagate = False
        rt.register_tool("t")
        run = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t"}]})
        workers = [spin(lambda: rt.add_fact("user", "likes tea", "pattern")) for _ in range(2)]
        def run_once():
            rt.execute_proposal(run, lambda name, params: str(rt.fact_count()))
            time.sleep(0.005)  # records come as fast as a handler can take them
        workers.append(spin(run_once))
        started = []
        while time.monotonic() < deadline:
            started.append(once(rt.consolidate))
            started[-1].join(60)
        finish(workers + started)
        assert handled, "no log record reached the handler"
    """,
    # A finalizer that calls memory methods runs wherever the collector
    # happens to run: inside other threads' Python code, between their calls.
    "finalizer_calling_memory": """
        import gc
        gc.set_threshold(50)
        class Cycle:
            def __init__(self):
                self.me = self
            def __del__(self):
                rt.fact_count()
        def churn():
            for _ in range(100):
                Cycle()
            rt.add_fact("user", "likes tea", "pattern")
        workers = [spin(churn) for _ in range(3)]
        started = []
        while time.monotonic() < deadline:
            started.append(once(rt.consolidate))
            started[-1].join(60)
        finish(workers + started)
    """,
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_memory_calls_from_many_threads_never_deadlock(scenario):
    code = CHILD + textwrap.dedent(SCENARIOS[scenario])
    out = subprocess.run([sys.executable, "-c", code, "3"], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("hung 0 errors []"), out.stdout + out.stderr


def test_many_threads_consolidate_while_others_add_facts(rt):
    # In this process too: the calls end and every fact counts.
    import threading
    from helpers import join

    per_thread = 300
    barrier = threading.Barrier(6)

    def add(n):
        barrier.wait()
        for i in range(per_thread):
            rt.add_fact(f"s{n}", f"fact {i}", "pattern")

    def consolidate():
        barrier.wait()
        for _ in range(20):
            rt.consolidate()

    threads = [threading.Thread(target=add, args=(n,)) for n in range(3)]
    threads += [threading.Thread(target=consolidate) for _ in range(3)]
    for t in threads:
        t.start()
    join(*threads)
    assert rt.fact_count() == 3 * per_thread
