"""The cost of the Python boundary: proposals of trivial Python tools.

Prints the overhead per action of a 100-action chain (each action depends on
the one before: run one at a time, the tool called on the calling thread) and
of a 100-action fan (one concurrent level: the tools called on pool threads),
beside a plain Python loop calling the same function; then a level of 100,000
concurrent calls beside 100,000 calls run one at a time. With LangGraph
importable (or --langgraph, which installs it into a venv of its own under
bench/.langgraph-venv; never a dependency of the project), the same chain and
fan as LangGraph graphs.

    PYTHONPATH=<dir of qel_native> python bench/ffi_bench.py [--repeat N] [--large N] [--langgraph]

The chain and the one-at-a-time level run on one thread, so their figures
follow the speed of the processor that thread gets: on a shared virtual
machine the same build gives about 9 or about 17 us per action from one run
to the next (or within one run), as the host's other load comes and goes.
To compare two builds, alternate them several times, or pin both to one
processor (taskset -c N; the fan's figure then means little, its pool
threads sharing that processor) and compare the lower figures.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap
import time

PARAMS = {"query": "weather in Paris", "limit": 3}


def tool(name, params):
    return params


def chain_proposal(n):
    return json.dumps({"id": "chain", "actions": [
        {"id": f"a{i}", "type": "tool_call", "tool": "echo", "parameters": PARAMS, "max_retries": 0,
         "expected_effects": {f"k{i}": i}, "state_dependencies": [f"k{i - 1}"] if i else []}
        for i in range(n)]})


def level_proposal(n, failure_behavior):
    """n independent actions: one concurrent level ("skip"), or one at a time ("abort")."""
    return json.dumps({"id": "level", "actions": [
        {"id": f"a{i}", "type": "tool_call", "tool": "echo", "parameters": PARAMS,
         "failure_behavior": failure_behavior, "max_retries": 0}
        for i in range(n)]})


def time_execute(qel_native, text, n, repeat):
    """Seconds per execute_proposal, wall clock and CPU time of the whole
    process (every thread), each the median over fresh runtimes. On a busy
    machine the CPU figure is the steadier one."""
    wall, cpu = [], []
    for _ in range(repeat):
        rt = qel_native.QelRuntime()
        rt.register_tool("echo")
        start, start_cpu = time.perf_counter(), time.process_time()
        out = rt.execute_proposal(text, tool)
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
        assert json.loads(out)["cost"]["tool_calls"] == n
    return statistics.median(wall), statistics.median(cpu)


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


LANGGRAPH_BENCH = textwrap.dedent('''
    import json, operator, statistics, sys, time
    from typing import Annotated, TypedDict
    from langgraph.graph import StateGraph, START, END

    PARAMS = json.dumps({"query": "weather in Paris", "limit": 3})
    repeat = int(sys.argv[1])

    def tool(name, params):
        return params

    class S(TypedDict):
        out: Annotated[list, operator.add]

    def node(state):
        return {"out": [json.loads(tool("echo", PARAMS))]}

    def build(n, fan):
        g = StateGraph(S)
        for i in range(n):
            g.add_node(f"a{i}", node)
            if fan:
                g.add_edge(START, f"a{i}")
                g.add_edge(f"a{i}", END)
            else:
                g.add_edge(START if i == 0 else f"a{i - 1}", f"a{i}")
        if not fan:
            g.add_edge(f"a{n - 1}", END)
        return g.compile()

    for label, fan in (("chain", False), ("fan", True)):
        graph = build(100, fan)
        graph.invoke({"out": []})
        samples = []
        for _ in range(repeat):
            start = time.perf_counter()
            graph.invoke({"out": []}, {"recursion_limit": 1000})
            samples.append(time.perf_counter() - start)
        print(label, statistics.median(samples) / 100)
''')


def langgraph_python(install):
    """A Python that can import langgraph, or None."""
    try:
        import langgraph  # noqa: F401
        return sys.executable
    except ImportError:
        pass
    venv = os.path.join(os.path.dirname(os.path.abspath(__file__)), ".langgraph-venv")
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        if not install:
            return None
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    if subprocess.run([python, "-c", "import langgraph"], capture_output=True).returncode != 0:
        if not install:
            return None
        subprocess.run([python, "-m", "pip", "install", "-q", "langgraph"], check=True)
    return python


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=50)
    parser.add_argument("--large", type=int, default=100_000,
                        help="calls in the concurrent-against-sequential comparison (0: skip it)")
    parser.add_argument("--langgraph", action="store_true",
                        help="install LangGraph into bench/.langgraph-venv when it is missing")
    args = parser.parse_args()

    import qel_native

    qel_native.execute(level_proposal(1, "abort"), ["echo"], tool)  # build the shared runtime
    empty, empty_cpu = time_execute(qel_native, level_proposal(0, "abort"), 0, args.repeat)
    plain = time_plain_loop(100, args.repeat) / 100
    print(f"load average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print(f"execute_proposal, no actions:               {empty * 1e6:9.1f} us (CPU {empty_cpu * 1e6:.1f} us)")
    print(f"plain Python loop (call + json.loads):      {plain * 1e6:9.2f} us per call")
    rows = (("100-chain (one action per level)", chain_proposal(100)),
            ("100-fan (one concurrent level)", level_proposal(100, "skip")),
            ("100 one at a time (one level, abort)", level_proposal(100, "abort")))
    for label, text in rows:
        total, total_cpu = time_execute(qel_native, text, 100, args.repeat)
        per_action = (total - empty) / 100
        per_action_cpu = (total_cpu - empty_cpu) / 100
        print(f"{label:42s} {total * 1e3:8.2f} ms = {per_action * 1e6:7.1f} us per action, "
              f"{(per_action - plain) * 1e6:7.1f} us over the plain loop (CPU {per_action_cpu * 1e6:.1f} us)")

    if args.large:
        n = args.large
        seq, seq_cpu = time_execute(qel_native, level_proposal(n, "abort"), n, 1)
        con, con_cpu = time_execute(qel_native, level_proposal(n, "skip"), n, 1)
        print(f"{n:,} calls one at a time: {seq:7.2f} s ({seq / n * 1e6:5.1f} us each); "
              f"{n:,} concurrent: {con:7.2f} s ({con / n * 1e6:5.1f} us each), {con / seq:4.2f}x "
              f"(CPU {seq_cpu:.2f} s against {con_cpu:.2f} s, {con_cpu / seq_cpu:4.2f}x)")

    python = langgraph_python(args.langgraph)
    if python is None:
        print("LangGraph: not installed (pass --langgraph to install it into bench/.langgraph-venv)")
        return
    out = subprocess.run([python, "-c", LANGGRAPH_BENCH, str(max(5, args.repeat // 5))],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print("LangGraph: failed:", out.stderr.strip().splitlines()[-1:])
        return
    for line in out.stdout.splitlines():
        label, seconds = line.split()
        print(f"LangGraph 100-{label:28s} {float(seconds) * 1e6:7.1f} us per node")


if __name__ == "__main__":
    main()
