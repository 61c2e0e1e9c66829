"""Proposal builders shared by the tests."""
import json
import re


def action(id, tool=None, type="tool_call", **fields):
    a = {"id": id, "type": type}
    if tool is not None:
        a["tool"] = tool
    a.update(fields)
    return a


def proposal(*actions, id="p"):
    return json.dumps({"id": id, "actions": list(actions)})


def write(id, key, value, **fields):
    return action(id, type="state_write", parameters={"key": key, "value": value}, **fields)


def results(result_json):
    return json.loads(result_json)["results"]


def is_compact(text):
    """No white space outside string literals."""
    return not re.search(r"\s", re.sub(r'"(?:[^"\\]|\\.)*"', '""', text))
