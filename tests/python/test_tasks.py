"""Scheduled tasks: create_task's JSON and the stored consolidation task of
ensure_dream_task, under a temporary HOME."""
import json
import os
import re
import subprocess
import sys

import pytest

import qel_native

TASK_KEYS = ["id", "name", "prompt", "trigger", "schedule", "watch_path", "agent_metadata", "max_turns",
             "system_prompt", "status", "created_at", "last_run_at", "run_count", "executions", "enabled"]


def test_create_task_exact_json():
    text = qel_native.create_task("daily", "summarise the news")
    task = json.loads(text)
    assert list(task) == TASK_KEYS
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]", task["id"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z", task["created_at"])
    expected = ('{"id":"%s","name":"daily","prompt":"summarise the news","trigger":"manual","schedule":"",'
                '"watch_path":"","agent_metadata":{},"max_turns":10,"system_prompt":"","status":"pending",'
                '"created_at":"%s","last_run_at":null,"run_count":0,"executions":[],"enabled":true}'
                % (task["id"], task["created_at"]))
    assert text == expected


@pytest.mark.parametrize("kwargs, trigger, schedule", [
    (dict(schedule="1h"), "manual", ""),
    (dict(trigger="interval", schedule="1h"), "interval", "1h"),
    (dict(trigger="interval"), "interval", ""),
    (dict(trigger="Interval", schedule="1h"), "manual", "1h"),
    (dict(trigger="cron", schedule="*/5 * * * *"), "cron", "*/5 * * * *"),
    (dict(trigger="file_watch", schedule=None), "file_watch", ""),
    (dict(trigger=None, schedule="5m"), "manual", ""),
])
def test_create_task_triggers(kwargs, trigger, schedule):
    task = json.loads(qel_native.create_task("n", "p", **kwargs))
    assert (task["trigger"], task["schedule"]) == (trigger, schedule)


def test_create_task_arguments():
    a = json.loads(qel_native.create_task("n", "p", "once", "", "be brief"))
    assert a["system_prompt"] == "be brief" and a["trigger"] == "once"
    b = json.loads(qel_native.create_task(name="n", prompt="p\n\"q\"", system_prompt="s"))
    assert b["prompt"] == "p\n\"q\"" and b["system_prompt"] == "s"
    assert a["id"] != b["id"]
    with pytest.raises(TypeError):
        qel_native.create_task("n")
    with pytest.raises(TypeError, match="argument 'prompt'"):
        qel_native.create_task("n", 5)
    with pytest.raises(TypeError):
        qel_native.create_task("n", "p", bogus="x")


def run_in_home(home, code):
    env = dict(os.environ, HOME=str(home))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True,
                          timeout=120)


def task_files(home):
    folder = home / ".qel" / "tasks"
    return sorted(p for p in folder.iterdir() if p.suffix == ".json")


def test_ensure_dream_task_twice(tmp_path):
    out = run_in_home(tmp_path, "import qel_native as q; print(q.ensure_dream_task(), q.ensure_dream_task())")
    assert out.stdout.split() == ["True", "False"]
    files = task_files(tmp_path)
    assert len(files) == 1
    text = files[0].read_text()
    task = json.loads(text)
    assert files[0].name == task["id"] + ".json"
    assert list(task) == TASK_KEYS
    assert (task["name"], task["prompt"], task["trigger"], task["schedule"]) == \
        ("qel-dream", "memory.consolidate", "interval", "1h")
    assert (task["status"], task["max_turns"], task["last_run_at"], task["run_count"], task["executions"],
            task["enabled"]) == ("pending", 10, None, 0, [], True)
    assert text.startswith('{\n  "id": "') and not text.endswith("\n")
    assert '"agent_metadata": {},' in text and '"executions": [],' in text


def test_ensure_dream_task_folder_taken_by_file(tmp_path):
    (tmp_path / ".qel").mkdir()
    (tmp_path / ".qel" / "tasks").write_text("not a folder")
    out = run_in_home(tmp_path, "import qel_native as q; print(q.ensure_dream_task())")
    assert out.stdout.split() == ["False"]


RACER = """
import sys, time, qel_native
go = sys.argv[1]
while not __import__('os').path.exists(go):
    time.sleep(0.001)
print(qel_native.ensure_dream_task())
"""


def test_two_processes_racing_create_one_task(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    go = tmp_path / "go"
    env = dict(os.environ, HOME=str(home))
    procs = [subprocess.Popen([sys.executable, "-c", RACER, str(go)], env=env, stdout=subprocess.PIPE, text=True)
             for _ in range(4)]
    go.write_text("")
    try:
        results = [p.communicate(timeout=120)[0].split() for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=30)
    assert all(p.returncode == 0 for p in procs)
    assert sorted(r[0] for r in results) == ["False", "False", "False", "True"]
    assert len(task_files(home)) == 1


def agent_output(answer, error=None, name="agent"):
    return json.dumps(dict(name=name, answer=answer, turns=1, tool_calls=0, duration_ms=1.0, error=error))


EXECUTION_KEYS = ["execution_id", "started_at", "finished_at", "status", "answer", "error", "duration_ms"]


def test_run_task_answering_agent():
    calls = []

    def agent(spec_json, task):
        calls.append((json.loads(spec_json), task))
        return agent_output("done")

    task_json = qel_native.create_task("nightly", "tidy up", "interval", "1h", "be brief")
    x = json.loads(qel_native.run_task(task_json, agent))
    assert list(x) == EXECUTION_KEYS
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]", x["execution_id"])
    assert (x["status"], x["answer"], x["error"]) == ("completed", "done", None)
    assert x["finished_at"] is not None and isinstance(x["duration_ms"], float)
    assert calls == [(dict(name="nightly", system_prompt="be brief", tools=[], max_turns=10, metadata={},
                           cache_control=False), "tidy up")]


def test_run_task_error_reporting_and_raising_agents():
    task_json = qel_native.create_task("nightly", "tidy up")
    x = json.loads(qel_native.run_task(task_json, lambda s, t: agent_output("partial", "tool broke")))
    assert (x["status"], x["answer"], x["error"]) == ("completed", "partial", "tool broke")

    def raising(spec_json, task):
        raise ValueError("boom")

    x = json.loads(qel_native.run_task(task_json, agent_fn=raising))
    assert (x["status"], x["answer"]) == ("failed", "")
    assert "nightly" in x["error"] and "Python agent error: " in x["error"] and "boom" in x["error"]
    x = json.loads(qel_native.run_task(task_json, lambda s, t: "not json"))
    assert x["status"] == "failed" and "invalid AgentOutput JSON: " in x["error"]


def test_run_task_bad_arguments():
    with pytest.raises(ValueError, match="^invalid task JSON: "):
        qel_native.run_task("abc", lambda s, t: agent_output("x"))
    with pytest.raises(TypeError, match="argument 'task_json'"):
        qel_native.run_task(5)
