"""Whole-file writes under faults: a writer killed during the first write of a
memory file, a writer in a pid namespace of its own beside a live one, a task
writer killed mid-write, and two processes registering models at once; a path
named as a temporary file is refused."""
import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from qel_native import QelRuntime, ensure_dream_task

from helpers import read_line

MIB = 1 << 20

# Builds a memory of `facts` facts of 1 MiB each, says "ready", and on a line
# of its standard input writes it to `path` ("limit": under a file size limit
# of 1 MiB whose signal kills the process in the middle of the write).
WRITER = textwrap.dedent("""
    import resource, signal, sys
    import qel_native
    path, facts, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rt = qel_native.QelRuntime()
    for i in range(facts):
        rt.add_fact("s%d" % i, chr(97 + i % 26) * (1 << 20), "pattern")
    if mode == "limit":
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
    print("ready", flush=True)
    sys.stdin.readline()
    rt.persist_memory(path)
    print("done", flush=True)
""")


def start_writer(path, facts, mode="plain"):
    proc = subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(facts), mode],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert read_line(proc.stdout, timeout=300).strip() == "ready"
    except BaseException:
        proc.kill()
        proc.wait(timeout=30)
        raise
    return proc


def temporaries(folder):
    return sorted(p.name for p in folder.iterdir() if ".tmp-" in p.name)


def first_temporary_with_content(folder):
    """The temporary file of `folder` that has some content, when there is one."""
    for entry in os.scandir(folder):
        if ".tmp-locked-" in entry.name:
            try:
                if entry.stat().st_size > 0:
                    return entry.name
            except FileNotFoundError:
                pass
    return None


def go(proc):
    proc.stdin.write("go\n")
    proc.stdin.flush()


def catch_mid_write(proc, folder, target):
    """Waits until the writer has a temporary with content and then stops it
    (SIGSTOP): the temporary's name while the writer is still before its
    rename, or None when the writer finished first."""
    while proc.poll() is None:
        name = first_temporary_with_content(folder)
        if name is not None:
            proc.send_signal(signal.SIGSTOP)
            if (folder / name).exists() and not target.exists():
                return name
            proc.send_signal(signal.SIGCONT)
            return None
    return None


@pytest.mark.parametrize("kill", ["SIGXFSZ at 1 MiB", "SIGKILL when its temporary has content"])
def test_a_writer_killed_during_a_first_write_leaves_no_partial_file(tmp_path, kill):
    target = tmp_path / "memory.json"
    for _ in range(20):
        writer = start_writer(target, 24, "limit" if kill.startswith("SIGXFSZ") else "plain")
        go(writer)
        if kill.startswith("SIGXFSZ"):
            assert writer.wait(timeout=300) == -signal.SIGXFSZ
            caught = True
        else:
            caught = catch_mid_write(writer, tmp_path, target) is not None
            writer.kill()
            writer.wait(timeout=300)
        if caught:
            break
        target.unlink()  # the writer finished first: again
    assert caught, "no round caught the writer in the middle of its write"
    assert not target.exists(), "a first write killed before its rename leaves no file"
    assert len(temporaries(tmp_path)) == 1

    # The next write (the first of this process in the folder) removes the
    # killed writer's temporary; what it writes loads.
    rt = QelRuntime()
    rt.add_fact("s", "after", "pattern")
    rt.persist_memory(str(target))
    assert temporaries(tmp_path) == []
    assert QelRuntime().load_memory(str(target)) == 1


def unshare_pid_works():
    if shutil.which("unshare") is None:
        return "no unshare program"
    try:
        r = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True, timeout=60)
    except OSError as e:
        return "unshare cannot run: %s" % e
    if r.returncode != 0:
        return "unshare --pid refused here: %s" % r.stderr.decode(errors="replace").strip()
    return None


def test_a_writer_in_its_own_pid_namespace_leaves_a_live_writers_temporary(tmp_path):
    why = unshare_pid_works()
    if why:
        pytest.skip(why)
    target = tmp_path / "memory.json"
    for _ in range(20):
        writer = start_writer(target, 48)
        go(writer)
        live = catch_mid_write(writer, tmp_path, target)
        if live is not None:
            break
        assert writer.wait(timeout=300) == 0
        target.unlink()
    else:
        pytest.fail("no round caught the writer in the middle of its write")
    try:
        # The same write from a process whose pid namespace shows none of
        # this one's processes, as from another container sharing the folder.
        other = textwrap.dedent("""
            import sys, qel_native
            rt = qel_native.QelRuntime()
            rt.add_fact("other", "namespace", "pattern")
            rt.persist_memory(sys.argv[1])
        """)
        r = subprocess.run(["unshare", "--pid", "--fork", sys.executable, "-c", other, str(target)],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        assert (tmp_path / live).exists(), "the live writer's temporary was removed"
        assert QelRuntime().load_memory(str(target)) == 1
    finally:
        writer.send_signal(signal.SIGCONT)
    out, err = writer.communicate(timeout=300)
    assert writer.returncode == 0, err
    assert out.strip() == "done"
    assert QelRuntime().load_memory(str(target)) == 48, "the resumed writer's file is whole"
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("name", [".notes.tmp-locked-0123456789ab", ".notes.tmp-4242-0123456789ab",
                                  ".notes.tmp-0123456789ab", "3f2a9c1e-7.json.tmp-0123456789ab"])
def test_a_path_named_as_a_temporary_is_refused_and_what_is_there_stays(tmp_path, name):
    """The next write of any process in the folder would remove such a file as a
    killed writer's temporary: persist_memory refuses the name, and a file of that
    name already there is left as it is."""
    rt = QelRuntime()
    rt.add_fact("subject", "body", "pattern")
    path = tmp_path / name
    for existing in (False, True):
        if existing:
            path.write_text("the user's own")
        with pytest.raises(OSError) as refused:
            rt.persist_memory(str(path))
        assert refused.value.errno == errno.EINVAL
        assert refused.value.filename == str(path)
        assert str(refused.value) == ("'%s': the name has the form of this system's temporary files, which a later "
                                      "write in the same folder removes; choose another name" % path)
        assert path.exists() == existing
        if existing:
            assert path.read_text() == "the user's own"
    # A name of that look that no write removes is written.
    rt.persist_memory(str(tmp_path / "notes.tmp-locked-0123456789ab"))
    assert json.loads((tmp_path / "notes.tmp-locked-0123456789ab").read_text())[0]["subject"] == "subject"


def test_a_task_writer_killed_mid_write_leaves_no_task_and_its_temporary_goes(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    script = textwrap.dedent("""
        import resource, signal
        import qel_native
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
        qel_native.ensure_dream_task()
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=300)
    assert r.returncode == -signal.SIGXFSZ
    tasks = tmp_path / ".qel" / "tasks"
    left = sorted(p.name for p in tasks.iterdir() if p.name != ".lock")
    assert len(left) == 1 and ".json.tmp-locked-" in left[0], left
    assert ensure_dream_task() is True
    left = sorted(p.name for p in tasks.iterdir() if p.name != ".lock")
    assert len(left) == 1 and left[0].endswith(".json"), left
    assert json.loads((tasks / left[0]).read_text())["name"] == "qel-dream"
    assert ensure_dream_task() is False


# Registers models in a loop for the given seconds, then prints how many calls
# it made and the errors it met.
REGISTER = textwrap.dedent("""
    import json, sys, time
    import qel_native
    tag, seconds = sys.argv[1], float(sys.argv[2])
    rt = qel_native.QelRuntime()
    print("ready", flush=True)
    sys.stdin.readline()
    calls, errors = 0, []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        # Each model its own name: a name is one model's folder of files.
        schema = {"id": "%s/m%d" % (tag, calls % 5), "name": "%s-m%d" % (tag, calls % 5), "provider": "p",
                  "family": "f", "capabilities": ["generate"], "context_length": 7,
                  "source": {"type": "ollama", "model_tag": "t"}}
        try:
            rt.register_model(json.dumps(schema))
        except Exception as e:
            errors.append(str(e))
        calls += 1
    print(json.dumps({"calls": calls, "errors": errors[:5], "failed": len(errors)}), flush=True)
""")


def test_two_processes_registering_at_once_never_fail(tmp_path, monkeypatch):
    # QEL_REGISTER_SECONDS=60 gives the long run; the suite keeps it short.
    seconds = float(os.environ.get("QEL_REGISTER_SECONDS", "8"))
    monkeypatch.setenv("HOME", str(tmp_path))
    procs = [subprocess.Popen([sys.executable, "-c", REGISTER, tag, str(seconds)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for tag in ("a", "b")]
    try:
        for p in procs:
            assert read_line(p.stdout, timeout=300).strip() == "ready"
        for p in procs:
            go(p)
        results = [json.loads(p.communicate(timeout=seconds + 300)[0]) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=30)
    for r in results:
        assert r["failed"] == 0, r["errors"]
        assert r["calls"] > 0
    ids = sorted(m["id"] for m in json.loads((tmp_path / ".qel" / "models.json").read_text()))
    assert ids == ["a/m%d" % i for i in range(5)] + ["b/m%d" % i for i in range(5)]
