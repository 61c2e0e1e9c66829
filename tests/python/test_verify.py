"""Static checks: verify, simulate, optimize, equivalent, rank_proposals, verify_proposal."""
import json

import pytest

import qel_native

TOOL = json.dumps({"id": "p1", "actions": [
    {"id": "a1", "type": "tool_call", "tool": "search", "parameters": {"q": "x"}}]})
WRITES = json.dumps({"id": "p2", "actions": [
    {"id": "w1", "type": "state_write", "parameters": {"key": "k", "value": 1}},
    {"id": "w2", "type": "state_write", "parameters": {"key": "j", "value": "v"}}]})


def test_verify_writes_five_sorted_keys_compactly():
    out = qel_native.verify(TOOL)
    assert list(json.loads(out)) == ["conflicts", "execution_levels", "issues", "simulated_state", "valid"]
    assert " " not in out and "\n" not in out
    assert json.loads(out)["execution_levels"] == [["a1"]]


def test_verify_tool_names_absent_empty_and_listed():
    assert json.loads(qel_native.verify(TOOL))["issues"] == []
    issues = json.loads(qel_native.verify(TOOL, tool_names=[]))["issues"]
    assert len(issues) == 1 and list(issues[0]) == ["action_id", "message", "severity"]
    assert issues[0]["action_id"] == "a1" and issues[0]["severity"] == "error"
    assert json.loads(qel_native.verify(TOOL, None, ("search", "search")))["issues"] == []


def test_verify_max_actions_defaults_to_30():
    many = json.dumps({"id": "p", "actions": [
        {"id": f"w{i}", "type": "state_write", "parameters": {"key": f"k{i}", "value": i}} for i in range(31)]})
    assert qel_native.verify(many) == qel_native.verify(many, max_actions=30)
    assert "(limit 30)" in json.loads(qel_native.verify(many))["issues"][0]["message"]
    assert json.loads(qel_native.verify(many, max_actions=31))["issues"] == []
    with pytest.raises(OverflowError):
        qel_native.verify(many, max_actions=-1)


def test_verify_initial_state_keys_sorted():
    out = json.loads(qel_native.verify(TOOL, '{"b": 1, "a": 2}'))
    assert list(out["simulated_state"]) == ["a", "b"]


@pytest.mark.parametrize("fn, args, prefix", [
    (qel_native.verify, ("nope",), "invalid proposal JSON: "),
    (qel_native.verify, ("{}", "[1]"), "invalid proposal JSON: missing field `actions`"),
    (qel_native.verify, (TOOL, "[1]"), "invalid state JSON: "),
    (qel_native.simulate, (TOOL, "{"), "invalid state JSON: "),
    (qel_native.simulate, ("[", None), "invalid proposal JSON: "),
    (qel_native.optimize, ("{",), "invalid proposal JSON: "),
    (qel_native.equivalent, ("x", "y"), "invalid proposal1 JSON: "),
    (qel_native.equivalent, (TOOL, "y"), "invalid proposal2 JSON: "),
])
def test_reading_errors(fn, args, prefix):
    with pytest.raises(ValueError) as e:
        fn(*args)
    assert str(e.value).startswith(prefix)
    assert " at line " in str(e.value)


def test_simulate_applies_writes_over_the_initial_state():
    assert json.loads(qel_native.simulate(WRITES, '{"z": true}')) == {"j": "v", "k": 1, "z": True}
    assert json.loads(qel_native.simulate(WRITES)) == {"j": "v", "k": 1}


def test_optimize_keeps_record_order():
    out = qel_native.optimize(WRITES)
    assert list(json.loads(out)) == ["id", "source", "actions", "timestamp", "context"]
    assert json.loads(out)["id"] == "p2"


def test_equivalent():
    assert qel_native.equivalent(WRITES, WRITES) is True
    assert qel_native.equivalent(WRITES, TOOL) is False


def test_rank_proposals():
    assert qel_native.rank_proposals("[]") == "[]"
    ranked = json.loads(qel_native.rank_proposals(json.dumps([json.loads(TOOL), json.loads(WRITES)]),
                                                  tools=["search"], cost_weight=0.5))
    assert sorted(r["index"] for r in ranked) == [0, 1]
    assert list(ranked[0])[:2] == ["index", "score"]
    assert ranked == json.loads(qel_native.rank_proposals(
        json.dumps([json.loads(TOOL), json.loads(WRITES)]), ["search"], 0.5))
    assert qel_native.rank_proposals("[]", cost_weight=1) == "[]"  # an int is a number


def test_rank_proposals_errors_are_unprefixed():
    with pytest.raises(ValueError) as e:
        qel_native.rank_proposals("{}")
    assert str(e.value).startswith("invalid type: map, expected a sequence")
    with pytest.raises(TypeError) as e:
        qel_native.rank_proposals("[]", "search")
    assert str(e.value).startswith("argument 'tools': ")


def test_many_writers_of_one_key_give_a_bounded_answer_with_an_exact_count():
    n = 3000  # 4,498,500 conflicts
    writers = json.dumps({"id": "p", "actions": [
        {"id": f"w{i}", "type": "state_write", "parameters": {"key": "k", "value": i}} for i in range(n)]})
    out = qel_native.verify(writers, max_actions=n)
    assert len(out) < 1_000_000
    doc = json.loads(out)
    assert len(doc["conflicts"]) == 1000
    assert doc["issues"][-1] == {"action_id": "proposal", "severity": "warning",
                                 "message": "4497500 further write conflicts not listed (4498500 in all)"}
    assert doc["valid"] is True
    ranked = json.loads(qel_native.rank_proposals(json.dumps([json.loads(writers)])))
    assert ranked[0]["warning_count"] == n * (n - 1) // 2 + 1  # and "excessive actions"
    assert ranked[0]["has_write_conflicts"] is True
