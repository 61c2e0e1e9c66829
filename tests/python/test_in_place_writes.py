"""Memory files and models.json written in place (a file with a second hard link,
the writer's own file in a folder it cannot write, another user's 0666 file in a
sticky folder): a write that fails keeps the previous file, one asked to be
durable is flushed to disk, and a writer killed before its first byte changes
nothing. The faults come from strace's injection, limited to the written file
(-P). Also: names up to the file system's 255 bytes."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

from qel_native import QelRuntime

NOBODY = 65534
STRACE = shutil.which("strace")


def strace_works():
    if STRACE is None:
        return False
    try:
        return subprocess.run([STRACE, "-f", "-o", "/dev/null", "true"], timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


needs_strace = pytest.mark.skipif(not strace_works(), reason="strace is missing or may not trace here")
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="acts as another user, which needs root")

# Writes a memory of one fact to argv[1], as the user argv[2] (0: as it is),
# and prints "ok" or the OSError.
PERSIST = textwrap.dedent("""
    import os, sys
    import qel_native
    path, uid = sys.argv[1], int(sys.argv[2])
    rt = qel_native.QelRuntime()
    rt.add_fact("new subject", "the new body " * 2000, "pattern")
    if uid:
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    try:
        rt.persist_memory(path)
        print("ok")
    except OSError as e:
        print("OSError:", e)
""")

# The faults: each is strace's -e inject=... on the written file's system calls.
FAULTS = {
    # The first write of the new content fails, after the file was prepared.
    "first-write-fails": ("write,pwrite64,pwritev,pwritev2,writev:error=ENOSPC:when=1",
                          "OSError: No space left on device (os error 28)"),
    # No space for the new content at all.
    "no-space": ("fallocate:error=ENOSPC", "OSError: No space left on device (os error 28)"),
    # The flush of a durable write fails.
    "flush-fails": ("fsync,fdatasync:error=EIO", "OSError: Input/output error (os error 5)"),
    # The writer is killed as it begins to write.
    "killed-at-first-write": ("write,pwrite64,pwritev,pwritev2,writev:signal=SIGKILL:when=1", ""),
}


def under_strace(path, inject, argv, env=None):
    return subprocess.run([STRACE, "-f", "-o", "/dev/null", "-P", str(path), "-e", "inject=" + inject,
                           sys.executable, "-c"] + argv, capture_output=True, text=True, timeout=300, env=env)


@pytest.fixture
def open_dir():
    # A folder the unprivileged child can reach (pytest's own is root's 0700).
    d = tempfile.mkdtemp(prefix="qel-inplace-")
    os.chmod(d, 0o777)
    yield d
    for root, dirs, _ in os.walk(d):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o777)
    shutil.rmtree(d)


def previous_memory(path):
    rt = QelRuntime()
    rt.add_fact("previous subject", "the previous body", "pattern")
    rt.persist_memory(path)
    with open(path, "rb") as f:
        return f.read()


def subjects_in(path):
    with open(path, "rb") as f:
        return sorted(r["subject"] for r in json.loads(f.read()))


def loads(path):
    """Whether load_memory takes the file, and how many records it read."""
    return QelRuntime().load_memory(path)


# How the file comes to be written in place: (writer uid, setup of the folder
# and file; returns the other paths that must keep the content).
def linked(folder, path):
    other = os.path.join(os.path.dirname(folder), "other-link.json")
    os.link(path, other)
    return 0, [other]


def own_file_in_read_only_folder(folder, path):
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, 0o644)
    os.chmod(folder, 0o555)
    return NOBODY, []


def others_file_in_sticky_folder(folder, path):
    os.chmod(path, 0o666)
    os.chmod(folder, 0o1777)
    return NOBODY, []


KINDS = {"second-hard-link": linked, "read-only-folder": own_file_in_read_only_folder,
         "sticky-folder": others_file_in_sticky_folder}


@needs_strace
@needs_root
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fault", FAULTS)
def test_a_failed_or_killed_write_in_place_keeps_the_previous_file(open_dir, kind, fault):
    folder = os.path.join(open_dir, "f")
    os.mkdir(folder)
    path = os.path.join(folder, "m.json")
    before = previous_memory(path)
    records = loads(path)
    uid, others = KINDS[kind](folder, path)
    st = os.stat(path)
    inject, expected = FAULTS[fault]

    out = under_strace(path, inject, [PERSIST, path, str(uid)])
    assert out.stdout.strip() == expected, out.stderr
    for p in [path] + others:
        with open(p, "rb") as f:
            assert f.read() == before, p
    assert loads(path) == records
    assert subjects_in(path) == ["previous subject"]
    after = os.stat(path)
    assert (after.st_ino, after.st_uid, stat.S_IMODE(after.st_mode)) == (st.st_ino, st.st_uid,
                                                                           stat.S_IMODE(st.st_mode))
    assert sorted(os.listdir(folder)) == ["m.json"], "no temporary is left"


@needs_strace
@needs_root
@pytest.mark.parametrize("kind", KINDS)
def test_a_write_in_place_is_written_whole_when_nothing_fails(open_dir, kind):
    folder = os.path.join(open_dir, "f")
    os.mkdir(folder)
    path = os.path.join(folder, "m.json")
    previous_memory(path)
    with open(path, "ab") as f:
        f.write(b" " * 100000)  # longer than the new content: the file is cut to it
    uid, others = KINDS[kind](folder, path)
    ino = os.stat(path).st_ino
    out = subprocess.run([sys.executable, "-c", PERSIST, path, str(uid)], capture_output=True, text=True,
                         timeout=300)
    assert out.stdout.strip() == "ok", out.stderr
    assert os.stat(path).st_ino == ino, "written in place"
    with open(path, "rb") as f:
        content = f.read()
    assert json.loads(content)[0]["subject"] == "new subject"
    for p in others:
        with open(p, "rb") as f:
            assert f.read() == content


REGISTER = textwrap.dedent("""
    import json, sys
    import qel_native
    schema = {"id": sys.argv[1], "name": "m-" + sys.argv[1], "provider": "p", "family": "f",
              "capabilities": ["generate"], "context_length": 7, "source": {"type": "ollama", "model_tag": "t"}}
    try:
        qel_native.QelRuntime().register_model(json.dumps(schema))
        print("ok")
    except Exception as e:
        print(type(e).__name__, e)
""")


@needs_strace
def test_register_model_flushes_a_linked_models_json(tmp_path):
    """models.json with a second hard link is written in place; the registration
    asks for a durable write, so a failed flush fails it and keeps the list."""
    env = dict(os.environ, HOME=str(tmp_path), HF_HOME=str(tmp_path / "hf"))
    env.pop("QEL_BENCHMARK_PRIORS_PATH", None)
    first = subprocess.run([sys.executable, "-c", REGISTER, "first"], capture_output=True, text=True,
                           timeout=300, env=env)
    assert first.stdout.strip() == "ok", first.stderr
    path = tmp_path / ".qel" / "models.json"
    os.link(path, tmp_path / "models-backup.json")
    before = path.read_bytes()

    out = under_strace(path, "fsync,fdatasync:error=EIO", [REGISTER, "second"], env=env)
    assert out.stdout.startswith("RuntimeError "), out.stdout + out.stderr
    assert "Input/output error (os error 5)" in out.stdout
    assert path.read_bytes() == before
    assert (tmp_path / "models-backup.json").read_bytes() == before

    again = subprocess.run([sys.executable, "-c", REGISTER, "second"], capture_output=True, text=True,
                           timeout=300, env=env)
    assert again.stdout.strip() == "ok", again.stderr
    ids = [m["id"] for m in json.loads((tmp_path / "models-backup.json").read_text())]
    assert ids == ["first", "second"]


@pytest.mark.parametrize("length", [230, 231, 254, 255])
def test_names_up_to_255_bytes_are_written(tmp_path, rt, length):
    path = tmp_path / ("m" * (length - 5) + ".json")
    rt.add_fact("s", "first", "pattern")
    rt.persist_memory(str(path))
    rt.add_fact("t", "second", "pattern")
    rt.persist_memory(str(path))  # over the file now there
    assert sorted(r["subject"] for r in json.loads(path.read_text())) == ["s", "t"]
    assert os.listdir(tmp_path) == [path.name], "no temporary is left"
