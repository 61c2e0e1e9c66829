"""The cost of a registration in a models folder that holds many models.

    PYTHONPATH=<dir of qel_native> python bench/models_folder_bench.py [--folders 1000 10000] [--calls 10]

For each count N: a fresh home folder whose models.json lists N local models,
each with its folder and that folder's record, then --calls registrations of
new models. Every registration reads and rewrites models.json and looks at
each model folder for what a killed call left, so its cost grows with N;
printed per registration, wall time and the process's processor time (the
latter is the steadier figure on a shared machine). Linear growth is the
target: ten times the folders, about ten times the time.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = {"type": "local", "hf_repo": "x/y", "hf_filename": "model.gguf", "tokenizer_repo": "x/y"}

CHILD = r"""
import json, os, sys, time
from qel_runtime import QelRuntime
calls, source = int(sys.argv[1]), json.loads(sys.argv[2])
rt = QelRuntime()
def schema(i):
    return json.dumps({"id": "b/x%d" % i, "name": "new%d" % i, "provider": "me", "family": "qwen3",
                       "capabilities": ["generate"], "context_length": 40, "source": source})
rt.register_model(schema(0))  # the engine is built by the first call
cpu, wall = time.process_time(), time.perf_counter()
for i in range(1, calls + 1):
    rt.register_model(schema(i))
print(json.dumps({"wall_ms": (time.perf_counter() - wall) / calls * 1000,
                  "cpu_ms": (time.process_time() - cpu) / calls * 1000}))
"""


def prepare(home, n):
    models = os.path.join(home, ".qel", "models")
    os.makedirs(models)
    entries = []
    for i in range(n):
        name = "m%d" % i
        folder = os.path.join(models, name)
        os.mkdir(folder)
        with open(os.path.join(folder, ".qel-model.json"), "w") as f:
            json.dump({"id": "a/" + name, "source": SOURCE, "placed_as": name}, f)
        with open(os.path.join(folder, "model.gguf"), "w") as f:
            f.write("w")
        entries.append({"id": "a/" + name, "name": name, "provider": "me", "family": "qwen3",
                        "capabilities": ["generate"], "context_length": 40, "source": SOURCE})
    with open(os.path.join(home, ".qel", "models.json"), "w") as f:
        json.dump(entries, f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--folders", type=int, nargs="+", default=[100, 1000, 10000])
    parser.add_argument("--calls", type=int, default=10)
    args = parser.parse_args()
    print("%8s %14s %14s" % ("folders", "wall ms/call", "cpu ms/call"))
    for n in args.folders:
        home = tempfile.mkdtemp(prefix="qel-models-folder-")
        try:
            prepare(home, n)
            env = dict(os.environ, HOME=home)
            out = subprocess.run([sys.executable, "-c", CHILD, str(args.calls), json.dumps(SOURCE)], env=env,
                                 check=True, capture_output=True, text=True).stdout
            figures = json.loads(out.strip().splitlines()[-1])
            print("%8d %14.1f %14.1f" % (n, figures["wall_ms"], figures["cpu_ms"]), flush=True)
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
