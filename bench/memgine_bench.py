"""Memory methods from Python: add_fact and build_context at scale.

Prints, per size, the CPU cost of one add_fact while a runtime fills from
empty to 1,000, 10,000 and 100,000 facts (a flat figure means filling is
linear), including the Python loop that makes the facts,
then the latency of the first build_context on the filled runtime and the
median of the calls after it: the calling thread's CPU time (the call runs on
it, under the interpreter lock), which a busy machine disturbs less than the
wall clock, and the wall time beside it.

    PYTHONPATH=<dir of qel_native> python bench/memgine_bench.py [--sizes 1000,10000,100000]
"""
import argparse
import random
import statistics
import time

import qel_native

WORDS = ["deploy", "port", "cache", "database", "replica", "timeout", "retry", "queue",
         "worker", "region", "limit", "memory", "token", "owner", "alert", "backup",
         "schedule", "version", "release", "endpoint", "latency", "budget", "rotate", "secret"]
ASPECTS = ["port", "owner", "region", "version", "timeout", "replicas", "backup", "alerts"]
QUERIES = ["which port does service-17 use", "who owns the database backup",
           "release schedule for region eu", "retry budget of the queue worker"]


def fill(rt, n, rng):
    """Adds n facts one by one; returns the CPU seconds of each tenth of them
    (the calling thread's: add_fact runs on it)."""
    subjects = max(n // 4, 1)
    tenths = []
    start = time.thread_time()
    for i in range(n):
        s = rng.randrange(subjects)
        subject = f"service-{s} {ASPECTS[s % len(ASPECTS)]}"
        body = f"the service-{s % 5000} " + " ".join(rng.choice(WORDS) for _ in range(9)) + \
            f" value {rng.randrange(100000)}"
        rt.add_fact(subject, body, "constraint" if i % 500 == 0 else "pattern")
        if (i + 1) % max(n // 10, 1) == 0:
            now = time.thread_time()
            tenths.append(now - start)
            start = now
    return tenths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    print(f"{'facts':>8} {'add_fact us/fact':>17} {'first tenth':>12} {'last tenth':>11} "
          f"{'ctx first ms':>13} {'ctx later ms':>13} {'first wall':>11} {'later wall':>11}")
    print(f"{'':>8} {'(cpu)':>17} {'(cpu)':>12} {'(cpu)':>11} {'(cpu)':>13} {'(cpu)':>13} "
          f"{'(ms)':>11} {'(ms)':>11}")

    def timed(query):
        wall, cpu = time.perf_counter(), time.thread_time()
        rt.build_context(query)
        return (time.thread_time() - cpu) * 1e3, (time.perf_counter() - wall) * 1e3

    for n in sizes:
        rng = random.Random(42)
        rt = qel_native.QelRuntime()
        tenths = fill(rt, n, rng)
        per_fact = sum(tenths) / n * 1e6
        per_tenth = max(n // 10, 1)
        first_cpu, first_wall = timed(QUERIES[0])
        later = [timed(QUERIES[(k + 1) % len(QUERIES)]) for k in range(args.repeat)]
        print(f"{n:>8} {per_fact:>17.2f} {tenths[0] / per_tenth * 1e6:>10.2f}us "
              f"{tenths[-1] / per_tenth * 1e6:>9.2f}us {first_cpu:>13.2f} "
              f"{statistics.median(c for c, _ in later):>13.2f} {first_wall:>11.2f} "
              f"{statistics.median(w for _, w in later):>11.2f}")


if __name__ == "__main__":
    main()
