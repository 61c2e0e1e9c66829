"""Memory methods from Python: add_fact, build_context and build_context_fast at scale.

Each row fills a fresh runtime, in a child process of its own, from empty to
1,000, 10,000 and 100,000 facts, with one of three subject layouts:

- "mixed": n / 4 subjects ("service-17 port", ...), about four facts each;
- "distinct": every fact its own subject;
- "one": every fact under the one subject "user" (an agent recording what it
  learns about its user), where every fact is related to every other.

Per row it prints the CPU cost of one add_fact over the whole fill and over
its first and last tenth (a flat figure means filling is linear), including
the Python loop that makes the facts; the median CPU time of build_context
and of build_context_fast over several calls on the filled runtime (the
calling thread's CPU time: the call runs on it, with the interpreter lock
released, and a busy machine disturbs it less than the wall clock; the wall time
beside it), each call passing the window --window; and the resident memory of the child process after the fill
and after the calls (VmRSS and its peak VmHWM, in MB).

    PYTHONPATH=<dir of qel_native> python bench/memgine_bench.py \
        [--sizes 1000,10000,100000] [--layouts distinct,one,mixed] [--window 4096] [--timeout 1800]

A row whose child runs out of time or memory is printed as such.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

WORDS = ["deploy", "port", "cache", "database", "replica", "timeout", "retry", "queue",
         "worker", "region", "limit", "memory", "token", "owner", "alert", "backup",
         "schedule", "version", "release", "endpoint", "latency", "budget", "rotate", "secret"]
ASPECTS = ["port", "owner", "region", "version", "timeout", "replicas", "backup", "alerts"]
# By default a window of 4096 tokens, which leaves no facts budget: each call
# shows one fact, so the calls do the same work however many came before (a
# shown fact is not shown again, and the default budget would use up 1,000
# facts in a few calls). --window 0 gives the default budget (8000 tokens).
WINDOW = 4096
QUERIES = ["which port does service-17 use", "who owns the database backup",
           "release schedule for region eu", "retry budget of the queue worker"]


def subject_of(layout, i, n, rng):
    if layout == "one":
        return "user"
    if layout == "distinct":
        return f"service-{i} {ASPECTS[i % len(ASPECTS)]}"
    s = rng.randrange(max(n // 4, 1))
    return f"service-{s} {ASPECTS[s % len(ASPECTS)]}"


def fill(rt, layout, n, rng):
    """Adds n facts one by one; returns the CPU seconds of each tenth of them
    (the calling thread's: add_fact runs on it)."""
    tenths = []
    start = time.thread_time()
    for i in range(n):
        subject = subject_of(layout, i, n, rng)
        s = rng.randrange(5000)
        body = f"the service-{s} " + " ".join(rng.choice(WORDS) for _ in range(9)) + \
            f" value {rng.randrange(100000)}"
        rt.add_fact(subject, body, "constraint" if i % 500 == 0 else "pattern")
        if (i + 1) % max(n // 10, 1) == 0:
            now = time.thread_time()
            tenths.append(now - start)
            start = now
    return tenths


def memory_mb():
    """(VmRSS, VmHWM) of this process in MB."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) / 1024
    return out["VmRSS"], out["VmHWM"]


def child(layout, n, repeat, window):
    import qel_native

    rng = random.Random(42)
    rt = qel_native.QelRuntime()
    tenths = fill(rt, layout, n, rng)
    rss_filled, _ = memory_mb()

    def timed(call, query):
        wall, cpu = time.perf_counter(), time.thread_time()
        call(query, window)
        return (time.thread_time() - cpu) * 1e3, (time.perf_counter() - wall) * 1e3

    # Full and fast calls take turns, so that both see the same machine.
    full, fast = [], []
    for k in range(repeat):
        full.append(timed(rt.build_context, QUERIES[k % len(QUERIES)]))
        fast.append(timed(rt.build_context_fast, QUERIES[k % len(QUERIES)]))
    rss, peak = memory_mb()
    per_tenth = max(n // 10, 1)
    print(json.dumps({
        "add_us": sum(tenths) / n * 1e6,
        "first_tenth_us": tenths[0] / per_tenth * 1e6,
        "last_tenth_us": tenths[-1] / per_tenth * 1e6,
        "full_cpu_ms": statistics.median(c for c, _ in full),
        "full_wall_ms": statistics.median(w for _, w in full),
        "fast_cpu_ms": statistics.median(c for c, _ in fast),
        "fast_wall_ms": statistics.median(w for _, w in fast),
        "rss_filled_mb": rss_filled,
        "rss_mb": rss,
        "peak_mb": peak,
    }))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--layouts", default="distinct,one,mixed")
    parser.add_argument("--repeat", type=int, default=21)
    parser.add_argument("--timeout", type=float, default=1800, help="seconds per row")
    parser.add_argument("--window", type=int, default=WINDOW, help="model_context_window of the calls")
    parser.add_argument("--child", nargs=2, metavar=("LAYOUT", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), args.repeat, args.window)
        return
    sizes = [int(s) for s in args.sizes.split(",")]
    layouts = args.layouts.split(",")
    print(f"{'layout':>8} {'facts':>7} {'add_fact':>9} {'first':>8} {'last':>8} "
          f"{'full ctx':>9} {'fast ctx':>9} {'full':>7} {'fast':>7} {'RSS':>8} {'peak':>8}")
    print(f"{'':>8} {'':>7} {'us/fact':>9} {'tenth':>8} {'tenth':>8} "
          f"{'cpu ms':>9} {'cpu ms':>9} {'wall':>7} {'wall':>7} {'MB':>8} {'MB':>8}")
    for layout in layouts:
        for n in sizes:
            try:
                done = subprocess.run(
                    [sys.executable, __file__, "--repeat", str(args.repeat), "--window", str(args.window),
                     "--child", layout, str(n)],
                    capture_output=True, text=True, timeout=args.timeout, env=os.environ)
            except subprocess.TimeoutExpired:
                print(f"{layout:>8} {n:>7}  did not finish in {args.timeout:.0f} s", flush=True)
                continue
            if done.returncode != 0:
                last = (done.stderr.strip().splitlines() or ["exit status %d" % done.returncode])[-1]
                print(f"{layout:>8} {n:>7}  failed: {last}", flush=True)
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            print(f"{layout:>8} {n:>7} {r['add_us']:>9.2f} {r['first_tenth_us']:>8.2f} "
                  f"{r['last_tenth_us']:>8.2f} {r['full_cpu_ms']:>9.2f} {r['fast_cpu_ms']:>9.2f} "
                  f"{r['full_wall_ms']:>7.2f} {r['fast_wall_ms']:>7.2f} {r['rss_mb']:>8.1f} "
                  f"{r['peak_mb']:>8.1f}", flush=True)


if __name__ == "__main__":
    main()
