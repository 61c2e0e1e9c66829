"""Where a Python tool runs: on the calling thread when its action runs alone
without a time limit, on the pool when a level runs concurrently or a time
limit applies."""
import json
import threading

import qel_native
from helpers import action, join, proposal, results


def chain(n, **fields):
    """n tool actions, each reading the key the one before declares it writes."""
    acts = []
    for i in range(n):
        deps = [f"k{i - 1}"] if i else []
        acts.append(action(f"a{i}", "t", expected_effects={f"k{i}": i}, state_dependencies=deps, **fields))
    return proposal(*acts)


def test_a_chain_calls_its_tools_on_the_calling_thread(rt):
    rt.register_tool("t")
    seen = []
    rt.execute_proposal(chain(5), lambda n, p: seen.append(threading.get_ident()) or "1")
    assert seen == [threading.get_ident()] * 5


def test_every_calling_thread_calls_its_tools_itself_daemon_or_not(rt):
    rt.register_tool("t")
    seen = {}

    def run(label):
        caller = threading.get_ident()
        out = []
        qel_native.execute(chain(3), ["t"], lambda n, p: out.append(threading.get_ident() == caller) or "1")
        seen[label] = out

    for label, daemon in (("plain", False), ("daemon", True)):
        t = threading.Thread(target=run, args=(label,), daemon=daemon)
        t.start()
        join(t)
    assert seen == {"plain": [True] * 3, "daemon": [True] * 3}


def test_a_concurrent_level_keeps_its_tools_concurrent(rt):
    rt.register_tool("t")
    barrier = threading.Barrier(3, timeout=30)

    def tool(name, params):
        barrier.wait()  # passes only if all three calls are in progress at once
        return "1"

    out = results(rt.execute_proposal(proposal(
        *[action(f"a{i}", "t", failure_behavior="skip") for i in range(3)]), tool))
    assert [r["status"] for r in out] == ["succeeded"] * 3


def test_a_time_limit_still_applies_to_an_action_that_runs_alone(rt):
    rt.register_tool("t")
    release = threading.Event()
    try:
        out = results(rt.execute_proposal(proposal(
            action("a", "t", timeout_ms=50, max_retries=0)), lambda n, p: release.wait(60) and "1"))
    finally:
        release.set()
    assert out[0]["status"] == "failed"
    assert out[0]["error"] == "action timed out after 50ms"


def test_a_tool_on_the_calling_thread_may_read_the_state_and_is_refused_a_blocking_entry(rt):
    rt.register_tool("t")
    rt.state_set("k", '"v"')
    out = results(rt.execute_proposal(chain(1), lambda n, p: rt.state_get("k")))
    assert out[0]["output"] == "v"
    try:
        rt.execute_proposal(chain(1), lambda n, p: rt.register_tool("x") or "1")
    except BaseException as e:  # the internal-failure exception
        assert type(e).__name__ == "InternalFailure"
    else:
        raise AssertionError("a blocking entry inside a tool must be refused")


def test_a_chain_around_a_level_of_waiting_siblings_completes(rt):
    # a0 -> a1 -> {b0, b1, b2: each waits until all three are in progress} -> c0 -> c1
    rt.register_tool("t")
    rt.register_tool("w")
    barrier = threading.Barrier(3, timeout=30)
    chain_threads = []

    def tool(name, params):
        if name == "w":
            barrier.wait()
        else:
            chain_threads.append(threading.get_ident())
        return "1"

    acts = [action("a0", "t", expected_effects={"k0": 0}),
            action("a1", "t", expected_effects={"k1": 1}, state_dependencies=["k0"])]
    acts += [action(f"b{i}", "w", failure_behavior="skip", expected_effects={f"m{i}": i},
                    state_dependencies=["k1"]) for i in range(3)]
    acts += [action("c0", "t", expected_effects={"n0": 0}, state_dependencies=["m0", "m1", "m2"]),
             action("c1", "t", state_dependencies=["n0"])]
    out = results(rt.execute_proposal(proposal(*acts), tool))
    assert [(r["action_id"], r["status"]) for r in out] == [
        (a, "succeeded") for a in ("a0", "a1", "b0", "b1", "b2", "c0", "c1")]
    assert chain_threads == [threading.get_ident()] * 4
    assert barrier.broken is False
