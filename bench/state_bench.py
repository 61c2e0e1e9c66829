"""The cost of writing new keys into one runtime's state, as the state grows.

For each size (10,000 / 100,000 / 1,000,000 new keys by default) a fresh
process writes that many new keys with `state_set` from Python, and then (up
to --proposal-max keys) the same number through one proposal of state_write
actions. It prints the CPU time per write and the process's peak memory. A
flat store costs about the same per write at every size; a store that moves
or copies what it already holds on each write grows with the size. Beside
them, a plain Python dict doing the same writes.

Keys go in a scrambled order (not ascending), as real keys do.

    PYTHONPATH=<dir of qel_native> python bench/state_bench.py [--sizes 10000,100000,1000000]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time


def key(i):
    # A bijection on 32-bit numbers: unique keys in no particular order.
    return f"agent.k{(i * 2654435761) & 0xFFFFFFFF:08x}"


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def child(kind, n):
    """Runs in a fresh process; prints one JSON line."""
    if kind == "dict":
        d = {}
        start = time.process_time()
        for i in range(n):
            d[key(i)] = json.loads("1")
        cpu = time.process_time() - start
    else:
        import qel_native
        rt = qel_native.QelRuntime()
        if kind == "state_set":
            start = time.process_time()
            for i in range(n):
                rt.state_set(key(i), "1")
            cpu = time.process_time() - start
        else:
            proposal = json.dumps({"id": "writes", "actions": [
                {"id": f"w{i}", "type": "state_write", "parameters": {"key": key(i), "value": 1}}
                for i in range(n)]})
            start = time.process_time()
            result = json.loads(rt.execute_proposal(proposal, lambda name, params: None))
            cpu = time.process_time() - start
            assert all(r["status"] == "succeeded" for r in result["results"]), "a write failed"
        assert len(rt.state_keys()) == n
    print(json.dumps({"cpu_s": cpu, "peak_mb": peak_mb()}))


def run(kind, n):
    out = subprocess.run([sys.executable, __file__, "--child", kind, str(n)], check=True,
                         capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--proposal-max", type=int, default=1000000,
                    help="largest size also written through one proposal")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    sizes = [int(s) for s in args.sizes.split(",")]
    print(f"{'kind':<12} {'keys':>10} {'CPU s':>9} {'us/write':>9} {'peak MB':>9}")
    for kind in ("state_set", "proposal", "dict"):
        for n in sizes:
            if kind == "proposal" and n > args.proposal_max:
                continue
            r = run(kind, n)
            print(f"{kind:<12} {n:>10} {r['cpu_s']:>9.3f} {r['cpu_s'] / n * 1e6:>9.2f} {r['peak_mb']:>9.1f}",
                  flush=True)


if __name__ == "__main__":
    main()
