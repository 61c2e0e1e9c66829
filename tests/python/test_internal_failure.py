"""Blocking on the runtime from inside a run is refused, never deadlocked."""
import subprocess
import sys
import textwrap

import pytest

import qel_native
from helpers import action, proposal


def internal_failure_type(rt):
    rt.register_tool("t")
    try:
        rt.execute_proposal(proposal(action("a", "t")), lambda n, p: rt.register_tool("x") or "1")
    except BaseException as e:  # noqa: B902 - the point of the test
        return e
    pytest.fail("no internal failure")


def test_a_tool_that_blocks_on_the_runtime_fails_the_outer_call(rt, capfd):
    e = internal_failure_type(rt)
    cls = type(e)
    assert cls.__mro__[1] is BaseException, "derived directly from BaseException"
    assert not issubclass(cls, Exception)
    assert cls.__module__ == "qel_native" and not hasattr(qel_native, cls.__name__)
    assert "already driving" in str(e)
    err = capfd.readouterr().err
    assert "Traceback" in err  # the notice and the callback's traceback


def test_except_exception_does_not_catch_it(rt):
    with pytest.raises(BaseException) as info:
        try:
            rt.register_tool("t")
            rt.execute_proposal(proposal(action("a", "t")), lambda n, p: rt.event_count() and "1")
        except Exception:  # must not swallow it
            pytest.fail("caught by except Exception")
    assert not isinstance(info.value, Exception)


def test_the_runtime_stays_usable_afterwards(rt):
    internal_failure_type(rt)
    rt.register_tool("t")
    out = rt.execute_proposal(proposal(action("a", "t")), lambda n, p: "7")
    assert '"output":7' in out


@pytest.mark.parametrize("inner", [
    "rt.execute_proposal(p, tool)",         # would wait on its own execution lock
    "qel_native.execute(p, ['t'], tool)",
    "rt.verify_proposal(p)",
    "rt.set_replan_config(1)",
])
# The tool runs on the calling thread, or (with a time limit) on a thread of
# the blocking pool, which refuses it just the same: unlike an agent's, a
# tool's call is made under its runtime's execution lock.
@pytest.mark.parametrize("limit", ["", ', "timeout_ms": 60000'])
def test_nested_blocking_entries_are_refused_not_deadlocked(inner, limit):
    script = textwrap.dedent(f"""
        import qel_native, json
        rt = qel_native.QelRuntime()
        rt.register_tool("t")
        p = json.dumps({{"id": "p", "actions": [{{"id": "a", "type": "tool_call", "tool": "t"{limit}}}]}})
        def tool(name, params):
            {inner}
            return "1"
        try:
            rt.execute_proposal(p, tool)
        except BaseException as e:
            print(type(e).__name__, isinstance(e, Exception))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "InternalFailure False", out.stderr


def test_a_caught_internal_failure_inside_the_tool_still_lets_the_tool_answer(rt):
    rt.register_tool("t")

    def tool(name, params):
        try:
            rt.register_tool("x")
        except BaseException:
            pass
        return "3"

    assert '"output":3' in rt.execute_proposal(proposal(action("a", "t")), tool)
