"""The cost of a persist_memory write in a folder of many files against an
empty one.

A write goes through a temporary file beside its target, and temporaries that
killed writers left are removed by listing the folder: a write whose cost
grew with the folder would show here. For each folder (empty, and one holding
--files other files, 100,000 by default) a fresh process writes the same
memory --writes times to one path there; the first write of a process is
printed apart (it may list the folder) and the mean and median of all writes
too. Rounds alternate between the two folders; each figure is the best of
its rounds. The last lines are the ratios full / empty.

    PYTHONPATH=<dir of qel_native> python bench/full_folder_bench.py [--files 100000] [--writes 200]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def child(folder, writes, facts):
    """Runs in a fresh process; prints one JSON line of milliseconds per write."""
    import qel_native
    rt = qel_native.QelRuntime()
    for i in range(facts):
        rt.add_fact("subject %d" % i, "a fact of some length, number %d " % i * 4, "pattern")
    path = os.path.join(folder, "memory.json")
    times = []
    for _ in range(writes):
        start = time.perf_counter()
        rt.persist_memory(path)
        times.append((time.perf_counter() - start) * 1000.0)
    print(json.dumps({"first": times[0], "mean": statistics.fmean(times), "median": statistics.median(times),
                      "bytes": os.path.getsize(path)}))


def fill(folder, files):
    for i in range(files):
        os.close(os.open(os.path.join(folder, "f%06d.json" % i), os.O_WRONLY | os.O_CREAT, 0o644))


def measure(folder, args):
    out = subprocess.run([sys.executable, __file__, "--child", folder, "--writes", str(args.writes),
                          "--facts", str(args.facts)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--writes", type=int, default=200)
    ap.add_argument("--facts", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--dir", default=None, help="where the two folders are made (default: $TMPDIR)")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.writes, args.facts)
        return
    with tempfile.TemporaryDirectory(prefix="qel-full-folder-", dir=args.dir) as base:
        empty = os.path.join(base, "empty")
        full = os.path.join(base, "full")
        os.mkdir(empty)
        os.mkdir(full)
        start = time.perf_counter()
        fill(full, args.files)
        print("made %d files in %.1f s; listing them takes %.1f ms" % (
            args.files, time.perf_counter() - start, list_ms(full)))
        best = {}
        for r in range(args.rounds):
            for name, folder in (("empty", empty), ("full", full)):
                got = measure(folder, args)
                print("round %d  %-5s  first %7.2f ms  mean %7.2f ms  median %7.2f ms  (%d bytes a write)" % (
                    r + 1, name, got["first"], got["mean"], got["median"], got["bytes"]))
                b = best.setdefault(name, dict(got))
                for k in ("first", "mean", "median"):
                    b[k] = min(b[k], got[k])
        for k in ("median", "mean", "first"):
            print("full / empty, %-6s: %.2f  (%.2f ms / %.2f ms)" % (
                k, best["full"][k] / best["empty"][k], best["full"][k], best["empty"][k]))


def list_ms(folder):
    start = time.perf_counter()
    n = sum(1 for _ in os.scandir(folder))
    assert n > 0
    return (time.perf_counter() - start) * 1000.0


if __name__ == "__main__":
    main()
