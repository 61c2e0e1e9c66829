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

from helpers import SANITIZE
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


# System call numbers, to tell which call a stalled thread is in.
SYSCALLS = {"x86_64": {"pread64": 17, "pwrite64": 18, "openat": 257, "newfstatat": 262},
            "aarch64": {"pread64": 67, "pwrite64": 68, "openat": 56, "newfstatat": 79}}.get(os.uname().machine)
needs_syscalls = pytest.mark.skipif(SYSCALLS is None, reason="system call numbers unknown on this machine")

# Helpers for the scripts below: whether a thread of process `pid` is stopped
# by the tracer at the entry of system call `nr` (strace holds it there).
STALLED = textwrap.dedent("""
    import os, time
    def stalled_in(pid, nr, tid=None):
        for t in ([tid] if tid else os.listdir(f"/proc/{pid}/task")):
            try:
                with open(f"/proc/{pid}/task/{t}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"/proc/{pid}/task/{t}/syscall") as f:
                    call = f.read().split()[0]
            except (OSError, IndexError):
                continue
            if state == "t" and call == str(nr):
                return True
        return False
    def wait_stalled(pid, nr, tid=None):
        deadline = time.monotonic() + 120  # only catches a hang
        while not stalled_in(pid, nr, tid):
            assert time.monotonic() < deadline, "never stalled"
            time.sleep(0.005)

    # Writes a memory of one fact to `path` on a thread of its own; once the
    # tracer holds that thread in system call `nr`, returns the runtime and the thread.
    def held_write(path, nr, daemon):
        import threading
        import qel_native
        rt = qel_native.QelRuntime()
        rt.add_fact("s", "body", "pattern")
        tid = []
        def write():
            tid.append(threading.get_native_id())
            rt.persist_memory(path)
        writer = threading.Thread(target=write, daemon=daemon)
        writer.start()
        while not tid:
            time.sleep(0.001)
        wait_stalled(os.getpid(), nr, tid[0])
        return rt, writer
""")

# Writes a memory of one fact (subject argv[2], argv[3] repetitions of its
# body) to argv[1]; prints its pid first, then "ok" or the OSError.
WRITER = textwrap.dedent("""
    import os, sys
    import qel_native
    print(os.getpid(), flush=True)
    rt = qel_native.QelRuntime()
    rt.add_fact(sys.argv[2], "body " * int(sys.argv[3]), "pattern")
    try:
        rt.persist_memory(sys.argv[1])
        print("ok")
    except OSError as e:
        print("OSError:", e)
""")


@needs_strace
@needs_syscalls
def test_two_writers_in_place_of_one_file_never_mix(tmp_path):
    """The first writer (through one link) is held by the tracer at its first
    write while the second (through the other link) writes: the second waits
    for the first, whose content it then replaces whole. Without that, the
    first's shorter content would land over the start of the second's."""
    path, other = tmp_path / "m.json", tmp_path / "link.json"
    subprocess.run([sys.executable, "-c", WRITER, str(path), "previous", "10"], check=True, capture_output=True,
                   timeout=300)
    os.link(path, other)
    first = subprocess.Popen([STRACE, "-f", "-o", "/dev/null", "-P", str(path), "-e",
                              "inject=pwrite64:delay_enter=3000000:when=1", sys.executable, "-c", WRITER, str(path),
                              "first", "200"], stdout=subprocess.PIPE, text=True)
    try:
        pid = int(first.stdout.readline())
        exec(STALLED + "wait_stalled(pid, nr)", {"pid": pid, "nr": SYSCALLS["pwrite64"]})
        second = subprocess.run([sys.executable, "-c", WRITER, str(other), "second", "20000"], capture_output=True,
                                text=True, timeout=300)
    finally:
        out, _ = first.communicate(timeout=300)
    assert out.strip() == "ok"
    assert second.stdout.split("\n")[1] == "ok", second.stderr
    assert subjects_in(path) == ["second"], "the second writer's content whole"
    assert path.read_bytes() == other.read_bytes()


# Starts a write of argv[1] on a thread; once the tracer holds that thread in
# system call argv[2], forks: prints how long fork() took, the files of the
# folder argv[3] the child had open, and how long a write of another file then
# took; then ends without waiting for the held write.
FORK_WHILE_STALLED = STALLED + textwrap.dedent("""
    import sys, threading
    import qel_native
    path, nr, folder, elsewhere = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    rt, _ = held_write(path, nr, daemon=True)
    r, w = os.pipe()
    t = time.monotonic()
    child = os.fork()
    if child == 0:
        held = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}").startswith(folder):
                    held.append(os.readlink(f"/proc/self/fd/{fd}"))
            except OSError:
                pass
        os.write(w, repr(held).encode())
        os._exit(0)
    took = time.monotonic() - t
    os.close(w)
    held = os.read(r, 65536).decode()
    os.waitpid(child, 0)
    t = time.monotonic()
    rt.persist_memory(elsewhere)
    print(f"{took:.3f} {held} {time.monotonic() - t:.3f}", flush=True)
    os._exit(0)
""")


@needs_strace
@needs_syscalls
@pytest.mark.parametrize("stall", ["open", "read-back"])
# The module starts its own threads in a forked child again (its log thread).
@pytest.mark.skipif("thread" in SANITIZE, reason="under ThreadSanitizer a child forked from a process with threads "
                    "cannot start threads")
def test_a_fork_during_a_stalled_write_neither_waits_nor_keeps_its_files(tmp_path, stall):
    """A write whose open stalls (a stuck network file system; here the tracer
    holds it for 60 s) keeps neither fork() nor another write waiting; a write
    in place held while it reads back the content it keeps leaves a child
    forked meanwhile none of its descriptors."""
    folder = tmp_path / "f"
    folder.mkdir()
    if stall == "open":
        path = folder / "new.json"
        inject, nr = "openat:delay_enter=60000000", SYSCALLS["openat"]
    else:
        path = folder / "m.json"
        previous_memory(str(path))
        os.link(path, tmp_path / "link.json")
        inject, nr = "pread64:delay_enter=60000000", SYSCALLS["pread64"]
    tracer = subprocess.Popen([STRACE, "-f", "-o", "/dev/null", "-P", str(path), "-e", "inject=" + inject,
                               sys.executable, "-c", FORK_WHILE_STALLED, str(path), str(nr), str(folder) + "/",
                               str(tmp_path / "elsewhere.json")], stdout=subprocess.PIPE, text=True)
    try:
        line = tracer.stdout.readline().strip()
    finally:
        # Ends the tracer (which would hold the stalled call for its whole
        # delay): the writer, let go, ends too.
        tracer.kill()
        tracer.communicate(timeout=300)
    took, rest = line.split(" ", 1)
    held, write_took = rest.rsplit(" ", 1)
    assert float(took) < 30, "fork() waited for the stalled write"
    assert float(write_took) < 30, "another write waited for the stalled one"
    assert held == "[]", "the child keeps the write's descriptors"


# Writes argv[1] in place on a thread, held by the tracer in the stat that
# follows its open; forks meanwhile a child that lives on (until this process
# ends), lets the write finish, then writes the file again: prints "ok" or the
# OSError of that second write.
FORK_AFTER_OPEN = STALLED + textwrap.dedent("""
    import sys, threading
    import qel_native
    path, nr = sys.argv[1], int(sys.argv[2])
    rt, writer = held_write(path, nr, daemon=False)
    r, w = os.pipe()
    if os.fork() == 0:
        os.close(w)
        os.read(r, 1)  # until the parent ends
        os._exit(0)
    writer.join()
    try:
        rt.persist_memory(path)
        print("ok", flush=True)
    except OSError as e:
        print("OSError:", e, flush=True)
    os._exit(0)
""")


@needs_strace
@needs_syscalls
def test_a_child_forked_just_after_a_writes_open_keeps_no_lock(tmp_path):
    """A child forked between a write's open and the registration of its
    descriptor has a copy of it; the write then uses a descriptor of its own,
    so the lock it takes for its write in place is not kept by the child, and
    the next write of the file does not wait for the child."""
    path = tmp_path / "m.json"
    previous_memory(str(path))
    os.link(path, tmp_path / "link.json")
    out = subprocess.run([STRACE, "-f", "-o", "/dev/null", "-P", str(path), "-e",
                          "inject=newfstatat:delay_enter=2000000:when=2", sys.executable, "-c", FORK_AFTER_OPEN,
                          str(path), str(SYSCALLS["newfstatat"])], capture_output=True, text=True, timeout=300)
    assert out.stdout.strip() == "ok", out.stdout + out.stderr[-2000:]


def test_a_write_in_place_that_waited_in_vain_for_the_lock_names_the_file_and_the_system_error(tmp_path):
    """Another process holds the lock of a file written in place for the whole
    10 s a write waits: the TimeoutError's text keeps its start and names the
    file and the system's error."""
    path = tmp_path / "memory.json"
    rt = QelRuntime()
    rt.add_fact("s", "f", "pattern")
    rt.persist_memory(str(path))
    os.link(path, tmp_path / "second link")  # written in place from now on
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import fcntl, sys
        f = open(sys.argv[1], "r+")
        fcntl.lockf(f, fcntl.LOCK_EX)
        print("held", flush=True)
        sys.stdin.read()
    """), str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(TimeoutError) as caught:
            rt.persist_memory(str(path))
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    e = caught.value
    assert (e.errno, e.filename) == (110, str(path))
    assert str(e) == ("another writer held the lock for the whole 10000 ms this call waited; try again "
                      "('%s': %s (os error 110))" % (path, os.strerror(110)))
    rt.persist_memory(str(path))  # the lock let go: written
