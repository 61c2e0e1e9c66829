"""verify_proposal: checks against the runtime's own state and tools."""
import json

import pytest

from test_verify import TOOL


def test_verify_proposal_sees_registered_tools_and_state(rt):
    out = json.loads(rt.verify_proposal(TOOL))
    assert list(out) == ["issues", "simulated_state", "valid"]
    assert out["valid"] is False and out["issues"][0]["action_id"] == "a1"
    rt.register_tool("search")
    rt.state_set("mode", '"on"')
    out = json.loads(rt.verify_proposal(TOOL))
    assert out == {"issues": [], "simulated_state": {"mode": "on"}, "valid": True}


def test_verify_proposal_error(rt):
    with pytest.raises(ValueError) as e:
        rt.verify_proposal("not json")
    assert str(e.value).startswith("invalid proposal JSON: ")
