"""Declarative policies as the engine enforces them on every action."""
import pytest

from helpers import action, proposal, results


def outcome(rt, tool, params=None):
    p = proposal(action("a", tool, parameters=params or {}, max_retries=0))
    r = results(rt.execute_proposal(p, lambda n, params: "true"))[0]
    return r["status"], r.get("error")


@pytest.fixture
def rt(rt):
    for tool in ("rm", "rm2", "shell"):
        rt.register_tool(tool)
    return rt


def test_deny_tool(rt):
    rt.register_policy("no-rm", "deny_tool", target="rm")
    assert outcome(rt, "rm") == ("rejected", "policy 'no-rm': tool 'rm' denied by policy")
    assert outcome(rt, "rm2") == ("succeeded", None)


@pytest.mark.parametrize("params, status", [
    ({"cmd": "sudo ls"}, "rejected"),
    ({"cmd": ["ls", "sudo"]}, "rejected"),  # tested against its compact JSON text
    ({"cmd": "ls"}, "succeeded"),
    ({"other": "sudo"}, "succeeded"),
    ({}, "succeeded"),
])
def test_deny_tool_param(rt, params, status):
    rt.register_policy("no-sudo", "deny_tool_param", target="shell", key="cmd", pattern="sudo")
    got, error = outcome(rt, "shell", params)
    assert got == status
    if status == "rejected":
        assert error == "policy 'no-sudo': param 'cmd' matches denied pattern 'sudo'"


def test_deny_tool_param_without_pattern_denies_any_value(rt):
    rt.register_policy("no-cmd", "deny_tool_param", target="shell", key="cmd")
    assert outcome(rt, "shell", {"cmd": "ls"})[0] == "rejected"
    assert outcome(rt, "shell", {})[0] == "succeeded"


@pytest.mark.parametrize("state, status", [
    ("1", "succeeded"),
    (None, "rejected"),
    ("2", "rejected"),
    ('"1"', "rejected"),
])
def test_require_state(rt, state, status):
    rt.register_policy("mode", "require_state", key="mode", value_json="1")
    if state is not None:
        rt.state_set("mode", state)
    got, error = outcome(rt, "rm2")
    assert got == status
    if status == "rejected":
        assert error == "policy 'mode': state['mode'] must be 1"


def test_require_state_without_value_requires_null(rt):
    rt.register_policy("mode", "require_state", key="mode")
    assert outcome(rt, "rm2") == ("rejected", "policy 'mode': state['mode'] must be null")
    rt.state_set("mode", "null")
    assert outcome(rt, "rm2") == ("succeeded", None)


def test_string_values_are_quoted_in_the_violation(rt):
    rt.register_policy("mode", "require_state", key="mode", value_json='"on"')
    assert outcome(rt, "rm2") == ("rejected", "policy 'mode': state['mode'] must be \"on\"")


def test_the_same_name_twice_runs_both(rt):
    rt.register_policy("p", "deny_tool", target="rm")
    rt.register_policy("p", "deny_tool", target="rm")
    assert outcome(rt, "rm")[1] == ("policy 'p': tool 'rm' denied by policy; "
                                    "policy 'p': tool 'rm' denied by policy")
