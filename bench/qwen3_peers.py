"""Dense Qwen3 speed beside llama.cpp on the same files and thread count.

    .venv/bin/python bench/qwen3_peers.py [--threads N] [--prompt P] [--decode D] [--rounds R] [--types q8_0,q4_k]

Writes Qwen3-0.6B-shaped files with random weights (bench/qwen3_make_model.py)
into build/bench-models, installs llama-cpp-python (built from source on this
machine for AVX2, the instruction set of qel's kernels) into its own venv
build/bench-llama-venv on first use, then runs, in
alternation for R rounds, build/cpp/bench/qwen3_bench and llama.cpp on the
same token ids: prefill of P ids, then D single-id decode steps. Prints the best
prefill and decode tokens per second of each, their ratio, each process's peak
resident memory against the file size plus key/value cache, and how closely
the two engines' last logits agree (they run the same network).
Build qel first: QEL_JOBS=4 scripts/build.sh.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "build" / "bench-models"
LLAMA_VENV = ROOT / "build" / "bench-llama-venv"
LLAMA_VERSION = "0.3.36"
# llama.cpp built for the same instruction set as qel's kernels (AVX2, FMA,
# F16C). Its native build also enables AMX tiles on CPUs that report them,
# which fails with an illegal instruction where the kernel has not granted
# the tile state to processes.
LLAMA_CMAKE_ARGS = "-DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON"

LLAMA_RUN = r"""
import json, resource, sys, time
import numpy as np
import llama_cpp
from llama_cpp import Llama
path, threads, prompt, decode, runs, ids_text, logits_out = sys.argv[1:8]
threads, prompt, decode, runs = int(threads), int(prompt), int(decode), int(runs)
ids = [int(x) for x in ids_text.split(",")]
t0 = time.perf_counter()
llm = Llama(model_path=path, n_threads=threads, n_threads_batch=threads, n_ctx=prompt + decode + 16,
            n_batch=prompt, n_ubatch=prompt, verbose=False)
load_s = time.perf_counter() - t0
best_pf = best_dc = 0.0
for r in range(runs + 1):
    llm.reset()
    t = time.perf_counter()
    llm.eval(ids[:prompt])
    pf = prompt / (time.perf_counter() - t)
    t = time.perf_counter()
    for i in range(decode):
        llm.eval([ids[prompt + i]])
    dc = decode / (time.perf_counter() - t)
    if r > 0:
        best_pf, best_dc = max(best_pf, pf), max(best_dc, dc)
last = llama_cpp.llama_get_logits_ith(llm._ctx.ctx, -1)
np.ctypeslib.as_array(last, shape=(llm.n_vocab(),)).astype("<f4").tofile(logits_out)
print(json.dumps({"impl": "llama.cpp", "prefill_tps": best_pf, "decode_tps": best_dc, "load_s": load_s,
                  "peak_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def ensure_llama():
    py = LLAMA_VENV / "bin" / "python"
    if py.exists() and subprocess.run([py, "-c", "import llama_cpp"], capture_output=True).returncode == 0:
        return py
    print(f"installing llama-cpp-python {LLAMA_VERSION} from source into {LLAMA_VENV} (takes a while)", flush=True)
    subprocess.run([sys.executable, "-m", "venv", LLAMA_VENV], check=True)
    env = dict(os.environ, CMAKE_ARGS=LLAMA_CMAKE_ARGS,
               CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
    subprocess.run([py, "-m", "pip", "install", "-q", "--no-cache-dir", "numpy", "--no-binary", "llama-cpp-python",
                    f"llama-cpp-python=={LLAMA_VERSION}"], check=True, env=env)
    return py


def ensure_model(kind):
    path = MODELS / f"qwen3-0.6b-{kind}.gguf"
    if not path.exists():
        MODELS.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, ROOT / "bench" / "qwen3_make_model.py", path, kind], check=True)
    return path


def last_json(out):
    return json.loads([line for line in out.splitlines() if line.startswith("{")][-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--prompt", type=int, default=128)
    ap.add_argument("--decode", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--types", default="q8_0,q4_k")
    args = ap.parse_args()
    bench = ROOT / "build" / "cpp" / "bench" / "qwen3_bench"
    if not bench.exists():
        sys.exit("build qwen3_bench first: QEL_JOBS=4 scripts/build.sh")
    llama_py = ensure_llama()
    rng = random.Random(7)
    ids = [rng.randrange(151643) for _ in range(args.prompt + args.decode)]
    ids_text = ",".join(map(str, ids))
    kv_mib = 28 * 8 * 128 * 2 * 4 * (args.prompt + args.decode) / 2**20  # F32 keys and values
    print(f"threads {args.threads}, prompt {args.prompt}, decode {args.decode}, best of {args.rounds} rounds")
    for kind in args.types.split(","):
        model = ensure_model(kind)
        file_mib = model.stat().st_size / 2**20
        best = {"qel": {}, "llama.cpp": {}}
        with tempfile.TemporaryDirectory() as tmp:
            qel_logits, llama_logits = Path(tmp) / "qel.f32", Path(tmp) / "llama.f32"
            for _ in range(args.rounds):
                q = subprocess.run([bench, model, "--threads", str(args.threads), "--prompt", str(args.prompt),
                                    "--decode", str(args.decode), "--runs", "1", "--logits", qel_logits],
                                   capture_output=True, text=True, check=True,
                                   env=dict(os.environ, QEL_BENCH_IDS=ids_text))
                l = subprocess.run([llama_py, "-c", LLAMA_RUN, model, str(args.threads), str(args.prompt),
                                    str(args.decode), "1", ids_text, llama_logits],
                                   capture_output=True, text=True, check=True)
                for name, r in (("qel", last_json(q.stdout)), ("llama.cpp", last_json(l.stdout))):
                    for k in ("prefill_tps", "decode_tps"):
                        best[name][k] = max(best[name].get(k, 0.0), r[k])
                    best[name]["peak_rss_mib"] = max(best[name].get("peak_rss_mib", 0.0), r["peak_rss_mib"])
            a, b = np.fromfile(qel_logits, "<f4"), np.fromfile(llama_logits, "<f4")
        cos = float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))
        top_a, top_b = set(np.argsort(-a)[:10]), set(np.argsort(-b)[:10])
        print(f"\n{kind}: {model.name}, {file_mib:.1f} MiB, kv cache {kv_mib:.1f} MiB")
        print(f"  {'':10} {'prefill tok/s':>14} {'decode tok/s':>13} {'peak RSS MiB':>13} {'RSS/(file+kv)':>14}")
        for name in ("qel", "llama.cpp"):
            r = best[name]
            print(f"  {name:10} {r['prefill_tps']:14.1f} {r['decode_tps']:13.2f} {r['peak_rss_mib']:13.1f} "
                  f"{r['peak_rss_mib'] / (file_mib + kv_mib):14.3f}")
        q, l = best["qel"], best["llama.cpp"]
        print(f"  qel/llama.cpp: prefill {q['prefill_tps'] / l['prefill_tps']:.2f}x (target >= 0.5), "
              f"decode {q['decode_tps'] / l['decode_tps']:.2f}x (target >= 0.8)")
        print(f"  last logits: cosine {cos:.4f}, top-10 overlap {len(top_a & top_b)}/10, "
              f"argmax {'same' if a.argmax() == b.argmax() else 'differs'}")


if __name__ == "__main__":
    main()
