"""Proposal builders and child-process readers shared by the tests."""
import json
import os
import re
import select
import time

import pytest


# The sanitizers of the module under test (set by the sanitizer build's Python,
# scripts/sanitizer-python.sh); empty for pip's build.
SANITIZE = os.environ.get("QEL_TEST_SANITIZE", "")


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


def read_line(stream, timeout=60):
    """The next line a child writes to `stream` (a pipe), as text. A child that writes
    nothing within `timeout` seconds fails the test instead of hanging it. Reads byte by
    byte below the file object's buffer, so a later communicate() sees the rest."""
    fd = stream.fileno()
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            pytest.fail("no line from the child within %g s (so far: %r)" % (timeout, line))
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line.decode()


def read_to_end(fd, timeout=120):
    """Everything written to the pipe `fd` until its writers close it, as bytes; a
    test failure when that takes more than `timeout` seconds."""
    deadline = time.monotonic() + timeout
    chunks = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            pytest.fail("the child did not finish its output within %g s" % timeout)
        chunk = os.read(fd, 65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def join(*threads, timeout=120):
    """Waits for the test's own threads to end; one still running after `timeout`
    seconds (a call that hangs) fails the test instead of hanging it."""
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
        if t.is_alive():
            pytest.fail("a thread of the test (%s) did not end within %g s" % (t.name, timeout))
