"""The interpreter lock around blocking entries and Python tool functions."""
import json
import threading
import time

import qel_native
from helpers import action, proposal, results


def sleeper(seconds):
    def tool(name, params):
        time.sleep(seconds)
        return "null"
    return tool


def test_other_threads_run_while_one_is_inside_execute_proposal(rt):
    rt.register_tool("slow")
    rt.state_set("k", "1")
    stop = threading.Event()
    reads = []

    def reader():
        while not stop.is_set():
            reads.append(rt.state_get("k"))
            time.sleep(0.001)

    t = threading.Thread(target=reader)
    t.start()
    try:
        rt.execute_proposal(proposal(action("a", "slow")), sleeper(0.3))
    finally:
        stop.set()
        t.join()
    assert len(reads) > 20 and set(reads) == {"1"}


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
    for t in threads:
        t.join()
    assert overlap == []
    assert calls["f"] == ["f"] * 5 and calls["g"] == ["g"] * 5


def test_executions_on_separate_objects_run_at_the_same_time():
    rts = [qel_native.QelRuntime() for _ in range(4)]
    for rt in rts:
        rt.register_tool("slow")
    start = time.monotonic()
    threads = [threading.Thread(target=rt.execute_proposal, args=(proposal(action("a", "slow")), sleeper(0.2)))
               for rt in rts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert time.monotonic() - start < 0.6


def test_the_tools_of_one_level_run_at_the_same_time_on_several_threads(rt):
    rt.register_tool("slow")
    threads = set()

    def tool(name, params):
        threads.add(threading.get_ident())
        time.sleep(0.1)
        return "null"

    acts = [action(f"a{i}", "slow", failure_behavior="skip") for i in range(32)]
    start = time.monotonic()
    out = results(rt.execute_proposal(proposal(*acts), tool))
    assert time.monotonic() - start < 0.5
    assert {r["status"] for r in out} == {"succeeded"}
    assert len(threads) > 1 and threading.get_ident() not in threads


def test_a_deadline_cuts_off_a_blocking_tool(rt):
    rt.register_tool("slow")
    start = time.monotonic()
    out = results(rt.execute_proposal(
        proposal(action("a", "slow", timeout_ms=100, max_retries=0)), sleeper(1.0)))
    assert time.monotonic() - start < 0.6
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
    for t in threads:
        t.join()
    assert errors == []
