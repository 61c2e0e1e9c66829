"""Writes a small "qwen3moe" GGUF file with random weights, for moe_bench.

    .venv/bin/python bench/moe_make_model.py OUT.gguf q8_0|q4_k

A Qwen3 mixture-of-experts network scaled down: the attention and vocabulary
of bench/qwen3_make_model.py (hidden 1024, 16 query and 8 key/value heads of
128, vocabulary 151936 with its synthetic byte-level BPE vocabulary so that
llama.cpp can load the file), 8 blocks of 32 experts of width 512, 4 chosen
per token. q8_0 stores every matrix as Q8_0; q4_k uses Q4_K with ffn_down,
attn_v and the tied embedding in Q6_K.
"""
import sys

import numpy as np
from gguf import GGMLQuantizationType as T, GGUFWriter

import qwen3_make_model as q3

BLOCKS, EXPERTS, USED, INTER = 8, 32, 4, 512


def main():
    out, kind = sys.argv[1], sys.argv[2]
    mat, vd, embd = {"q8_0": (T.Q8_0, T.Q8_0, T.Q8_0), "q4_k": (T.Q4_K, T.Q6_K, T.Q6_K)}[kind]
    w = GGUFWriter(out, "qwen3moe")
    a = "qwen3moe."
    w.add_uint32(a + "attention.head_count", q3.HEADS)
    w.add_uint32(a + "attention.head_count_kv", q3.KV_HEADS)
    w.add_uint32(a + "attention.key_length", q3.HEAD_DIM)
    w.add_uint32(a + "attention.value_length", q3.HEAD_DIM)
    w.add_uint32(a + "block_count", BLOCKS)
    w.add_uint32(a + "embedding_length", q3.HIDDEN)
    w.add_uint32(a + "feed_forward_length", INTER)
    w.add_uint32(a + "expert_feed_forward_length", INTER)
    w.add_uint32(a + "context_length", q3.CONTEXT)
    w.add_float32(a + "attention.layer_norm_rms_epsilon", 1e-6)
    w.add_float32(a + "rope.freq_base", 1000000.0)
    w.add_uint32(a + "expert_count", EXPERTS)
    w.add_uint32(a + "expert_used_count", USED)
    q3.add_vocab(w)

    def tensor(name, qtype, rows, cols):
        w.add_tensor(name, q3.random_matrix(qtype, rows, cols), raw_dtype=qtype)

    def packed(name, qtype, rows, cols):
        raw = q3.random_matrix(qtype, EXPERTS * rows, cols)
        w.add_tensor(name, raw.reshape(EXPERTS, rows, -1), raw_dtype=qtype)

    def norm(name, n):
        w.add_tensor(name, np.ones(n, dtype=np.float32))

    tensor("token_embd.weight", embd, q3.VOCAB, q3.HIDDEN)
    norm("output_norm.weight", q3.HIDDEN)
    for i in range(BLOCKS):
        p = f"blk.{i}"
        norm(p + ".attn_norm.weight", q3.HIDDEN)
        norm(p + ".ffn_norm.weight", q3.HIDDEN)
        norm(p + ".attn_q_norm.weight", q3.HEAD_DIM)
        norm(p + ".attn_k_norm.weight", q3.HEAD_DIM)
        tensor(p + ".attn_q.weight", mat, q3.HEADS * q3.HEAD_DIM, q3.HIDDEN)
        tensor(p + ".attn_k.weight", mat, q3.KV_HEADS * q3.HEAD_DIM, q3.HIDDEN)
        tensor(p + ".attn_v.weight", vd, q3.KV_HEADS * q3.HEAD_DIM, q3.HIDDEN)
        tensor(p + ".attn_output.weight", mat, q3.HIDDEN, q3.HEADS * q3.HEAD_DIM)
        router = (q3.rng.standard_normal((EXPERTS, q3.HIDDEN)) / np.sqrt(q3.HIDDEN)).astype(np.float32)
        w.add_tensor(p + ".ffn_gate_inp.weight", router)
        packed(p + ".ffn_gate_exps.weight", mat, INTER, q3.HIDDEN)
        packed(p + ".ffn_up_exps.weight", mat, INTER, q3.HIDDEN)
        packed(p + ".ffn_down_exps.weight", vd, q3.HIDDEN, INTER)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
