"""Memory methods from Python: add_fact and build_context at scale.

Prints, per size, the cost of one add_fact while a runtime fills from empty
to 1,000, 10,000 and 100,000 facts (a flat figure means filling is linear),
then the latency of the first build_context on the filled runtime and the
median of the calls after it.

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
    """Adds n facts one by one; returns the seconds of each tenth of them."""
    subjects = max(n // 4, 1)
    tenths = []
    start = time.perf_counter()
    for i in range(n):
        s = rng.randrange(subjects)
        subject = f"service-{s} {ASPECTS[s % len(ASPECTS)]}"
        body = f"the service-{s % 5000} " + " ".join(rng.choice(WORDS) for _ in range(9)) + \
            f" value {rng.randrange(100000)}"
        rt.add_fact(subject, body, "constraint" if i % 500 == 0 else "pattern")
        if (i + 1) % max(n // 10, 1) == 0:
            now = time.perf_counter()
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
          f"{'ctx first ms':>13} {'ctx later ms':>13}")
    for n in sizes:
        rng = random.Random(42)
        rt = qel_native.QelRuntime()
        tenths = fill(rt, n, rng)
        per_fact = sum(tenths) / n * 1e6
        per_tenth = max(n // 10, 1)
        start = time.perf_counter()
        rt.build_context(QUERIES[0])
        first = (time.perf_counter() - start) * 1e3
        later = []
        for k in range(args.repeat):
            start = time.perf_counter()
            rt.build_context(QUERIES[(k + 1) % len(QUERIES)])
            later.append((time.perf_counter() - start) * 1e3)
        print(f"{n:>8} {per_fact:>17.2f} {tenths[0] / per_tenth * 1e6:>10.2f}us "
              f"{tenths[-1] / per_tenth * 1e6:>9.2f}us {first:>13.2f} {statistics.median(later):>13.2f}")


if __name__ == "__main__":
    main()
