"""Dense Qwen3 speed beside llama.cpp on the same files and thread count.

    .venv/bin/python bench/qwen3_peers.py [--threads 1,4,8] [--prompt P] [--decode D] [--rounds R] [--types q8_0,q4_k]

Writes Qwen3-0.6B-shaped files with random weights (bench/qwen3_make_model.py)
into build/bench-models, installs llama-cpp-python (built from source on this
machine for the best instruction set it has, AVX-512 and its extensions
included; see decoder_peers.llama_build) into its own venv
build/bench-llama-venv-{sets} on first use, then runs, at each thread count, in
alternation for R rounds, build/cpp/bench/qwen3_bench and llama.cpp on the
same token ids: prefill of P ids, then D single-id decode steps. Prints the
instruction sets each side uses, then the best
prefill and decode tokens per second of each, their ratio, each process's peak
resident memory against the file size plus key/value cache, and how closely
the two engines' last logits agree (they run the same network). The harness
is bench/decoder_peers.py, shared with bench/moe_peers.py.
Build qel first: QEL_JOBS=4 scripts/build.sh.
"""
import decoder_peers as peers


def main():
    args = peers.parse_args(prompt=128, types="q8_0,q4_k")
    peers.compare(
        args, "qwen3_bench",
        lambda kind: peers.ensure_model("qwen3_make_model.py", peers.MODELS / f"qwen3-0.6b-{kind}.gguf", kind),
        # F32 keys and values of 28 blocks × 8 key/value heads × 128 per position
        kv_mib_of=lambda positions: 28 * 8 * 128 * 2 * 4 * positions / 2**20,
        prefill_target=1.0)


if __name__ == "__main__":
    main()
