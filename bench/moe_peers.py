"""Mixture-of-experts decode speed beside llama.cpp on the same file and thread count.

    .venv/bin/python bench/moe_peers.py [--threads N] [--prompt P] [--decode D] [--rounds R] [--types q8_0,q4_k]

Writes small "qwen3moe" files with random weights (bench/moe_make_model.py)
into build/bench-models, installs llama-cpp-python into its own venv as
bench/qwen3_peers.py does, then runs, in alternation for R rounds,
build/cpp/bench/moe_bench and llama.cpp on the same token ids: prefill of P
ids, then D single-id decode steps. Prints the best prefill and decode tokens
per second of each, their ratio, each process's peak resident memory against
the file size, and how closely the two engines' last logits agree.
Build qel first: QEL_JOBS=4 scripts/build.sh.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import qwen3_peers as peers

ROOT = Path(__file__).resolve().parent.parent


def ensure_model(kind):
    path = peers.MODELS / f"moe-{kind}.gguf"
    if not path.exists():
        peers.MODELS.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, ROOT / "bench" / "moe_make_model.py", path, kind], check=True,
                       cwd=ROOT / "bench")
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--prompt", type=int, default=64)
    ap.add_argument("--decode", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--types", default="q4_k")
    args = ap.parse_args()
    bench = ROOT / "build" / "cpp" / "bench" / "moe_bench"
    if not bench.exists():
        sys.exit("build moe_bench first: QEL_JOBS=4 scripts/build.sh")
    llama_py = peers.ensure_llama()
    rng = random.Random(7)
    ids = [rng.randrange(151643) for _ in range(args.prompt + args.decode)]
    ids_text = ",".join(map(str, ids))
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
                l = subprocess.run([llama_py, "-c", peers.LLAMA_RUN, model, str(args.threads), str(args.prompt),
                                    str(args.decode), "1", ids_text, llama_logits],
                                   capture_output=True, text=True, check=True)
                for name, r in (("qel", peers.last_json(q.stdout)), ("llama.cpp", peers.last_json(l.stdout))):
                    for k in ("prefill_tps", "decode_tps"):
                        best[name][k] = max(best[name].get(k, 0.0), r[k])
                    best[name]["peak_rss_mib"] = max(best[name].get("peak_rss_mib", 0.0), r["peak_rss_mib"])
            a, b = np.fromfile(qel_logits, "<f4"), np.fromfile(llama_logits, "<f4")
        cos = float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))
        print(f"\n{kind}: {model.name}, {file_mib:.1f} MiB")
        print(f"  {'':10} {'prefill tok/s':>14} {'decode tok/s':>13} {'peak RSS MiB':>13} {'RSS/file':>9}")
        for name in ("qel", "llama.cpp"):
            r = best[name]
            print(f"  {name:10} {r['prefill_tps']:14.1f} {r['decode_tps']:13.2f} {r['peak_rss_mib']:13.1f} "
                  f"{r['peak_rss_mib'] / file_mib:9.3f}")
        q, l = best["qel"], best["llama.cpp"]
        print(f"  qel/llama.cpp: prefill {q['prefill_tps'] / l['prefill_tps']:.2f}x, "
              f"decode {q['decode_tps'] / l['decode_tps']:.2f}x (target >= 0.8)")
        print(f"  last logits: cosine {cos:.4f}, argmax {'same' if a.argmax() == b.argmax() else 'differs'}")


if __name__ == "__main__":
    main()
