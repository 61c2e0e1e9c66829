"""Every Python entry that takes a path, or reads a file under HOME, given a
named pipe, a folder, /dev/zero (through a link) and a dangling symbolic link
where it reads or writes. Each answers at once: with a clear error, or with
the plain answer its contract gives (a task file that cannot be read is
passed over, a write to a device goes in place), and another Python thread
keeps counting meanwhile.

Each case runs in a child process, so that an entry that blocked (a pipe
waiting for a writer, /dev/zero read for ever) fails its case at the
child's deadline instead of hanging the suite. The files the transcription
and synthesis entries read and write are covered beside their fixtures in
test_speech.py; the file tools of the engine are not reachable from Python
(a Python tool function serves every tool) and are covered by the C++ tests."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import qel_native

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = Path(HERE).parents[1]

# Runs CALL on a second thread while the main thread counts; prints what the
# call gave, how long it took and how far the counting got.
CHILD = r"""
import json, os, resource, sys, threading, time
sys.path.insert(0, {here!r})
import qel_native
# A reader that takes /dev/zero for a file fails at 4 GiB more than the
# process has now instead of taking the machine's memory (counted from what
# it has: a sanitizer's shadow memory alone takes terabytes of address space).
with open("/proc/self/statm") as statm:
    vm = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (vm + (4 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
target = {target!r}

def agent(spec_json, task):
    return json.dumps(dict(name="a", answer="ran", turns=1, tool_calls=0, duration_ms=1.0, error=None))

def watch_task(path):
    task = json.loads(qel_native.create_task("watch", "tick"))
    task.update(trigger="file_watch", watch_path=path)
    return json.dumps(task)

outcome = {{}}
counting = threading.Event()
done = threading.Event()

def call():
    counting.wait(10)
    start = time.monotonic()
    try:
        value = {call}
        outcome["returned"] = value if isinstance(value, (bool, type(None))) else type(value).__name__
    except Exception as e:
        outcome["raised"] = type(e).__name__
        outcome["message"] = str(e)
    outcome["seconds"] = time.monotonic() - start
    done.set()

counted = 0
caller = threading.Thread(target=call)
caller.start()
deadline = time.monotonic() + 10
while not done.is_set():
    counted += 1
    counting.set()
    if time.monotonic() > deadline:
        print(json.dumps(dict(hung=True, counted=counted)), flush=True)
        os._exit(0)
outcome["counted_until_the_answer"] = counted
caller.join()
print(json.dumps(outcome), flush=True)
"""

KINDS = ["fifo", "folder", "dev_zero", "dangling_link"]


def make(kind, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        path.mkdir()
    elif kind == "dev_zero":
        path.symlink_to("/dev/zero")
    else:
        path.symlink_to(path.parent / "no-such-target")


def dream_task_stored(home):
    """A consolidation task already in the task folder: ensure_dream_task
    then has nothing to write and answers False once it has found it among
    the hostile entries."""
    tasks = home / ".qel" / "tasks"
    tasks.mkdir(parents=True, exist_ok=True)
    task = json.loads(qel_native.create_task("qel-dream", "memory.consolidate", "interval", "1h"))
    (tasks / (task["id"] + ".json")).write_text(json.dumps(task))


def model_files(name, hostile):
    """A local model folder where `hostile` (model.gguf or tokenizer.json) is
    the case's file and the other one is that of a tiny working model, so
    that the hostile one is reached whichever is read first."""
    def place(home, tiny):
        folder = home / ".qel" / "models" / name
        folder.mkdir(parents=True)
        if hostile == "model.gguf":
            shutil.copy(tiny / "tokenizer.json", folder / "tokenizer.json")
        else:
            shutil.copy(tiny / "q8_0.gguf", folder / "model.gguf")
        return folder / hostile
    return place


def returned(value):
    return ("returned", value)


def raised(cls, message):
    return ("raised", cls, message)


def all_kinds(expected):
    return {k: expected for k in KINDS}


# (name, place: (HOME, tiny model folder) -> the path where the case's file
#  goes, the call, {kind: expected answer}, {kind: marks}). "{t}" in a
#  message is the path.
ENTRIES = [
    ("load_memory", lambda home, tiny: home / "memory.json", "qel_native.QelRuntime().load_memory(target)", {
        "fifo": raised("OSError", "'{t}': not a regular file (a named pipe)"),
        "folder": raised("IsADirectoryError", "Is a directory (os error 21)"),
        "dev_zero": raised("OSError", "'{t}': not a regular file (a character device)"),
        "dangling_link": raised("FileNotFoundError", "No such file or directory (os error 2)"),
    }, {}),
    # A device takes the write in place, as /dev/null does; a dangling link
    # is followed and its target created, as a plain write does.
    ("persist_memory", lambda home, tiny: home / "memory.json", "qel_native.QelRuntime().persist_memory(target)", {
        "fifo": raised("OSError", "'{t}': not a regular file (a named pipe)"),
        "folder": raised("IsADirectoryError", "Is a directory (os error 21)"),
        "dev_zero": returned(None),
        "dangling_link": returned(None),
    }, {}),
    # What cannot be read in the task folder is passed over without a word.
    ("ensure_dream_task: a task file", lambda home, tiny: (dream_task_stored(home), home / ".qel" / "tasks" / "x.json")[1],
     "qel_native.ensure_dream_task()", all_kinds(returned(False)), {}),
    ("ensure_dream_task: the folder's lock",
     lambda home, tiny: (dream_task_stored(home), home / ".qel" / "tasks" / ".lock")[1],
     "qel_native.ensure_dream_task()", all_kinds(returned(False)), {}),
    ("ensure_dream_task: the task folder", lambda home, tiny: home / ".qel" / "tasks",
     "qel_native.ensure_dream_task()", {k: returned(False) for k in ("fifo", "dev_zero", "dangling_link")}, {}),
    # A watched file that does not exist yet is watched until it appears, so
    # the dangling link is not a case here (test_task_loop covers it).
    ("run_task_loop: file_watch", lambda home, tiny: home / "watched.txt",
     "qel_native.run_task_loop(watch_task(target), agent, 1)", {
         "fifo": raised("ValueError", "watch_path '{t}': not a regular file (a named pipe)"),
         "folder": raised("ValueError", "watch_path '{t}': Is a directory (os error 21)"),
         "dev_zero": raised("ValueError", "watch_path '{t}': not a regular file (a character device)"),
     }, {}),
    # The user registry: the listing goes on without the user's models (the
    # failure is logged); a registration refuses to rewrite what it cannot read.
    ("list_models_unified: models.json", lambda home, tiny: home / ".qel" / "models.json",
     "qel_native.QelRuntime().list_models_unified()", all_kinds(returned("str")), {}),
    ("register_model: models.json", lambda home, tiny: home / ".qel" / "models.json",
     "qel_native.QelRuntime().register_model(json.dumps(dict(id='x', name='x', provider='p', family='f', "
     "capabilities=['generate'], context_length=7, source=dict(type='ollama', model_tag='t'))))", {
         "fifo": raised("RuntimeError", "'{t}': not a regular file (a named pipe)"),
         "folder": raised("RuntimeError", "Is a directory"),
         "dev_zero": raised("RuntimeError", "'{t}': not a regular file (a character device)"),
         "dangling_link": returned(None),
     }, {}),
    ("model_stats: outcome profiles", lambda home, tiny: home / ".qel" / "models" / "outcome_profiles.json",
     "qel_native.QelRuntime().model_stats()", all_kinds(returned("str")), {}),
    ("model_stats: benchmark priors", lambda home, tiny: home / ".qel" / "models" / "benchmark_priors.json",
     "qel_native.QelRuntime().model_stats()", all_kinds(returned("str")), {}),
    ("infer: model.gguf", model_files("Qwen3-0.6B", "model.gguf"),
     "qel_native.QelRuntime().infer('a b', 'Qwen3-0.6B', 2)", all_kinds(raised("RuntimeError", "")), {}),
    ("infer: tokenizer.json", model_files("Qwen3-0.6B", "tokenizer.json"),
     "qel_native.QelRuntime().infer('a b', 'Qwen3-0.6B', 2)", all_kinds(raised("RuntimeError", "")), {}),
    ("embed: model.gguf", model_files("Qwen3-Embedding-0.6B", "model.gguf"),
     "qel_native.QelRuntime().embed(['a'])", all_kinds(raised("RuntimeError", "")), {}),
    ("embed: tokenizer.json", model_files("Qwen3-Embedding-0.6B", "tokenizer.json"),
     "qel_native.QelRuntime().embed(['a'])", all_kinds(raised("RuntimeError", "")), {}),
]

CASES = [
    pytest.param(place, call, kind, expected, id="%s-%s" % (name, kind), marks=marks.get(kind, ()))
    for name, place, call, table, marks in ENTRIES
    for kind, expected in table.items()
]


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    """A tiny working Qwen3 model and its tokenizer, written by the backend tests' script."""
    out = tmp_path_factory.mktemp("tiny")
    subprocess.run([sys.executable, str(ROOT / "qel-inference" / "tests" / "qwen3_models.py"), str(out), "q8_0"],
                   check=True, timeout=600)
    return out


@pytest.mark.parametrize("place, call, kind, expected", CASES)
def test_an_entry_answers_at_once_and_other_threads_run(tmp_path, tiny, place, call, kind, expected):
    home = tmp_path / "home"
    home.mkdir()
    target = place(home, tiny)
    make(kind, target)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QEL_")}
    # Nothing reaches a real model hub: a download fails at once.
    env.update(HOME=str(home), HF_HOME=str(home / "hf"), HF_ENDPOINT="http://127.0.0.1:9")
    child = CHILD.format(here=HERE, target=str(target), call=call)
    out = subprocess.run([sys.executable, "-c", child], env=env, cwd=str(tmp_path), capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout.splitlines()[-1])
    assert not got.get("hung"), "the call did not answer within 10 s"
    # The answer comes at once (the bound is the one users were promised,
    # far above the microseconds a refusal takes), and the main thread
    # counted all along until it came.
    assert got["seconds"] < 1.0, got
    assert got["counted_until_the_answer"] >= 1
    if expected[0] == "returned":
        assert "raised" not in got, got
        assert got["returned"] == expected[1]
    else:
        assert got.get("raised") == expected[1], got
        assert expected[2].format(t=target) in got["message"], got
