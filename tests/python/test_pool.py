"""Python tools on the blocking pool: abandoned calls neither starve later ones
nor start late."""
import threading

from helpers import action, proposal, results

# The pool keeps up to 512 threads for calls, and sets aside up to 512 more
# whose calls were abandoned while running.
BLOCKED = 520


def blocked_level(prefix):
    return proposal(*[action(f"{prefix}{i}", "block", timeout_ms=200, max_retries=0, failure_behavior="skip")
                      for i in range(BLOCKED)])


def test_abandoned_calls_do_not_starve_later_ones_and_never_start_late(rt):
    rt.register_tool("block")
    rt.register_tool("quick")
    release = threading.Event()
    lock = threading.Lock()
    started = {"block": 0, "quick": 0}

    def tool(name, params):
        with lock:
            started[name] += 1
        if name == "block":
            release.wait(300)  # a deadline against a hang, far past the test
        return "1"

    def count(name):
        with lock:
            return started[name]

    try:
        # More blocking calls than the pool keeps threads: every one times out
        # and goes on blocking its thread.
        out = results(rt.execute_proposal(blocked_level("b"), tool))
        assert {r["error"] for r in out} == {"action timed out after 200ms"}
        # A quick tool still gets a thread (a time limit sends it to the pool).
        out = results(rt.execute_proposal(proposal(
            *[action(f"q{i}", "quick", timeout_ms=600000, failure_behavior="skip") for i in range(2)]), tool))
        assert [r["status"] for r in out] == ["succeeded", "succeeded"]
        # Past the bound of set-aside threads, calls wait; those that time out
        # while waiting are abandoned before they start.
        out = results(rt.execute_proposal(blocked_level("c"), tool))
        assert {r["error"] for r in out} == {"action timed out after 200ms"}
        began = count("block")
        assert began < 2 * BLOCKED
    finally:
        release.set()
    # Threads free up: later calls run, and the abandoned ones never do.
    out = results(rt.execute_proposal(proposal(
        *[action(f"z{i}", "quick", failure_behavior="skip") for i in range(600)]), tool))
    assert {r["status"] for r in out} == {"succeeded"}
    assert count("quick") == 602
    assert count("block") == began
