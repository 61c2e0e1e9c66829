"""Cached reads of the file tools served by the Python tool function, and the run's cost."""
import json

from helpers import action, proposal, results, write


def file_tools(name, params):
    """read_file and write_file as a host would serve them."""
    p = json.loads(params)
    if name == "read_file":
        with open(p["path"]) as f:
            return json.dumps({"content": f.read()})
    if name == "write_file":
        with open(p["path"], "w") as f:
            f.write(p["content"])
        return json.dumps({"path": p["path"]})
    raise KeyError(name)


def outputs(result_json):
    return {r["action_id"]: r.get("output") for r in results(result_json)}


def test_a_write_through_the_tool_function_drops_cached_reads(rt, tmp_path):
    rt.register_agent_basics()  # read_file results are now cached
    path = str(tmp_path / "notes.txt")
    with open(path, "w") as f:
        f.write("old")
    out = rt.execute_proposal(proposal(
        action("r1", "read_file", parameters={"path": path}, expected_effects={"read": 1}),
        action("w", "write_file", parameters={"path": path, "content": "new"},
               state_dependencies=["read"], expected_effects={"written": 1}),
        action("r2", "read_file", parameters={"path": path}, state_dependencies=["written"]),
    ), file_tools)
    got = outputs(out)
    assert got["r1"] == {"content": "old"}
    assert got["r2"] == {"content": "new"}


def test_relative_reads_follow_the_working_directory(rt, tmp_path, monkeypatch):
    rt.register_agent_basics()
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "notes.txt").write_text("in " + folder)
    read = proposal(action("r", "read_file", parameters={"path": "notes.txt"}))
    for folder in ("a", "b", "a"):
        monkeypatch.chdir(tmp_path / folder)
        assert outputs(rt.execute_proposal(read, file_tools))["r"] == {"content": "in " + folder}


def test_tool_calls_are_counted_per_action_when_ids_repeat(rt):
    rt.register_tool("t")
    out = rt.execute_proposal(proposal(
        action("a", "t", parameters={"n": 1}),
        action("a", "t", parameters={"n": 2}),
        write("a", "k", 1),
    ), lambda name, params: "1")
    assert [r["status"] for r in results(out)] == ["succeeded"] * 3
    assert json.loads(out)["cost"]["tool_calls"] == 2
