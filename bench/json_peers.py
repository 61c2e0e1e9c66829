"""qel::json beside Python's json and orjson on the same files, in one run.

Runs the json_bench executable (which writes its three data sets and times
qel::json on them), then times Python's json module and orjson on the same
files: parse, compact write and freeing the parsed value, best of several
rounds each, in thread CPU time (as json_bench times itself), so that waiting
for a core on a busy machine is left out. Prints the figures and the ratio of qel to orjson (above 1.00:
qel is faster).

    python3 bench/json_peers.py [--bench build/cpp/bench/json_bench] [--rounds N] [--passes N]

orjson is a benchmark peer only: when the running Python lacks it, the script
creates its own virtual environment (build/json-peers-venv) with orjson from
PyPI and runs itself there.
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.path.join(ROOT, "build", "json-peers-venv")


def ensure_orjson():
    try:
        import orjson  # noqa: F401
        return
    except ImportError:
        pass
    if os.environ.get("QEL_JSON_PEERS_VENV"):
        sys.exit("orjson could not be installed into " + VENV)
    py = os.path.join(VENV, "bin", "python")
    if not os.path.exists(py):
        subprocess.check_call([sys.executable, "-m", "venv", VENV])
    subprocess.check_call([py, "-m", "pip", "install", "-q", "orjson"])
    env = dict(os.environ, QEL_JSON_PEERS_VENV="1")
    os.execve(py, [py, os.path.abspath(__file__)] + sys.argv[1:], env)


def best(f, rounds):
    t = float("inf")
    for _ in range(rounds):
        t = min(t, f())
    return t


def time_document(text, loads, dumps, rounds):
    res = {"parse": float("inf"), "write": float("inf"), "free": float("inf")}
    for _ in range(rounds):
        a = time.thread_time()
        v = loads(text)
        b = time.thread_time()
        out = dumps(v)
        c = time.thread_time()
        del v
        d = time.thread_time()
        del out
        res["parse"] = min(res["parse"], b - a)
        res["write"] = min(res["write"], c - b)
        res["free"] = min(res["free"], d - c)
    return res


def time_small(lines, loads, dumps, rounds):
    res = {"parse": float("inf"), "write": float("inf"), "free": float("inf")}
    n = len(lines)
    for _ in range(rounds):
        a = time.thread_time()
        vs = [loads(s) for s in lines]
        b = time.thread_time()
        outs = [dumps(v) for v in vs]
        c = time.thread_time()
        del vs
        d = time.thread_time()
        del outs
        res["parse"] = min(res["parse"], (b - a) / n)
        res["write"] = min(res["write"], (c - b) / n)
        res["free"] = min(res["free"], (d - c) / n)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(ROOT, "build", "cpp", "bench", "json_bench"))
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--passes", type=int, default=2)
    args = ap.parse_args()
    ensure_orjson()
    import orjson

    peers = {
        "json": (json.loads, lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode()),
        "orjson": (orjson.loads, orjson.dumps),
    }
    # Passes alternate between qel and the peers so that a busy machine weighs
    # on both alike; each figure is the best seen over all passes.
    qel, res = {}, {}

    def keep_best(table, key, figures):
        old = table.get(key)
        table[key] = figures if old is None else {k: min(old[k], figures[k]) for k in figures}

    with tempfile.TemporaryDirectory() as d:
        for _ in range(args.passes):
            run = subprocess.run([args.bench, "--files", d], check=True, capture_output=True, text=True)
            for line in run.stdout.splitlines():
                if line.startswith("TSV\t"):
                    _, name, p, w, f, size = line.split("\t")
                    keep_best(qel, name, {"parse": float(p), "write": float(w), "free": float(f), "bytes": int(size)})
            with open(os.path.join(d, "mixed.json"), "rb") as f:
                mixed = f.read()
            with open(os.path.join(d, "numbers.json"), "rb") as f:
                numbers = f.read()
            with open(os.path.join(d, "small.jsonl"), "rb") as f:
                small = f.read().splitlines()
            gc.disable()  # freeing is timed as reference counting does it, without collector passes
            for peer, (loads, dumps) in peers.items():
                keep_best(res, ("mixed", peer), time_document(mixed, loads, dumps, args.rounds))
                keep_best(res, ("numbers", peer), time_document(numbers, loads, dumps, args.rounds))
                keep_best(res, ("small", peer), time_small(small, loads, dumps, max(3, args.rounds // 2)))
            gc.enable()

    print(f"python {sys.version.split()[0]}, orjson {orjson.__version__}; best of {args.passes} passes of {args.rounds} rounds")
    print(f"{'data':<22}{'':<8}{'qel':>12}{'json':>12}{'orjson':>12}{'qel/orjson':>12}")
    for name in ("mixed", "numbers", "small"):
        q = qel[name]
        mb = q["bytes"] / 1e6
        label = {"mixed": f"mixed {mb:.1f} MB", "numbers": f"numbers {mb:.1f} MB",
                 "small": f"small {len(small)} x 188 B"}[name]
        for op in ("parse", "write", "free"):
            vals = [q[op], res[(name, "json")][op], res[(name, "orjson")][op]]
            speedup = res[(name, "orjson")][op] / q[op]
            if name == "small":
                cells = [f"{v * 1e6:9.3f} us" for v in vals]
            elif op == "free":
                cells = [f"{v * 1e3:9.2f} ms" for v in vals]
            else:
                cells = [f"{mb / v:6.1f} MB/s" for v in vals]
            print(f"{label:<22}{op:<8}{cells[0]:>12}{cells[1]:>12}{cells[2]:>12}{speedup:>11.2f}x")
            label = ""


if __name__ == "__main__":
    main()
