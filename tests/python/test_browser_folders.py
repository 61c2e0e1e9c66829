"""Where the browser writes, against real Chromium: everything in one private
folder whatever HOME, the XDG folders and TMPDIR are, nothing left after the
end (crash handlers included), and the folders of a Python killed outright
removed by the next launch. Each case runs Pythons of their own with a fresh
HOME, TMPDIR and XDG folders; every process they start carries a mark in its
environment, by which the test finds the browser's processes."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid

import pytest

import browser_site
from browser_site import site  # noqa: F401 (the fixture)
from helpers import SANITIZE, read_line

MARK = "QEL_TEST_BROWSER_RUN"

# What every child Python starts with: helpers that find its browser's
# processes (by the mark) and private folders (by their --user-data-dir).
PRELUDE = textwrap.dedent("""
    import json, os, sys, signal, time
    import qel_native
    MARK = os.environ["QEL_TEST_BROWSER_RUN"]

    def marked():
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                env = open("/proc/%s/environ" % pid, "rb").read().split(b"\\0")
                stat = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
                cmd = open("/proc/%s/cmdline" % pid, "rb").read().decode(errors="replace").split("\\0")
            except (OSError, IndexError):
                continue
            if ("QEL_TEST_BROWSER_RUN=" + MARK).encode() in env and stat[0] != "Z":
                out.append({"pid": int(pid), "group": int(stat[2]), "cmd": cmd})
        return out

    def folders():
        return sorted({os.path.dirname(c.split("=", 1)[1]) for p in marked() for c in p["cmd"]
                       if c.startswith("--user-data-dir=")})

    def run(rt, *ops):
        return json.loads(rt.browser_run(json.dumps({"operations": list(ops)})))["steps"]

    def say(**what):
        print(json.dumps(what), flush=True)

    def files_under(*roots):
        return sorted(os.path.join(d, f) for r in roots for d, subs, fs in os.walk(r) for f in fs + subs)

    def until(check, what, seconds=60):
        # A guard against hanging, not a measure.
        for _ in range(int(seconds * 50)):
            if check():
                return
            time.sleep(0.02)
        raise AssertionError("not within %d s: %s" % (seconds, what))
""")


def marked_processes(mark):
    """Live processes whose environment carries the mark."""
    needle = ("%s=%s" % (MARK, mark)).encode()  # the children add their own number
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
        except (OSError, IndexError):
            continue
        if any(e.startswith(needle) for e in env) and state != "Z":
            out.append((int(pid), comm))
    return out


def start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[19]


def pid_namespace():
    return os.readlink("/proc/self/ns/pid")


class Fresh:
    """A fresh HOME, TMPDIR and XDG folders under one short folder in /tmp, and
    the environment of a child Python that uses them."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="qbf", dir="/tmp")
        self.mark = uuid.uuid4().hex
        self.children = 0
        self.home = os.path.join(self.base, "home")
        self.tmp = os.path.join(self.base, "tmp")
        self.xdg = {name: os.path.join(self.base, "xdg-" + name.lower()) for name in
                    ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR")}
        for d in [self.home, self.tmp, *self.xdg.values()]:
            os.mkdir(d, 0o700)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.tmp, **self.xdg)
        self.env[MARK] = self.mark

    def user_folders(self):
        return [self.home, self.tmp, *self.xdg.values()]

    def leftovers(self):
        """What is in the user's folders, and which marked processes live."""
        files = sorted(os.path.join(d, f) for r in self.user_folders() for d, subs, fs in os.walk(r) for f in fs + subs)
        return files, marked_processes(self.mark)

    def python(self, code, *args, env=None, **kw):
        """A child Python; its mark (the run's, with a number of its own)
        tells its browser's processes from those of the other children."""
        self.children += 1
        env = dict(env or self.env)
        env[MARK] = "%s-%d" % (self.mark, self.children)
        return subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code), *args], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)

    def finish(self, child, timeout=120):
        out, err = child.communicate(timeout=timeout)
        assert child.returncode == 0, err[-3000:]
        return [json.loads(line) for line in out.splitlines() if line.startswith("{")]

    def cleanup(self):
        for pid, _ in marked_processes(self.mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def fresh():
    f = Fresh()
    try:
        yield f
    finally:
        f.cleanup()


def assert_nothing_left(fresh, folders):
    files, processes = fresh.leftovers()
    assert files == [], files
    assert processes == [], processes
    assert [f for f in folders if os.path.lexists(f)] == []


# ------------------------------------------- nothing outside the private folder

WRITES_INSIDE = """
    site = sys.argv[1]
    user = [os.environ[k] for k in ("HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                    "XDG_STATE_HOME", "XDG_RUNTIME_DIR")]
    rt = qel_native.QelRuntime()
    assert [s["status"] for s in run(rt, {"op": "navigate", "url": site + "/login"}, {"op": "observe"})] == ["ok"] * 2
    (first,) = folders()
    leader = min(p["pid"] for p in marked() if p["group"] == p["pid"])
    # A renderer crash: Chromium's crash handler writes its minidump (which
    # holds the page's address) into its database, inside the private folder.
    run(rt, {"op": "navigate", "url": "chrome://crash"})
    until(lambda: any(f.endswith(".dmp") for f in files_under(first)), "a minidump in the private folder")
    say(first=first, outside_group=sorted({p["cmd"][0] for p in marked() if p["group"] != leader}),
        in_user_folders=[f for f in files_under(*user) if f != first and not f.startswith(first + "/")])
    # The browser killed outright: the next run starts a new one, and the old
    # one's processes (crash handlers too) and folder go.
    os.kill(leader, signal.SIGKILL)
    run(rt, {"op": "observe"})
    assert [s["status"] for s in run(rt, {"op": "navigate", "url": site + "/login"})] == ["ok"]
    (second,) = folders()
    until(lambda: not os.path.lexists(first) and not [p for p in marked() if first in "".join(p["cmd"])],
          "the killed browser's folder and processes gone")
    # The runtime object dropped: its browser ends, handlers included.
    rt.browser_close()
    del rt
    until(lambda: not marked() and not os.path.lexists(second), "the dropped browser ended and its folder gone")
    say(second=second, in_user_folders=files_under(*user))
"""


def test_the_browser_writes_only_in_its_private_folder_and_nothing_outlives_it(fresh, site):
    child = fresh.python(WRITES_INSIDE, site.origin, env=dict(fresh.env, QEL_BROWSER_ALLOW_SCHEMES="chrome"))
    during, after = fresh.finish(child)
    # Chromium's crash handlers (outside the browser's process group) run
    # with the browser's HOME: nothing lands in the user's folders.
    assert set(during["outside_group"]) <= {"/usr/lib/chromium/chrome_crashpad_handler"}, during
    assert during["in_user_folders"] == [] and after["in_user_folders"] == []
    assert os.path.dirname(during["first"]) == fresh.tmp
    assert_nothing_left(fresh, [during["first"], after["second"]])


# ------------------------------------------------ only the browser's own ends

class Bystanders:
    """Processes of this user that name a private folder without being its
    browser's: a `tail -f` of a file in it, Pythons that name it in their
    arguments (one in its own process group, one under /backup), and a copy of
    the shell under the crash handler's name whose database is elsewhere. Also
    one process that is what ending a browser looks for: the crash handler's
    executable with its database in the folder (a handler that outlived its
    browser). None carries the run's mark."""

    def __init__(self, fresh, folder):
        self.handler_exe = os.path.join(fresh.base, "bin", "chrome_crashpad_handler")
        if not os.path.exists(self.handler_exe):
            os.makedirs(os.path.dirname(self.handler_exe), exist_ok=True)
            shutil.copy("/bin/sh", self.handler_exe)
        env = {k: v for k, v in os.environ.items() if k != MARK}
        wait = "import sys; sys.stdin.read()"
        start = lambda argv, **kw: subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                                    stderr=subprocess.DEVNULL, env=env, **kw)
        self.bystanders = [
            start(["tail", "-f", os.path.join(folder, "owner")]),
            start([sys.executable, "-c", wait, "see %s/ for details" % folder], start_new_session=True),
            start([sys.executable, "-c", wait, "--user-data-dir=%s/profile" % folder], start_new_session=True),
            start([sys.executable, "-c", wait, "/backup%s/" % folder]),
            start([self.handler_exe, "-c", "read x", "h", "--database=/backup%s/db" % folder]),
            start(["/bin/sh", "-c", "read x", "h", "--database=%s/home/db" % folder]),
        ]
        self.handler = start([self.handler_exe, "-c", "read x", "h", "--database=%s/home/.config/db" % folder])
        self.all = self.bystanders + [self.handler]
        # Popen may return while the kernel still sets up the new program,
        # before its command line and executable are its own: wait until each
        # shows its own.
        for p in self.all:
            until_own_command_line(p)

    def ended(self):
        return [(p.args, p.returncode) for p in self.bystanders if p.poll() is not None]

    def end(self):
        for p in self.all:
            if p.poll() is None:
                p.kill()
            p.communicate()


def until_own_command_line(process, seconds=60):
    want = ("\0".join(process.args) + "\0").encode()
    for _ in range(seconds * 100):  # a guard against hanging, not a measure
        try:
            with open("/proc/%d/cmdline" % process.pid, "rb") as f:
                if f.read() == want:
                    return
        except OSError:
            pass
        time.sleep(0.01)
    raise AssertionError("%r did not start" % (process.args,))


CLOSE_ON_CUE = """
    rt = qel_native.QelRuntime()
    assert [s["status"] for s in run(rt, {"op": "navigate", "url": sys.argv[1] + "/login"})] == ["ok"]
    (folder,) = folders()
    say(folder=folder)
    sys.stdin.readline()
    rt.browser_close()
    say(left=os.path.lexists(folder), browser=[p["cmd"][0] for p in marked()])
"""


def test_browser_close_ends_only_the_browsers_own_processes(fresh, site):
    child = fresh.python(CLOSE_ON_CUE, site.origin, stdin=subprocess.PIPE)
    bystanders = None
    try:
        folder = json.loads(read_line(child.stdout))["folder"]
        bystanders = Bystanders(fresh, folder)
        child.stdin.write("close\n")
        child.stdin.flush()
        (report,) = fresh.finish(child)
        assert report == {"left": False, "browser": []}, report
        # What merely names the folder lives on; the handler does not.
        assert bystanders.ended() == []
        assert bystanders.handler.wait(timeout=60) == -signal.SIGKILL
    finally:
        child.kill()
        child.communicate()
        if bystanders:
            bystanders.end()
    assert_nothing_left(fresh, [folder])


# ----------------------------------------------- folders of a killed Python

LEAVE = """
    rt = qel_native.QelRuntime()
    assert [s["status"] for s in run(rt, {"op": "navigate", "url": sys.argv[1] + "/login"})] == ["ok"]
    say(folders=folders())
    if sys.argv[2] == "sigkill":
        os.kill(os.getpid(), signal.SIGKILL)
    os._exit(0)
"""

# Holds a browser until told to browse again (a line on stdin).
HOLD = """
    rt = qel_native.QelRuntime()
    assert [s["status"] for s in run(rt, {"op": "navigate", "url": sys.argv[1] + "/login"})] == ["ok"]
    say(folders=folders())
    sys.stdin.readline()
    steps = run(rt, {"op": "navigate", "url": sys.argv[1] + "/login"}, {"op": "observe"})
    say(statuses=[s["status"] for s in steps], folders=folders())
    rt.browser_close()
"""

BROWSE = """
    rt = qel_native.QelRuntime()
    assert [s["status"] for s in run(rt, {"op": "navigate", "url": sys.argv[1] + "/login"})] == ["ok"]
    say(folders=folders())
"""


def owner_line(pid, start, ns):
    return "%d %s %s\n" % (pid, start, ns)


def decoys(fresh):
    """Folders beside the real ones: (path, whether the next launch removes it).
    Only private folders of this user, by their exact name pattern, whose owner
    line names an ended process of this pid namespace are removed."""
    gone = subprocess.Popen(["sleep", "60"])
    dead = (gone.pid, start_time(gone.pid))
    gone.kill()
    gone.wait()
    me = os.getpid()
    ns = pid_namespace()
    cases = [
        ("qel-chromium-Dead01", owner_line(*dead, ns), True),
        # The test's own pid with another start time: a reused pid.
        ("qel-chromium-Reuse1", owner_line(me, int(start_time(me)) + 1, ns), True),
        ("qel-chromium-Alive1", owner_line(me, start_time(me), ns), False),
        ("qel-chromium-OtherN", owner_line(*dead, "pid:[1]"), False),
        ("qel-chromium-NoOwnr", None, False),
        ("qel-chromium-Garbl1", "not an owner line\n", False),
        # Owner lines this system never writes: a pid out of the range of
        # pid_t (4294967297 would wrap to pid 1, 2147483648 to a negative
        # one), a sign, a leading zero, other separators.
        ("qel-chromium-Wrap01", owner_line(4294967297, dead[1], ns), False),
        ("qel-chromium-Neg001", owner_line(2147483648, dead[1], ns), False),
        ("qel-chromium-Plus01", "+" + owner_line(*dead, ns), False),
        ("qel-chromium-Zero01", "0" + owner_line(*dead, ns), False),
        ("qel-chromium-Tab001", "%d\t%s\t%s\n" % (dead[0], dead[1], ns), False),
        ("qel-chromium-Nl0001", "%d\n%s\n%s\n" % (dead[0], dead[1], ns), False),
        ("qel-chromium-Space1", "%d  %s %s\n" % (dead[0], dead[1], ns), False),
        ("qel-chromium-Trail1", owner_line(*dead, ns).rstrip("\n"), False),
        ("qel-chromium-Huge01", owner_line(*dead, ns) + " " * (1 << 20), False),
        ("qel-chromium-Dead0", owner_line(*dead, ns), False),
        ("qel-chromium-Dead012", owner_line(*dead, ns), False),
        ("qel-chromium-Dead.1", owner_line(*dead, ns), False),
        ("other-prefix-Dead01", owner_line(*dead, ns), False),
    ]
    out = []
    for name, owner, removed in cases:
        path = os.path.join(fresh.tmp, name)
        os.mkdir(path, 0o700)
        with open(os.path.join(path, "keep"), "w") as f:
            f.write("x")
        if owner is not None:
            with open(os.path.join(path, "owner"), "w") as f:
                f.write(owner)
        out.append((path, removed))
    # An owner that is no regular file: a named pipe (whose open would wait
    # for a writer for ever), and a link to a dead owner's line.
    fifo = os.path.join(fresh.tmp, "qel-chromium-Fifo01")
    os.mkdir(fifo, 0o700)
    os.mkfifo(os.path.join(fifo, "owner"))
    out.append((fifo, False))
    linked_line = os.path.join(fresh.base, "owner-line")
    with open(linked_line, "w") as f:
        f.write(owner_line(*dead, ns))
    linked = os.path.join(fresh.tmp, "qel-chromium-LnkOwn")
    os.mkdir(linked, 0o700)
    os.symlink(linked_line, os.path.join(linked, "owner"))
    out.append((linked, False))
    # A link with the right name to a folder of a dead owner: neither is touched.
    target = os.path.join(fresh.base, "linked")
    os.mkdir(target)
    with open(os.path.join(target, "owner"), "w") as f:
        f.write(owner_line(*dead, ns))
    os.symlink(target, os.path.join(fresh.tmp, "qel-chromium-Link01"))
    out.append((os.path.join(target, "owner"), False))
    out.append((os.path.join(fresh.tmp, "qel-chromium-Link01"), False))
    if os.geteuid() == 0:
        # Another user's folder, however stale, is not ours to remove.
        path = os.path.join(fresh.tmp, "qel-chromium-Other1")
        os.mkdir(path, 0o700)
        with open(os.path.join(path, "owner"), "w") as f:
            f.write(owner_line(*dead, ns))
        os.chown(path, 65534, 65534)
        out.append((path, False))
    return out


@pytest.mark.parametrize("how", ["sigkill", "os_exit"])
def test_the_next_launch_removes_the_folders_of_a_python_that_ended_without_its_exit_hook(fresh, site, how):
    child = fresh.python(LEAVE, site.origin, how)
    out, err = child.communicate(timeout=120)
    assert child.returncode == (-signal.SIGKILL if how == "sigkill" else 0), err[-3000:]
    (left,) = json.loads(out.splitlines()[-1])["folders"]
    # No exit hook ran: the folder (profile, Chromium's temporary files) stays.
    assert os.path.isdir(os.path.join(left, "profile"))
    # Processes naming the folder, one of them a crash handler of it: the
    # sweep of the next launch ends the handler only.
    bystanders = Bystanders(fresh, left)
    holder = fresh.python(HOLD, site.origin, stdin=subprocess.PIPE)
    try:
        (held,) = json.loads(read_line(holder.stdout))["folders"]
        assert not os.path.lexists(left)
        assert bystanders.ended() == []
        assert bystanders.handler.wait(timeout=60) == -signal.SIGKILL
        planted = decoys(fresh)
        (report,) = fresh.finish(fresh.python(BROWSE, site.origin))
        (third,) = report["folders"]
        assert [(p, os.path.lexists(p)) for p, removed in planted] == [(p, not removed) for p, removed in planted]
        # A live Python's folder is untouched, and its browser browses on.
        assert os.path.isdir(os.path.join(held, "profile"))
        holder.stdin.write("again\n")
        holder.stdin.flush()
        (again,) = fresh.finish(holder)
        assert again == {"statuses": ["ok", "ok"], "folders": [held]}
    finally:
        holder.kill()
        holder.communicate()
        bystanders.end()
    for path, removed in planted:
        if os.path.islink(path) or not os.path.isdir(path):
            continue
        shutil.rmtree(path)
    os.unlink(os.path.join(fresh.tmp, "qel-chromium-Link01"))
    assert_nothing_left(fresh, [left, held, third])


# ----------------------------------------------------------- a long TMPDIR

SOCKETS = """
    rt = qel_native.QelRuntime()
    steps = run(rt, {"op": "navigate", "url": sys.argv[1] + "/login"}, {"op": "observe"})
    (folder,) = folders()
    sockets = [p for p in files_under(folder) if os.path.basename(p) == "SingletonSocket"]
    say(statuses=[s["status"] for s in steps], folder=folder, sockets=sockets)
"""


@pytest.mark.parametrize("length", [39, 120, 1000])
def test_a_long_tmpdir_still_starts_the_browser(fresh, site, length):
    # TMPDIR of exactly `length` bytes, made of nested folders.
    long_tmp = fresh.tmp
    while len(long_tmp) < length:
        long_tmp = os.path.join(long_tmp, "d" * min(200, max(1, length - len(long_tmp) - 1)))
        os.mkdir(long_tmp)
    assert len(long_tmp) == length
    (report,) = fresh.finish(fresh.python(SOCKETS, site.origin, env=dict(fresh.env, TMPDIR=long_tmp)))
    assert report["statuses"] == ["ok", "ok"], report
    # The private folder went where its socket fits a socket address: /tmp.
    assert os.path.dirname(report["folder"]) == "/tmp"
    assert report["sockets"] and all(len(s) <= 107 for s in report["sockets"]), report
    assert os.listdir(long_tmp) == []
    shutil.rmtree(os.path.join(fresh.tmp, os.listdir(fresh.tmp)[0]))
    assert_nothing_left(fresh, [report["folder"]])


# ------------------------------------------------------- a forked child

FORKED = """
    site = sys.argv[1]
    rt = qel_native.QelRuntime()
    assert [s["status"] for s in run(rt, {"op": "navigate", "url": site + "/login"})] == ["ok"]
    (mine,) = folders()
    pid = os.fork()
    if pid == 0:
        # The child's own browser, and an ordinary exit (exit hooks run).
        child_rt = qel_native.QelRuntime()
        ok = [s["status"] for s in run(child_rt, {"op": "navigate", "url": site + "/login"})] == ["ok"]
        sys.exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    steps = run(rt, {"op": "navigate", "url": site + "/login"}, {"op": "observe"})
    say(child_status=status, statuses=[s["status"] for s in steps], folders=folders(), mine=mine)
"""


@pytest.mark.skipif("thread" in SANITIZE, reason="under ThreadSanitizer a child forked from a process with "
                    "threads cannot start threads")
def test_a_forked_child_that_exits_leaves_its_parents_browser_alone(fresh, site):
    (report,) = fresh.finish(fresh.python(FORKED, site.origin))
    # The child's exit ended its own browser only: the parent's browses on.
    assert report["child_status"] == 0, report
    assert report["statuses"] == ["ok", "ok"], report
    assert report["folders"] == [report["mine"]], report
    assert_nothing_left(fresh, [report["mine"]])
