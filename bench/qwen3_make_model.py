"""Writes a Qwen3-0.6B-shaped GGUF file with random weights, for qwen3_bench.

    .venv/bin/python bench/qwen3_make_model.py OUT.gguf q8_0|q4_k|f16

Shapes and hyper-parameters are those of Qwen3-0.6B (28 blocks, hidden 1024,
16 query and 8 key/value heads of 128, feed-forward 3072, vocabulary 151936,
tied output). q8_0 stores every matrix as Q8_0; q4_k follows the usual
"Q4_K_M" mix: Q4_K matrices, with attn_v, ffn_down and the embedding (which
is also the output matrix) in Q6_K; f16 stores every matrix as F16 (the way
embedding models such as Qwen3-Embedding-0.6B are also shipped). A synthetic byte-level BPE vocabulary is
included so that llama.cpp, the speed reference, can load the same file.
"""
import sys

import numpy as np
from gguf import GGMLQuantizationType as T, GGUFWriter, quants

HIDDEN, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB, BLOCKS, CONTEXT = 1024, 16, 8, 128, 3072, 151936, 28, 40960

rng = np.random.default_rng(0)


def random_matrix(qtype, rows, cols):
    if qtype == T.F16:
        return (rng.standard_normal((rows, cols), dtype=np.float32) / np.sqrt(cols)).astype(np.float16)
    block_elems, block_bytes = quants.GGML_QUANT_SIZES[qtype]
    nb = rows * cols // block_elems
    raw = rng.integers(0, 256, size=(nb, block_bytes), dtype=np.uint8)
    scale = 1.0 / np.sqrt(cols)
    if qtype == T.Q8_0:
        raw[:, 0:2] = np.full(nb, scale / 64, np.float16).view(np.uint8).reshape(nb, 2)
    elif qtype == T.Q4_K:
        raw[:, 0:2] = np.full(nb, scale / 256, np.float16).view(np.uint8).reshape(nb, 2)
        raw[:, 2:4] = np.full(nb, scale / 64, np.float16).view(np.uint8).reshape(nb, 2)
    elif qtype == T.Q6_K:
        raw[:, 208:210] = np.full(nb, scale / 1024, np.float16).view(np.uint8).reshape(nb, 2)
    return raw.reshape(rows, -1)


def byte_tokens():
    # The byte-to-character table of byte-level BPE vocabularies.
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return [chr(c) for _, c in sorted(zip(bs, cs))]


def add_vocab(w):
    tokens = byte_tokens()
    letters = "abcdefghijklmnopqrstuvwxyz"
    pairs = [a + b for a in letters for b in letters]
    tokens += pairs
    specials = {151643: "<|endoftext|>", 151644: "<|im_start|>", 151645: "<|im_end|>"}
    while len(tokens) < VOCAB:
        i = len(tokens)
        tokens.append(specials.get(i, f"x{i}"))
    types = [3 if i in specials else 1 for i in range(VOCAB)]
    w.add_string("tokenizer.ggml.model", "gpt2")
    w.add_string("tokenizer.ggml.pre", "qwen2")
    w.add_array("tokenizer.ggml.tokens", tokens)
    w.add_array("tokenizer.ggml.token_type", types)
    w.add_array("tokenizer.ggml.merges", [f"{p[0]} {p[1]}" for p in pairs])
    w.add_uint32("tokenizer.ggml.eos_token_id", 151645)
    w.add_uint32("tokenizer.ggml.padding_token_id", 151643)
    w.add_uint32("tokenizer.ggml.bos_token_id", 151643)
    w.add_bool("tokenizer.ggml.add_bos_token", False)


def main():
    out, kind = sys.argv[1], sys.argv[2]
    mat, vd, embd = {
        "q8_0": (T.Q8_0, T.Q8_0, T.Q8_0),
        "q4_k": (T.Q4_K, T.Q6_K, T.Q6_K),
        "f16": (T.F16, T.F16, T.F16),
    }[kind]
    w = GGUFWriter(out, "qwen3")
    w.add_uint32("qwen3.attention.head_count", HEADS)
    w.add_uint32("qwen3.attention.head_count_kv", KV_HEADS)
    w.add_uint32("qwen3.attention.key_length", HEAD_DIM)
    w.add_uint32("qwen3.attention.value_length", HEAD_DIM)
    w.add_uint32("qwen3.block_count", BLOCKS)
    w.add_uint32("qwen3.embedding_length", HIDDEN)
    w.add_uint32("qwen3.feed_forward_length", FFN)
    w.add_uint32("qwen3.context_length", CONTEXT)
    w.add_float32("qwen3.attention.layer_norm_rms_epsilon", 1e-6)
    w.add_float32("qwen3.rope.freq_base", 1000000.0)
    add_vocab(w)

    def tensor(name, qtype, rows, cols):
        m = random_matrix(qtype, rows, cols)
        if qtype == T.F16:
            w.add_tensor(name, m)
        else:
            w.add_tensor(name, m, raw_dtype=qtype)

    def norm(name, n):
        w.add_tensor(name, np.ones(n, dtype=np.float32))

    tensor("token_embd.weight", embd, VOCAB, HIDDEN)
    norm("output_norm.weight", HIDDEN)
    for i in range(BLOCKS):
        p = f"blk.{i}"
        norm(p + ".attn_norm.weight", HIDDEN)
        norm(p + ".ffn_norm.weight", HIDDEN)
        norm(p + ".attn_q_norm.weight", HEAD_DIM)
        norm(p + ".attn_k_norm.weight", HEAD_DIM)
        tensor(p + ".attn_q.weight", mat, HEADS * HEAD_DIM, HIDDEN)
        tensor(p + ".attn_k.weight", mat, KV_HEADS * HEAD_DIM, HIDDEN)
        tensor(p + ".attn_v.weight", vd, KV_HEADS * HEAD_DIM, HIDDEN)
        tensor(p + ".attn_output.weight", mat, HIDDEN, HEADS * HEAD_DIM)
        tensor(p + ".ffn_gate.weight", mat, FFN, HIDDEN)
        tensor(p + ".ffn_up.weight", mat, FFN, HIDDEN)
        tensor(p + ".ffn_down.weight", vd, HIDDEN, FFN)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
