"""Children forked while persist_memory writes: how many keep a descriptor of
the written files, and how many of those descriptors hold a lock.

One thread rewrites a memory file in a loop while the main thread forks
--forks children, one after another. Each child looks at its descriptors as
soon as it runs (the fork handlers have run by then): one that names a file
of the memory file's folder is kept, and it holds a lock when its file
description does (an in-place write's OFD lock, a temporary's flock: the
"lock:" lines of /proc/self/fdinfo). A child holding such a lock would make
every write of the file wait for it; one holding a replaced file keeps its
bytes on disk. Two ways: "in-place" (the file has a second hard link, so it is
written in place under a write lock) and "rename" (a temporary renamed over
it). Run it beside busy loops to widen the races.

    PYTHONPATH=<dir of qel_native> python bench/fork_during_write_bench.py [--forks 10000] [--way both]
"""
import argparse
import os
import shutil
import sys
import tempfile
import threading
import warnings


def look_in_child(folder):
    """Runs in the forked child: exit code bit 1 a descriptor of the folder's files, bit 2 one holding a lock,
    bit 8 one of a replaced (deleted) file."""
    kept = locked = replaced = 0
    try:
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink("/proc/self/fd/" + fd)
                if not target.startswith(folder + "/"):
                    continue
                kept += 1
                replaced += target.endswith(" (deleted)")
                with open("/proc/self/fdinfo/" + fd) as info:
                    if any(line.startswith("lock:") for line in info):
                        locked += 1
            except OSError:
                continue
    except BaseException:
        os._exit(4)
    os._exit((1 if kept else 0) | (2 if locked else 0) | (8 if replaced else 0))


def run(way, forks, facts):
    import qel_native
    folder = tempfile.mkdtemp(prefix="qel-fork-write-")
    try:
        rt = qel_native.QelRuntime()
        for i in range(facts):
            rt.add_fact("subject %d" % i, "a fact of some length, number %d " % i * 4, "pattern")
        path = os.path.join(folder, "memory.json")
        rt.persist_memory(path)
        if way == "in-place":
            os.link(path, os.path.join(folder, "link.json"))
        stop = threading.Event()
        writes = [0]
        failures = []

        def writer():
            while not stop.is_set():
                try:
                    rt.persist_memory(path)
                    writes[0] += 1
                except OSError as e:
                    failures.append(str(e))

        t = threading.Thread(target=writer)
        t.start()
        kept = locked = replaced = broken = 0
        try:
            for _ in range(forks):
                pid = os.fork()
                if pid == 0:
                    look_in_child(folder)
                _, status = os.waitpid(pid, 0)
                code = os.waitstatus_to_exitcode(status)
                if code < 0 or code & 4:
                    broken += 1
                    continue
                kept += bool(code & 1)
                locked += bool(code & 2)
                replaced += bool(code & 8)
        finally:
            stop.set()
            t.join()
        inode_same = way != "in-place" or os.stat(path).st_ino == os.stat(os.path.join(folder, "link.json")).st_ino
        print("%-8s forks %6d  writes %6d  children keeping a descriptor of the files %4d  (holding a lock %4d,"
              " of a replaced file %4d)  failed children %d  failed writes %d%s"
              % (way, forks, writes[0], kept, locked, replaced, broken, len(failures),
                 "" if inode_same else "  (the link was split)"))
        for f in failures[:3]:
            print("  write failed:", f)
        return locked
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--forks", type=int, default=10000)
    p.add_argument("--facts", type=int, default=200)
    p.add_argument("--way", choices=["in-place", "rename", "both"], default="both")
    a = p.parse_args()
    warnings.simplefilter("ignore", DeprecationWarning)  # fork beside a thread: what the figure is about
    ways = ["in-place", "rename"] if a.way == "both" else [a.way]
    for way in ways:
        run(way, a.forks, a.facts)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
