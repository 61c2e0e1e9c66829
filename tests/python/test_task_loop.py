"""run_task_loop: an interval task run a given number of times, schedules
refused before any run, the range of max_iterations, and Ctrl-C ending an
endless loop."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import qel_native

from helpers import read_line


def agent_output(answer):
    return json.dumps(dict(name="agent", answer=answer, turns=1, tool_calls=0, duration_ms=1.0, error=None))


def task_with(trigger, schedule, **changes):
    task = json.loads(qel_native.create_task("loop", "tick"))
    task.update(trigger=trigger, schedule=schedule, **changes)
    return json.dumps(task)


def test_interval_loop_runs_max_iterations_times():
    calls = []

    def agent(spec_json, task):
        calls.append(task)
        return agent_output("answer %d" % len(calls))

    out = qel_native.run_task_loop(qel_native.create_task("loop", "tick", "interval", "1s"), agent, 3)
    assert "\n" not in out and ", " not in out
    xs = json.loads(out)
    assert calls == ["tick", "tick", "tick"]
    assert [x["answer"] for x in xs] == ["answer 1", "answer 2", "answer 3"]
    assert [x["status"] for x in xs] == ["completed"] * 3
    assert len({x["execution_id"] for x in xs}) == 3
    assert [x["started_at"] for x in xs] == sorted(x["started_at"] for x in xs)


@pytest.mark.parametrize("task_json, max_iterations, runs", [
    (qel_native.create_task("loop", "tick", "interval", "0s"), 0, 0),
    (task_with("interval", "0s", enabled=False), None, 0),
    (qel_native.create_task("loop", "tick"), 0, 1),  # manual: one run, whatever the maximum
    (qel_native.create_task("loop", "tick", "once"), None, 1),
])
def test_loop_ends_without_runs_or_after_one(task_json, max_iterations, runs):
    calls = []

    def agent(spec_json, task):
        calls.append(task)
        return agent_output("ok")

    out = qel_native.run_task_loop(task_json, agent_fn=agent, max_iterations=max_iterations)
    assert len(json.loads(out)) == runs == len(calls)
    if runs == 0:
        assert out == "[]"


@pytest.mark.parametrize("trigger, schedule", [
    ("interval", "-5s"), ("interval", "soon"), ("interval", "1e300h"), ("interval", "nan"),
    ("cron", "61 * * * *"), ("cron", "* * * *"), ("cron", "every minute"),
])
def test_bad_schedule_refused_before_any_agent_call(trigger, schedule):
    calls = []
    with pytest.raises(ValueError, match="^invalid schedule "):
        qel_native.run_task_loop(task_with(trigger, schedule), lambda s, t: calls.append(t) or agent_output("x"))
    assert calls == []


@pytest.mark.parametrize("trigger, schedule", [
    ("interval", "-5s"), ("interval", "soon"), ("interval", ""), ("cron", "61 * * * *"), ("cron", "* * * *"),
    ("cron", "30 2 30 2 *"),
])
def test_create_task_refuses_the_schedules_the_loop_refuses(trigger, schedule, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(ValueError) as from_loop:
        qel_native.run_task_loop(task_with(trigger, schedule), lambda s, t: agent_output("x"))
    with pytest.raises(ValueError) as from_create:
        qel_native.create_task("loop", "tick", trigger, schedule)
    assert str(from_create.value) == str(from_loop.value)
    assert str(from_create.value).startswith(f'invalid schedule "{schedule}": ')
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("trigger, schedule", [
    ("interval", "1.5m"), ("cron", "*/5 * * * *"), ("once", "soon"), ("file_watch", "x"), ("Interval", "soon"),
    ("interval", None),
])
def test_create_task_keeps_a_schedule_it_does_not_read(trigger, schedule):
    # Only the interval and cron loops read a schedule; other triggers keep
    # the text as given, and a missing schedule is left to be filled in.
    task = json.loads(qel_native.create_task("loop", "tick", trigger, schedule))
    assert task["schedule"] == (schedule or "")


def test_bad_arguments():
    task_json = qel_native.create_task("loop", "tick", "interval", "0s")
    agent = lambda s, t: agent_output("x")  # noqa: E731
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            qel_native.run_task_loop(task_json, agent, bad)
    with pytest.raises(TypeError, match="max_iterations"):
        qel_native.run_task_loop(task_json, agent, "3")
    with pytest.raises(ValueError, match="^invalid task JSON: "):
        qel_native.run_task_loop("{}", agent, 1)
    assert json.loads(qel_native.run_task_loop(task_json, agent, 2))[1]["answer"] == "x"


def test_file_watch_runs_on_changes_of_a_real_file(tmp_path):
    watched = tmp_path / "notes.txt"
    watched.write_text("v0")
    done = threading.Event()

    def keep_changing():
        # Every check of the loop sees new content, whenever it comes.
        n = 0
        while not done.is_set():
            n += 1
            watched.write_text("v%d" % n)
            time.sleep(0.05)

    writer = threading.Thread(target=keep_changing)
    writer.start()
    calls = []
    try:
        out = qel_native.run_task_loop(task_with("file_watch", "", watch_path=str(watched)),
                                       lambda s, t: calls.append(t) or agent_output("seen"), 2)
    finally:
        done.set()
        writer.join()
    assert [x["answer"] for x in json.loads(out)] == ["seen", "seen"]
    assert calls == ["tick", "tick"]


@pytest.mark.parametrize("changes", [dict(), dict(enabled=False)])
def test_file_watch_without_runs(tmp_path, changes):
    task_json = task_with("file_watch", "", watch_path=str(tmp_path / "absent"), **changes)
    max_iterations = 0 if not changes else None
    assert qel_native.run_task_loop(task_json, lambda s, t: pytest.fail("no run expected"), max_iterations) == "[]"


ENDLESS = """
import json, signal, sys, qel_native
# Started from a background job, this process would ignore SIGINT (and so miss the
# Ctrl-C the test sends): take it as Python does by default, whatever the parent did.
signal.signal(signal.SIGINT, signal.default_int_handler)
calls = []
def agent(spec_json, task):
    calls.append(task)
    if len(calls) == 1:
        print("ran", flush=True)
    return json.dumps(dict(name="a", answer="ok", turns=1, tool_calls=0, duration_ms=1.0, error=None))
task = qel_native.create_task("loop", "tick", "interval", "1h")
try:
    qel_native.run_task_loop(task, agent)
except KeyboardInterrupt:
    print("interrupted", len(calls), flush=True)
"""


def test_ctrl_c_ends_an_endless_loop():
    proc = subprocess.Popen([sys.executable, "-c", ENDLESS], stdout=subprocess.PIPE, text=True)
    try:
        assert read_line(proc.stdout) == "ran\n"
        proc.send_signal(signal.SIGINT)
        rest = proc.communicate(timeout=60)[0]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=60)
    assert proc.returncode == 0
    assert rest == "interrupted 1\n"
