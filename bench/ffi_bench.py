"""The cost of the Python boundary: proposals with a trivial Python tool.

Prints, per configuration, the time of one execute_proposal and the cost of
one Python tool call through the engine beside a plain Python loop calling the
same function, with their ratio.

    PYTHONPATH=<dir of qel_native> python bench/ffi_bench.py [--repeat N]
"""
import argparse
import json
import statistics
import time

import qel_native

PARAMS = {"query": "weather in Paris", "limit": 3}


def tool(name, params):
    return params


def proposal(n, failure_behavior):
    return json.dumps({"id": "bench", "actions": [
        {"id": f"a{i}", "type": "tool_call", "tool": "echo", "parameters": PARAMS,
         "failure_behavior": failure_behavior, "max_retries": 0}
        for i in range(n)]})


def time_execute(n, failure_behavior, repeat):
    """Seconds per execute_proposal, the median over fresh runtimes."""
    text = proposal(n, failure_behavior)
    samples = []
    for _ in range(repeat):
        rt = qel_native.QelRuntime()
        rt.register_tool("echo")
        start = time.perf_counter()
        out = rt.execute_proposal(text, tool)
        samples.append(time.perf_counter() - start)
        assert json.loads(out)["cost"]["tool_calls"] == n
    return statistics.median(samples)


def time_plain_loop(n, repeat):
    """Seconds for n direct calls of the tool with the same arguments, median."""
    params_text = json.dumps(PARAMS, separators=(",", ":"), sort_keys=True)
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(n):
            json.loads(tool("echo", params_text))
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=50)
    args = parser.parse_args()

    qel_native.execute(proposal(1, "abort"), ["echo"], tool)  # build the shared runtime
    empty = time_execute(0, "abort", args.repeat)
    print(f"execute_proposal, no actions: {empty * 1e6:9.1f} us")
    plain = time_plain_loop(100, args.repeat) / 100
    print(f"plain Python call (+ json.loads of its answer): {plain * 1e6:9.2f} us per call")
    for label, behavior in (("one at a time", "abort"), ("one concurrent level", "skip")):
        total = time_execute(100, behavior, args.repeat)
        per_call = (total - empty) / 100
        print(f"execute_proposal, 100 actions, {label}: {total * 1e3:8.2f} ms  "
              f"= {per_call * 1e6:7.1f} us per tool call, {per_call / plain:6.1f}x the plain loop")


if __name__ == "__main__":
    main()
