"""Mixture-of-experts decode speed beside llama.cpp on the same file and thread count.

    .venv/bin/python bench/moe_peers.py [--threads 1,4,8] [--prompt P] [--decode D] [--rounds R] [--types q8_0,q4_k]

Writes small "qwen3moe" files with random weights (bench/moe_make_model.py)
into build/bench-models, installs llama-cpp-python into its own venv as
bench/qwen3_peers.py does (built for the best instruction set of this
machine), then runs, at each thread count, in alternation for R rounds,
build/cpp/bench/moe_bench and llama.cpp on the same token ids: prefill of P
ids, then D single-id decode steps. Prints the best prefill and decode tokens
per second of each, their ratio, each process's peak resident memory against
the file size, and how closely the two engines' last logits agree. The
harness is bench/decoder_peers.py, shared with bench/qwen3_peers.py.
Build qel first: QEL_JOBS=4 scripts/build.sh.
"""
import decoder_peers as peers


def main():
    args = peers.parse_args(prompt=64, types="q4_k")
    peers.compare(
        args, "moe_bench",
        lambda kind: peers.ensure_model("moe_make_model.py", peers.MODELS / f"moe-{kind}.gguf", kind,
                                        cwd=peers.ROOT / "bench"))


if __name__ == "__main__":
    main()
