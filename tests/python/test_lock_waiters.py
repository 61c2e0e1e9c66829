"""Writers of the system's files that wait for a lock held by another
process: one stopped (Ctrl-Z) while it waits keeps no other writer from the
lock once it is free, and gets the lock itself when it resumes."""
import fcntl
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from qel_native import QelRuntime

from helpers import read_line

REGISTER = r"""
import sys
from qel_native import QelRuntime
print("ready", flush=True)
sys.stdin.readline()
QelRuntime().register_model(sys.argv[1])
print("done", flush=True)
"""


def schema(id_):
    return json.dumps({
        "id": id_, "name": id_, "provider": "p", "family": "f", "capabilities": ["generate"],
        "context_length": 7, "source": {"type": "ollama", "model_tag": "t"},
    })


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    (tmp_path / ".qel" / "models").mkdir(parents=True)
    return tmp_path


def waits_for_flock(path):
    """Whether some process is blocked asking for the flock of `path`
    (a "->" line of /proc/locks on its inode)."""
    inode = os.stat(path).st_ino
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if len(fields) > 6 and fields[1] == "->" and fields[2] == "FLOCK" and fields[6].endswith(":%d" % inode):
                return True
    return False


def wait_for(cond, limit=60):
    """Polls `cond` until it holds; the limit only ends a hang."""
    deadline = time.monotonic() + limit
    while not cond():
        assert time.monotonic() < deadline, "gave up waiting"
        time.sleep(0.001)


def test_a_stopped_waiter_keeps_no_writer_from_models_json(home):
    lock = home / ".qel" / "models.json.lock"
    held = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    fcntl.flock(held, fcntl.LOCK_EX)
    waiter = subprocess.Popen([sys.executable, "-c", REGISTER, schema("waiter")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert read_line(waiter.stdout).strip() == "ready"
        waiter.stdin.write("\n")
        waiter.stdin.flush()
        wait_for(lambda: waits_for_flock(lock))
        waiter.send_signal(signal.SIGSTOP)
        _, status = os.waitpid(waiter.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status)
        os.close(held)
        # The lock is free: this call waits for nobody (it would fail after
        # its own 10 s wait while the stopped waiter kept it).
        QelRuntime().register_model(schema("other"))
        waiter.send_signal(signal.SIGCONT)
        assert read_line(waiter.stdout).strip() == "done"
        assert waiter.wait(timeout=60) == 0
    finally:
        if waiter.poll() is None:
            waiter.send_signal(signal.SIGCONT)
            waiter.kill()
            waiter.wait(timeout=60)
    models = json.loads((home / ".qel" / "models.json").read_text())
    assert sorted(m["id"] for m in models) == ["other", "waiter"]
