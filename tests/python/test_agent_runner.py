"""The registered agent function."""
import gc
import subprocess
import sys
import weakref

import pytest

import qel_native


def test_replacing_the_registered_function_releases_the_old_one():
    def f(spec, task):
        return "{}"

    def g(spec, task):
        return "{}"

    qel_native.register_agent_runner(f)
    ref = weakref.ref(f)
    del f
    gc.collect()
    assert ref() is not None, "the module keeps the registered function"
    qel_native.register_agent_runner(g)
    gc.collect()
    assert ref() is None


def test_none_is_stored_like_any_object():
    assert qel_native.register_agent_runner(None) is None


def test_register_returns_none_and_takes_a_keyword():
    assert qel_native.register_agent_runner(agent_fn=len) is None


def test_register_keeps_reference_counts_flat():
    import sys
    fn = lambda spec, task: "{}"  # noqa: E731
    before = sys.getrefcount(fn)
    for _ in range(10_000):
        qel_native.register_agent_runner(fn)
    assert sys.getrefcount(fn) == before + 1  # the one the module holds
    qel_native.register_agent_runner(None)
    assert sys.getrefcount(fn) == before


# The registered function is the module's to free at exit, as the objects its
# calls let go of are: its __del__ runs and a file it keeps is flushed. One
# that an exit handler registered before the import (which runs after the
# module's own) registers is freed too, as the interpreter clears the
# modules (open is gone by then: __del__ writes through os). Such a handler
# may still run a task, its agent called on a pool thread as any other, even
# when no pool thread called Python before (its run is the program's first).
FREED_AT_EXIT = """
import atexit, json, os, sys
path, deleted, shape = sys.argv[1:]

def final_run():  # runs after the module's own exit handlers
    import qel_native
    task = qel_native.create_task("final", "do it", "interval", "1h")
    print(json.loads(qel_native.run_task(task))["status"])

def register_late():
    import qel_native
    qel_native.register_agent_runner(Agent())

if shape == "registered by an exit handler registered before the import":
    atexit.register(register_late)

import qel_native

if shape.endswith("run by an exit handler"):
    atexit.register(final_run)  # before the first call registers the module's own

class Agent:
    def __init__(self):
        self.file = open(path, "w")  # buffered: written out only as it is closed
        self.file.write("written by the agent\\n")

    def __call__(self, spec, task):
        return json.dumps(dict(name="a", answer="ok", turns=1, tool_calls=0, duration_ms=1.0, error=None))

    def __del__(self):
        fd = os.open(deleted, os.O_WRONLY | os.O_CREAT)
        os.write(fd, b"deleted")
        os.close(fd)

if not shape.startswith("registered by"):
    qel_native.register_agent_runner(Agent())
if shape not in ("registered only", "registered by an exit handler registered before the import",
                 "the first run by an exit handler"):
    task = qel_native.create_task("t", "do it", "interval", "1h")
    assert json.loads(qel_native.run_task(task))["status"] == "completed", "the run failed"
if shape == "sys.exit after a run":
    sys.exit(3)
"""


@pytest.mark.parametrize("shape", ["registered only", "after a run", "sys.exit after a run",
                                   "run by an exit handler", "the first run by an exit handler",
                                   "registered by an exit handler registered before the import"])
def test_the_registered_function_is_freed_at_exit(tmp_path, shape):
    path, deleted = tmp_path / "agent.txt", tmp_path / "deleted.txt"
    out = subprocess.run([sys.executable, "-c", FREED_AT_EXIT, str(path), str(deleted), shape],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == (3 if shape.startswith("sys.exit") else 0), out.stderr
    assert path.read_text() == "written by the agent\n"
    assert deleted.read_text() == "deleted"
    if shape.endswith("run by an exit handler"):
        assert out.stdout == "completed\n", out.stderr
