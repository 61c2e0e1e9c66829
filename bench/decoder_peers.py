"""The harness shared by the decoder benchmarks beside llama.cpp
(bench/qwen3_peers.py, bench/moe_peers.py): the llama-cpp-python venv, the
llama.cpp side of a run, and the alternating rounds with their table.

A benchmark gives its qel executable (build/cpp/bench/NAME), a function that
writes or finds the model file of a quant type, and the key/value cache size
its peak memory is measured against (0: against the file size alone).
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
LLAMA_VERSION = "0.3.36"


def cpu_flags():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


def llama_build():
    """The CMake options that build llama.cpp for the best instruction set
    this machine has, and a short name of them.

    A user runs llama.cpp built for their own CPU, so the peer is built that
    way: every AVX-512 extension the CPU reports (VNNI, BF16, VBMI), AVX-VNNI,
    AVX2, FMA, F16C, named one by one rather than with -march=native. AMX is
    left off: builds that turn the AMX tiles on die here. A native build once
    crashed with SIGSEGV inside the tile kernels; 0.3.36 built as below plus
    GGML_AMX_TILE/INT8/BF16 dies with SIGILL at the first `tilezero` of
    ggml_backend_amx_mul_mat (on Q4_K and Q8_0 files alike), although cpuid
    reports AMX, XCR0 enables the tile state and arch_prctl grants it to the
    process. So the tiles are not used even where cpuid reports them.
    """
    f = cpu_flags()
    on = ["GGML_AVX", "GGML_AVX2", "GGML_FMA", "GGML_F16C", "GGML_BMI2"]
    names = ["AVX2", "FMA", "F16C"]
    if {"avx512f", "avx512bw", "avx512vl"} <= f:
        on.append("GGML_AVX512")
        names.append("AVX512(F,BW,VL)")
        for flag, opt, name in (("avx512_vnni", "GGML_AVX512_VNNI", "AVX512-VNNI"),
                                ("avx512_bf16", "GGML_AVX512_BF16", "AVX512-BF16"),
                                ("avx512vbmi", "GGML_AVX512_VBMI", "AVX512-VBMI")):
            if flag in f:
                on.append(opt)
                names.append(name)
    if "avx_vnni" in f:
        on.append("GGML_AVX_VNNI")
        names.append("AVX-VNNI")
    off = ["GGML_NATIVE", "GGML_AMX_TILE", "GGML_AMX_INT8", "GGML_AMX_BF16"]
    args = " ".join([f"-D{o}=ON" for o in on] + [f"-D{o}=OFF" for o in off])
    tag = "-".join(n.split("(")[0].lower() for n in names[:1] + names[3:]) or "avx2"
    return args, tag, names


LLAMA_CMAKE_ARGS, LLAMA_TAG, LLAMA_SETS = llama_build()
# One venv per instruction-set choice: a venv built on another machine is not reused.
LLAMA_VENV = ROOT / "build" / f"bench-llama-venv-{LLAMA_TAG}"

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
                  "peak_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                  "system_info": llama_cpp.llama_print_system_info().decode(errors="replace").strip()}))
"""


def ensure_llama():
    py = LLAMA_VENV / "bin" / "python"
    if py.exists() and subprocess.run([py, "-c", "import llama_cpp"], capture_output=True).returncode == 0:
        return py
    print(f"installing llama-cpp-python {LLAMA_VERSION} from source into {LLAMA_VENV} (takes a while)\n"
          f"  CMAKE_ARGS={LLAMA_CMAKE_ARGS}", flush=True)
    subprocess.run([sys.executable, "-m", "venv", LLAMA_VENV], check=True)
    env = dict(os.environ, CMAKE_ARGS=LLAMA_CMAKE_ARGS,
               CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
    subprocess.run([py, "-m", "pip", "install", "-q", "--no-cache-dir", "numpy", "--no-binary", "llama-cpp-python",
                    f"llama-cpp-python=={LLAMA_VERSION}"], check=True, env=env)
    return py


def last_json(out):
    return json.loads([line for line in out.splitlines() if line.startswith("{")][-1])


def ensure_model(script, path, kind, cwd=None):
    """Writes path with bench/SCRIPT (random weights of quant type kind) unless it exists."""
    if not path.exists():
        MODELS.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, ROOT / "bench" / script, path, kind], check=True, cwd=cwd)
    return path


def parse_args(prompt, types):
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,4,8", help="thread counts, comma-separated")
    ap.add_argument("--prompt", type=int, default=prompt)
    ap.add_argument("--decode", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--types", default=types)
    return ap.parse_args()


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def compare(args, bench_name, model_of, kv_mib_of=lambda positions: 0.0, prefill_target=None):
    """Runs build/cpp/bench/BENCH_NAME and llama.cpp in alternation on each
    type's file (model_of(kind)) at each thread count and prints the best
    figures of each, their ratio, peak memory against the file (plus
    kv_mib_of(P + D) MiB of cache), how closely the last logits agree, and
    the load average around each measurement (the machine may be shared)."""
    bench = ROOT / "build" / "cpp" / "bench" / bench_name
    if not bench.exists():
        sys.exit(f"build {bench_name} first: QEL_JOBS=4 scripts/build.sh")
    llama_py = ensure_llama()
    rng = random.Random(7)
    ids = [rng.randrange(151643) for _ in range(args.prompt + args.decode)]
    ids_text = ",".join(map(str, ids))
    kv_mib = kv_mib_of(args.prompt + args.decode)
    thread_counts = [int(t) for t in str(args.threads).split(",")]
    print(f"llama.cpp {LLAMA_VERSION} built for: {', '.join(LLAMA_SETS)} (AMX off)")
    print(f"  CMAKE_ARGS={LLAMA_CMAKE_ARGS}")
    shown = False
    print(f"prompt {args.prompt}, decode {args.decode}, best of {args.rounds} rounds, threads {thread_counts}")
    for kind in args.types.split(","):
        model = model_of(kind)
        file_mib = model.stat().st_size / 2**20
        for threads in thread_counts:
            best = {"qel": {}, "llama.cpp": {}}
            loads = [load_average()]
            with tempfile.TemporaryDirectory() as tmp:
                qel_logits, llama_logits = Path(tmp) / "qel.f32", Path(tmp) / "llama.f32"
                for _ in range(args.rounds):
                    q = subprocess.run([bench, model, "--threads", str(threads), "--prompt", str(args.prompt),
                                        "--decode", str(args.decode), "--runs", "1", "--logits", qel_logits],
                                       capture_output=True, text=True, check=True,
                                       env=dict(os.environ, QEL_BENCH_IDS=ids_text))
                    l = subprocess.run([llama_py, "-c", LLAMA_RUN, model, str(threads), str(args.prompt),
                                        str(args.decode), "1", ids_text, llama_logits],
                                       capture_output=True, text=True, check=True)
                    for name, r in (("qel", last_json(q.stdout)), ("llama.cpp", last_json(l.stdout))):
                        for k in ("prefill_tps", "decode_tps"):
                            best[name][k] = max(best[name].get(k, 0.0), r[k])
                        for k in ("peak_rss_mib", "load_rss_mib", "load_s"):
                            if k in r:
                                best[name][k] = max(best[name].get(k, 0.0), r[k])
                        for k in ("kernels", "gemm", "system_info"):
                            if k in r:
                                best[name][k] = r[k]
                    loads.append(load_average())
                a, b = np.fromfile(qel_logits, "<f4"), np.fromfile(llama_logits, "<f4")
            if not shown:
                print(f"qel kernels: rows {best['qel'].get('kernels', '?')}, matrix-matrix {best['qel'].get('gemm', '?')}")
                print(f"llama.cpp system info: {best['llama.cpp'].get('system_info', '?')}")
                shown = True
            cos = float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))
            top_a, top_b = set(np.argsort(-a)[:10]), set(np.argsort(-b)[:10])
            if kv_mib:
                print(f"\n{kind}: {model.name}, {file_mib:.1f} MiB, kv cache {kv_mib:.1f} MiB, {threads} threads, "
                      f"load average {' -> '.join(loads)}")
                against = "RSS/(file+kv)"
            else:
                print(f"\n{kind}: {model.name}, {file_mib:.1f} MiB, {threads} threads, load average {' -> '.join(loads)}")
                against = "RSS/file"
            print(f"  {'':10} {'prefill tok/s':>14} {'decode tok/s':>13} {'peak RSS MiB':>13} {against:>14} "
                  f"{'load s':>7}")
            for name in ("qel", "llama.cpp"):
                r = best[name]
                print(f"  {name:10} {r['prefill_tps']:14.1f} {r['decode_tps']:13.2f} {r['peak_rss_mib']:13.1f} "
                      f"{r['peak_rss_mib'] / (file_mib + kv_mib):14.3f} {r.get('load_s', 0.0):7.2f}")
            if "load_rss_mib" in best["qel"]:
                print(f"  qel after load: {best['qel']['load_rss_mib']:.1f} MiB RSS "
                      f"({best['qel']['load_rss_mib'] / (file_mib + kv_mib):.3f} x)")
            q, l = best["qel"], best["llama.cpp"]
            target = f" (target >= {prefill_target})" if prefill_target is not None else ""
            print(f"  qel/llama.cpp: prefill {q['prefill_tps'] / l['prefill_tps']:.2f}x{target}, "
                  f"decode {q['decode_tps'] / l['decode_tps']:.2f}x (target >= 1.3)")
            print(f"  last logits: cosine {cos:.4f}, top-10 overlap {len(top_a & top_b)}/10, "
                  f"argmax {'same' if a.argmax() == b.argmax() else 'differs'}")
