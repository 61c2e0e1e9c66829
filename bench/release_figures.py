"""Figures of the release of objects the module lets go of: how a program's last
call leaves its objects, how a service with one long call frees its results
when the release thread was lost or could not start, and how much memory a
slow __del__ costs. Each scenario runs in a child process of its own.

    .venv/bin/python bench/release_figures.py [--quick]
"""
import json
import subprocess
import sys
import tempfile
import textwrap
import os

QUICK = "--quick" in sys.argv

PRELUDE = textwrap.dedent("""
    import json, logging, os, sys, threading, time
    import qel_native
    logging.getLogger("qel").addHandler(logging.NullHandler())
    logging.getLogger("qel").propagate = False

    def rss_mb():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    def loop_in_thread(agent, interval="0.05s"):
        task = qel_native.create_task("loop", "tick", "interval", interval)
        threading.Thread(target=qel_native.run_task_loop, args=(task, agent), daemon=True).start()
""")

# A program whose last call, on the main thread, lets go of an open file with
# buffered text.
LAST_CALL = PRELUDE + textwrap.dedent("""
    def agent(spec, task):
        report = open(sys.argv[1], "w")
        report.write("the report")
        return {"report": report}
    qel_native.run_task(qel_native.create_task("once", "tick"), agent)
""")

# Calls on the main thread: is what the call let go of still alive when it returns?
RIGHT_AFTER = PRELUDE + textwrap.dedent("""
    import weakref
    class Held:
        pass
    alive = 0
    for _ in range(50):
        refs = []
        def agent(spec, task):
            held = Held()
            refs.append(weakref.ref(held))
            return {"held": held}
        qel_native.run_task(qel_native.create_task("once", "tick"), agent)
        alive += refs[0]() is not None
    print(json.dumps({"alive_after_return": alive, "calls": 50}))
""")

# A service: one long call (a task loop in a thread) and a waiting main thread,
# after the release thread's pipe (where it has one) was closed, or after its
# start failed once.
SERVICE = PRELUDE + textwrap.dedent("""
    import fcntl, stat
    shape, seconds = sys.argv[1], float(sys.argv[2])
    made, lags = [], []

    class Result:
        def __init__(self):
            self.at = time.monotonic()
            self.data = bytearray(64 * 1024)
        def __del__(self):
            lags.append(time.monotonic() - self.at)

    def agent(spec, task):
        made.append(1)
        return {"result": Result()}

    def wake_pipe_read_end():
        ends = {}
        for name in os.listdir("/proc/self/fd"):
            fd = int(name)
            try:
                link = os.readlink("/proc/self/fd/%d" % fd)
            except OSError:
                continue
            if fd > 2 and link.startswith("pipe:"):
                ends.setdefault(link, []).append(fd)
        for fds in ends.values():
            flags = {fd: fcntl.fcntl(fd, fcntl.F_GETFL) for fd in fds}
            readers = [fd for fd in fds if flags[fd] & os.O_ACCMODE == os.O_RDONLY]
            writers = [fd for fd in fds if flags[fd] & os.O_ACCMODE == os.O_WRONLY and flags[fd] & os.O_NONBLOCK]
            if len(fds) == 2 and readers and writers:
                return readers[0]
        return None

    if shape == "failed start":
        Real = threading.Thread
        class FailsOnce(Real):
            failed = False
            def __init__(self, *a, **k):
                if not FailsOnce.failed and k.get("name") == "qel-release":
                    FailsOnce.failed = True
                    raise RuntimeError("no thread this time")
                super().__init__(*a, **k)
        threading.Thread = FailsOnce
    else:
        qel_native.QelRuntime().event_count()
        if shape == "closerange":
            os.closerange(3, 256)
        elif wake_pipe_read_end() is not None:  # none where the release thread waits on no pipe
            os.close(wake_pipe_read_end())
    loop_in_thread(agent)
    threading.Event().wait(seconds)
    produced, freed = len(made), len(lags)
    threading.Event().wait(3)
    print(json.dumps({"produced": produced, "freed_by_then": freed, "produced_3s_later": len(made),
                      "freed_3s_later": len(lags),
                      "max_lag_s": round(max(lags), 2) if lags else None,
                      "release_thread": any(t.name == "qel-release" for t in threading.enumerate())}))
    os._exit(0)
""")

# A slow __del__: the first result's sleeps 15 s and the others are plain
# 256 KiB objects; or every result has a __del__ of 2 s.
SLOW = PRELUDE + textwrap.dedent("""
    shape, seconds = sys.argv[1], float(sys.argv[2])
    made, freed = [0], [0]

    class Plain:
        def __init__(self):
            self.data = bytearray(256 * 1024)

    class Slow(Plain):
        def __init__(self, wait):
            super().__init__()
            self.wait = wait
        def __del__(self):
            time.sleep(self.wait)
            freed[0] += 1

    base = sys.getrefcount(Plain)
    def agent(spec, task):
        made[0] += 1
        if shape == "first slow":
            return {"r": Slow(15) if made[0] == 1 else Plain()}
        return {"r": Slow(2)}

    start = rss_mb()
    loop_in_thread(agent, "0.01s")
    peak, samples = start, []
    for second in range(int(seconds)):
        time.sleep(1)
        peak = max(peak, rss_mb())
        if second % 10 == 9:
            samples.append(round(rss_mb(), 1))
    alive_plain = sys.getrefcount(Plain) - base
    print(json.dumps({"rss_start_mb": round(start, 1), "rss_every_10s_mb": samples, "rss_peak_mb": round(peak, 1),
                      "results": made[0], "plain_alive": alive_plain, "slow_freed": freed[0]}))
    os._exit(0)
""")


def run(script, *args, timeout=300):
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                         timeout=timeout)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1:] or out.returncode}
    return json.loads(out.stdout.strip().splitlines()[-1]) if out.stdout.strip() else {}


def main():
    with tempfile.TemporaryDirectory() as folder:
        empty = 0
        for n in range(20):
            path = os.path.join(folder, "report-%d" % n)
            run(LAST_CALL, path)
            empty += open(path).read() != "the report"
        print("last call of a program: %d of 20 files empty" % empty)
    print("right after the call returns:", json.dumps(run(RIGHT_AFTER)))
    seconds = 5 if QUICK else 10
    for shape in ("closerange", "read end closed", "failed start"):
        print("service, %s, after %d s:" % (shape, seconds), json.dumps(run(SERVICE, shape, seconds)))
    seconds = 10 if QUICK else 30
    for shape in ("first slow", "every slow"):
        print("slow __del__, %s, %d s:" % (shape, seconds), json.dumps(run(SLOW, shape, seconds)))


if __name__ == "__main__":
    main()
