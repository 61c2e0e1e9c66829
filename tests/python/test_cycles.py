"""Reference cycles through a runtime: a tool function that refers to its own
runtime is freed by the garbage collector with the runtime."""
import gc
import json
import subprocess
import sys
import textwrap
import weakref

import pytest

import qel_native
from helpers import SANITIZE, action, proposal


class Marker:
    pass


def session():
    """A runtime whose installed tool function refers back to it; returns a
    weak reference to an object only that cycle keeps alive."""
    rt = qel_native.QelRuntime()
    rt.register_tool("t")
    marker = Marker()
    rt.state_set("big", json.dumps("x" * 1_000_000))

    def tool(name, params):
        assert rt is not None and marker is not None
        return "1"

    out = json.loads(rt.execute_proposal(proposal(action("a", "t")), tool))
    assert out["results"][0]["status"] == "succeeded"
    return weakref.ref(marker)


def test_a_tool_function_that_closes_over_its_runtime_is_collected():
    refs = [session() for _ in range(30)]
    gc.collect()
    assert [r() for r in refs] == [None] * 30


def test_a_collected_cycle_leaves_no_python_objects_behind():
    session()
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(60):
        session()
    gc.collect()
    # A session that leaves even one object behind leaves 60; a few objects that
    # other modules' caches or the test run's own threads make meanwhile are not
    # this test's concern (one such object once failed an exact comparison).
    assert len(gc.get_objects()) - before < 30


@pytest.mark.skipif("address" in SANITIZE, reason="ASan holds freed memory back in its quarantine (256 MiB): "
                    "resident memory grows however much is freed")
def test_memory_stays_flat_over_thirty_sessions():
    # Each session's state holds 1 MB; thirty uncollected sessions would keep 30 MB.
    code = textwrap.dedent("""
        import gc, json, sys
        sys.path.insert(0, %r)
        import qel_native
        from helpers import action, proposal

        def rss_kb():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])

        def session():
            rt = qel_native.QelRuntime()
            rt.register_tool("t")
            rt.state_set("big", json.dumps("x" * 1_000_000))
            def tool(name, params):
                return "1" if rt else "0"
            rt.execute_proposal(proposal(action("a", "t")), tool)

        for _ in range(5):
            session()
        gc.collect()
        start = rss_kb()
        for _ in range(30):
            session()
            gc.collect()
        print(rss_kb() - start)
    """) % (str(__import__("pathlib").Path(__file__).parent),)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    grown_kb = int(out.stdout.strip())
    assert grown_kb < 10_000, f"resident memory grew by {grown_kb} kB over 30 sessions"


def test_a_running_tool_keeps_its_runtime_usable_through_a_collection():
    rt = qel_native.QelRuntime()
    rt.register_tool("t")
    seen = []

    def tool(name, params):
        gc.collect()  # the collector runs while the tool function is in use
        seen.append(rt.state_get("k"))
        return "1"

    rt.state_set("k", "1")
    for _ in range(3):
        doc = json.loads(rt.execute_proposal(proposal(action("a", "t")), tool))
        assert doc["results"][0]["status"] == "succeeded"
    assert seen == ["1", "1", "1"]
    del tool, rt
    gc.collect()
