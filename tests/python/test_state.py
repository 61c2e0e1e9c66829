"""State, registry and policy methods."""
import json

import pytest

from qel_native import QelRuntime


def test_absent_key_reads_null(rt):
    assert rt.state_get("nope") == "null"
    assert rt.state_exists("nope") is False


def test_stored_null_exists_and_reads_null(rt):
    rt.state_set("k", "null")
    assert rt.state_exists("k") is True
    assert rt.state_get("k") == "null"


def test_values_come_back_compact(rt):
    rt.state_set("obj", '{"b": [1, 2.5, "x"], "a": {"c": null}}')
    assert rt.state_get("obj") == '{"a":{"c":null},"b":[1,2.5,"x"]}'
    assert json.loads(rt.state_snapshot()) == {"obj": {"a": {"c": None}, "b": [1, 2.5, "x"]}}
    assert rt.state_snapshot() == '{"obj":{"a":{"c":null},"b":[1,2.5,"x"]}}'


def test_bad_json_raises_and_changes_nothing(rt):
    with pytest.raises(ValueError) as e:
        rt.state_set("k", "{not json")
    assert " at line 1 column " in str(e.value)
    assert rt.state_exists("k") is False


def test_keys_and_snapshot(rt):
    assert rt.state_keys() == []
    assert rt.state_snapshot() == "{}"
    rt.state_set("b", "1")
    rt.state_set("a", '"x"')
    assert sorted(rt.state_keys()) == ["a", "b"]
    assert json.loads(rt.state_snapshot()) == {"a": "x", "b": 1}


def test_state_set_adds_no_event(rt):
    rt.state_set("k", "1")
    assert rt.event_count() == 0


def test_instances_do_not_share_state():
    a, b = QelRuntime(), QelRuntime()
    a.state_set("k", "1")
    assert b.state_keys() == []


def test_registration_methods_return_none(rt):
    assert rt.register_tool("search") is None
    assert rt.register_tool(name="search") is None
    assert rt.register_agent_basics() is None
    assert rt.set_replan_config(2) is None
    assert rt.set_replan_config(0, 500) is None
    assert rt.event_count() == 0


@pytest.mark.parametrize("kwargs", [
    dict(rule="deny_tool", target="rm"),
    dict(rule="deny_tool_param", target="shell", key="cmd", pattern="sudo"),
    dict(rule="deny_tool_param", target="shell", key="cmd"),
    dict(rule="require_state", key="mode", value_json="1"),
    dict(rule="require_state", key="mode"),
    dict(rule="deny_tool", target="rm", key="ignored", pattern="ignored", value_json="not json, unused"),
])
def test_policies_register(rt, kwargs):
    assert rt.register_policy("p", **kwargs) is None


@pytest.mark.parametrize("kwargs, message", [
    (dict(rule="Deny_Tool", target="rm"), "unknown rule type: Deny_Tool"),
    (dict(rule="", target="rm"), "unknown rule type: "),
    (dict(rule="deny_tool"), "rule type 'deny_tool' needs the argument 'target'"),
    (dict(rule="deny_tool_param", key="cmd"), "rule type 'deny_tool_param' needs the argument 'target'"),
    (dict(rule="deny_tool_param", target="shell"), "rule type 'deny_tool_param' needs the argument 'key'"),
    (dict(rule="require_state", value_json="1"), "rule type 'require_state' needs the argument 'key'"),
])
def test_policy_errors(rt, kwargs, message):
    with pytest.raises(ValueError) as e:
        rt.register_policy("p", **kwargs)
    assert str(e.value) == message


def test_require_state_with_a_value_that_is_not_json_is_refused(rt):
    with pytest.raises(ValueError) as e:
        rt.register_policy("p", "require_state", key="mode", value_json="{oops")
    assert str(e.value).startswith("invalid value_json: ")
