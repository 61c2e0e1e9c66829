"""The multi-agent patterns through the Python surface.

Prints the engine's overhead on a 100-item map-reduce whose agents answer at
once (per run and per agent call, beside a plain Python loop making the same
agent calls), and the wall time of 8 parallel agents that each sleep 100 ms
(a swarm and a vote; the target is at most 150 ms, near the 100 ms floor).

    PYTHONPATH=<dir of qel_native> python bench/multi_bench.py [--repeat N]
"""
import argparse
import json
import statistics
import time

import qel_native


def spec(name):
    return {"name": name, "system_prompt": "p", "tools": [], "max_turns": 1, "metadata": {}}


def instant(spec_json, task):
    return '{"name":"x","answer":"a","turns":1,"tool_calls":0,"duration_ms":0}'


def sleeping(spec_json, task):
    time.sleep(0.1)
    return instant(spec_json, task)


def median_seconds(fn, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()

    mapper, reducer = json.dumps(spec("m")), json.dumps(spec("r"))
    items = json.dumps([f"item {i}" for i in range(100)])
    spec_text = json.dumps(spec("m"))
    map_reduce = median_seconds(
        lambda: qel_native.run_map_reduce(mapper, reducer, "task", items, instant), args.repeat)
    plain = median_seconds(lambda: [instant(spec_text, "task") for _ in range(101)], args.repeat)
    print(f"map-reduce, 100 instant agents: {map_reduce * 1e3:8.2f} ms per run, "
          f"{(map_reduce - plain) / 101 * 1e6:8.1f} us engine overhead per agent call "
          f"(plain Python loop: {plain * 1e6:.1f} us per run)")

    agents = json.dumps([spec(f"a{i}") for i in range(8)])
    swarm = median_seconds(lambda: qel_native.run_swarm("parallel", agents, "task", sleeping), max(3, args.repeat // 4))
    vote = median_seconds(lambda: qel_native.run_vote(agents, "task", sleeping), max(3, args.repeat // 4))
    print(f"8 parallel agents sleeping 100 ms: swarm {swarm * 1e3:6.1f} ms, vote {vote * 1e3:6.1f} ms "
          f"(target <= 150 ms)")


if __name__ == "__main__":
    main()
