"""The interpreter lock around blocking entries and Python tool functions."""
import json
import threading
import time

import qel_native
from helpers import action, join, proposal, results


def test_other_threads_run_while_one_is_inside_execute_proposal(rt):
    rt.register_tool("wait")
    rt.state_set("k", "1")
    reads = []

    def reader():
        reads.append(rt.state_get("k"))  # runs only if the caller let the interpreter lock go

    def tool(name, params):
        # The tool waits for another Python thread to run to its end while
        # execute_proposal is still in progress on the main thread.
        t = threading.Thread(target=reader)
        t.start()
        t.join(10)
        return json.dumps(reads)

    out = results(rt.execute_proposal(proposal(action("a", "wait")), tool))
    assert out[0]["output"] == ["1"]


def test_a_python_thread_runs_alongside_a_blocked_caller(rt):
    rt.register_tool("wait")
    entered, done = threading.Event(), threading.Event()
    seen = []

    def tool(name, params):
        entered.set()
        done.wait(10)
        return "null"

    def other():
        entered.wait(10)
        seen.append(rt.state_get("missing"))  # the caller is blocked inside the run
        done.set()

    t = threading.Thread(target=other)
    t.start()
    rt.execute_proposal(proposal(action("a", "wait")), tool)
    join(t)
    assert seen == ["null"]


def test_a_tool_may_read_the_state_from_inside_a_run(rt):
    rt.register_tool("t")
    rt.state_set("k", '"v"')
    out = results(rt.execute_proposal(proposal(action("a", "t")), lambda n, p: rt.state_get("k")))
    assert out[0]["output"] == "v"


def test_two_runs_on_one_object_never_overlap(rt):
    rt.register_tool("t")
    active = []
    overlap = []
    calls = {"f": [], "g": []}

    def make(label):
        def tool(name, params):
            active.append(label)
            if len(set(active)) > 1:
                overlap.append(tuple(active))
            calls[label].append(json.loads(params)["run"])
            time.sleep(0.01)
            active.remove(label)
            return "null"
        return tool

    def run(label):
        acts = [action(f"{label}{i}", "t", parameters={"run": label}, failure_behavior="skip") for i in range(5)]
        rt.execute_proposal(proposal(*acts, id=label), make(label))

    threads = [threading.Thread(target=run, args=(label,)) for label in ("f", "g")]
    for t in threads:
        t.start()
    join(*threads)
    assert overlap == []
    assert calls["f"] == ["f"] * 5 and calls["g"] == ["g"] * 5


def barrier_tool(parties):
    """A tool that only answers once `parties` calls are inside it at the same time."""
    barrier = threading.Barrier(parties, timeout=10)
    threads = set()

    def tool(name, params):
        threads.add(threading.get_ident())
        barrier.wait()  # raises BrokenBarrierError (failing the action) if the calls come one by one
        return "null"
    return tool, threads


def test_executions_on_separate_objects_run_at_the_same_time():
    rts = [qel_native.QelRuntime() for _ in range(4)]
    tool, _ = barrier_tool(len(rts))
    outs = []

    def run(rt):
        rt.register_tool("t")
        outs.append(results(rt.execute_proposal(proposal(action("a", "t", max_retries=0)), tool))[0])

    threads = [threading.Thread(target=run, args=(rt,)) for rt in rts]
    for t in threads:
        t.start()
    join(*threads)
    assert [o["status"] for o in outs] == ["succeeded"] * 4


def test_the_tools_of_one_level_run_at_the_same_time_on_several_threads(rt):
    rt.register_tool("t")
    tool, threads = barrier_tool(16)
    acts = [action(f"a{i}", "t", failure_behavior="skip", max_retries=0) for i in range(16)]
    out = results(rt.execute_proposal(proposal(*acts), tool))
    assert {r["status"] for r in out} == {"succeeded"}
    assert len(threads) == 16 and threading.get_ident() not in threads


def test_a_deadline_cuts_off_a_blocking_tool(rt):
    rt.register_tool("stuck")
    release = threading.Event()

    def tool(name, params):
        release.wait(30)
        return "null"

    try:
        out = results(rt.execute_proposal(
            proposal(action("a", "stuck", timeout_ms=100, max_retries=0)), tool))
    finally:
        release.set()
    assert (out[0]["status"], out[0]["error"]) == ("failed", "action timed out after 100ms")


def test_execute_calls_from_several_threads_share_nothing():
    errors = []

    def run(i):
        try:
            p = proposal(action("a", "t", parameters={"i": i}), id=f"p{i}")
            out = json.loads(qel_native.execute(p, ["t"], lambda n, params: params))
            assert out["proposal_id"] == f"p{i}"
            assert out["results"][0]["output"] == {"i": i}
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    join(*threads)
    assert errors == []
