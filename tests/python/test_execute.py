"""execute_proposal and execute with a Python tool function."""
import gc
import json
import time
import weakref

import pytest

import qel_native
from helpers import action, is_compact, proposal, results, write


def echo(name, params):
    return json.dumps({"tool": name, "params": json.loads(params)})


def test_end_to_end_results_state_and_events(rt):
    rt.register_tool("echo")
    seen = []

    def tool(*args, **kwargs):
        seen.append((args, kwargs))
        return echo(*args)

    out = rt.execute_proposal(proposal(
        action("a1", "echo", parameters={"q": "x", "n": [1, 2]}),
        action("a2", "echo"),
        write("w1", "answer", {"ok": True}),
    ), tool)
    doc = json.loads(out)
    assert is_compact(out)
    assert list(doc) == ["proposal_id", "results", "cost"]
    assert doc["proposal_id"] == "p"
    by_id = {r["action_id"]: r for r in doc["results"]}
    assert by_id["a1"]["status"] == "succeeded"
    assert by_id["a1"]["output"] == {"tool": "echo", "params": {"n": [1, 2], "q": "x"}}
    assert by_id["w1"]["state_changes"] == {"answer": {"ok": True}}
    assert doc["cost"]["tool_calls"] == 2
    # The function got two positional str: the name and compact JSON ({} without parameters).
    assert sorted(seen) == sorted([(("echo", '{"n":[1,2],"q":"x"}'), {}), (("echo", "{}"), {})])
    assert rt.state_get("answer") == '{"ok":true}'
    events = rt.event_count()
    assert events > 0
    rt.execute_proposal(proposal(write("w1", "answer", 2)), tool)
    assert rt.event_count() > events


@pytest.mark.parametrize("returned, status, expected", [
    ("42", "succeeded", 42),
    ("null", "succeeded", None),
    (' {"a": [1]} ', "succeeded", {"a": [1]}),
    ("not json", "failed", "invalid tool result JSON: "),
    (42, "failed", "Python tool error: TypeError: 'int' object cannot be converted to 'str'"),
    (None, "failed", "Python tool error: TypeError: 'NoneType' object cannot be converted to 'str'"),
])
def test_what_the_tool_returns(rt, returned, status, expected):
    rt.register_tool("t")
    r = results(rt.execute_proposal(proposal(action("a", "t", max_retries=0)), lambda n, p: returned))[0]
    assert r["status"] == status
    if status == "succeeded":
        assert r["output"] == expected
    else:
        assert r["error"].startswith(expected)


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no")


@pytest.mark.parametrize("error, text", [
    (ValueError("boom"), "Python tool error: ValueError: boom"),
    (KeyError("k"), "Python tool error: KeyError: 'k'"),
    (Unprintable(), "Python tool error: Unprintable: <exception str() failed>"),
])
def test_a_raising_tool_fails_its_action_and_the_call_returns(rt, error, text):
    rt.register_tool("t")

    def tool(name, params):
        raise error

    r = results(rt.execute_proposal(proposal(action("a", "t", max_retries=0)), tool))[0]
    assert (r["status"], r["error"]) == ("failed", text)


def test_a_tool_function_that_cannot_be_called_is_accepted(rt):
    rt.register_tool("t")
    r = results(rt.execute_proposal(proposal(action("a", "t", max_retries=0)), 5))[0]
    assert r["error"] == "Python tool error: TypeError: 'int' object is not callable"


def test_invalid_proposal_texts():
    rt = qel_native.QelRuntime()
    with pytest.raises(ValueError) as e:
        rt.execute_proposal("nope", echo)
    assert str(e.value).startswith("invalid proposal JSON: ")
    reader_message = str(e.value)[len("invalid proposal JSON: "):]
    with pytest.raises(ValueError) as e:
        qel_native.execute("nope", [], echo)
    assert str(e.value) == reader_message


def test_execute_refuses_a_str_of_tool_names_before_reading_the_proposal():
    with pytest.raises(TypeError) as e:
        qel_native.execute("not even json", "echo", echo)
    assert str(e.value).startswith("argument 'tool_names': ")


def test_execute_registers_exactly_the_given_tools_on_a_fresh_runtime():
    p = proposal(action("a", "echo", max_retries=0), write("w", "k", 1))
    first = results(qel_native.execute(p, ["echo", "echo"], echo))
    assert [r["status"] for r in first] == ["succeeded", "succeeded"]
    none = results(qel_native.execute(p, [], echo))
    assert none[0]["status"] == "rejected"
    # Nothing survives a call: each starts from an empty state.
    check = proposal(action("c", type="assertion", parameters={"key": "k", "expected": None}, max_retries=0))
    assert results(qel_native.execute(check, [], echo))[0]["status"] == "succeeded"


def test_execute_proposal_state_is_seen_by_later_calls(rt):
    rt.execute_proposal(proposal(write("w", "k", [1, 2])), echo)
    assert rt.state_get("k") == "[1,2]"
    assert json.loads(rt.verify_proposal(proposal(write("w2", "j", 1))))["simulated_state"]["k"] == [1, 2]


def test_the_installed_tool_function_stays_until_replaced(rt):
    rt.register_tool("t")

    def f(name, params):
        return "1"

    def g(name, params):
        return "2"

    ref = weakref.ref(f)
    rt.execute_proposal(proposal(action("a", "t")), f)
    del f
    gc.collect()
    assert ref() is not None, "the runtime keeps the last tool function"
    with pytest.raises(ValueError):
        rt.execute_proposal("{bad", g)  # an unreadable proposal leaves it in place
    gc.collect()
    assert ref() is not None
    rt.execute_proposal(proposal(action("a", "t")), g)
    # Let go of where the replacement was made: a reference given up off the
    # main thread whose release may run Python code (this one has a weak
    # reference) goes to the release thread, which frees it within moments.
    for _ in range(1000):
        gc.collect()
        if ref() is None:
            break
        rt.event_count()  # an entry into the module drains what is pending
        time.sleep(0.01)
    assert ref() is None, "replacing it releases it"


def test_execute_releases_its_tool_function():
    def f(name, params):
        return "1"

    ref = weakref.ref(f)
    qel_native.execute(proposal(action("a", "t")), ["t"], f)
    del f
    gc.collect()
    assert ref() is None


def test_a_dropped_runtime_releases_its_tool_function():
    rt = qel_native.QelRuntime()

    def f(name, params):
        return "1"

    ref = weakref.ref(f)
    rt.execute_proposal(proposal(action("a", "t")), f)
    del f, rt
    gc.collect()
    assert ref() is None
