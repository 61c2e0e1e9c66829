"""Writes tiny Qwen3 mixture-of-experts GGUF models and their expected logits.

Used by backend_moe_test.cpp, which runs it at test time:

    .venv/bin/python qel-inference/tests/moe_models.py OUT_DIR [NAME ...]

For each model NAME it writes OUT_DIR/NAME.gguf ("qwen3moe" keys and tensor
names, shapes scaled down) and OUT_DIR/NAME.logits: float32 logits of the last
position of the prompt prefixes of lengths 1, 5 and 9 (qwen3_models.PROMPT),
from the numpy forward pass of qwen3_models.py in float64 with a sparse
feed-forward: softmax router, stable descending choice of the top experts,
weights renormalised to sum 1, chosen indices at or above expert_count skipped.
"""
import sys
from pathlib import Path

import numpy as np
from gguf import GGMLQuantizationType as T, GGUFWriter

import qwen3_models as q3
from qwen3_models import HIDDEN, HEADS, KV_HEADS, HEAD_DIM, VOCAB, BLOCKS, CONTEXT, EPS, ROPE_BASE, PROMPT, PREFIXES

EXPERTS, TOP_K, INTER = 8, 2, 256

# name: dict of what differs from the plain F32 model
MODELS = {
    "moe_f32": {},
    "moe_f16": {"mat": T.F16, "exp": T.F16, "down": T.F16},
    "moe_q8_0": {"mat": T.Q8_0, "exp": T.Q8_0, "down": T.Q8_0, "embd": T.Q8_0},
    "moe_q4_k": {"mat": T.Q4_K, "exp": T.Q4_K, "down": T.Q6_K, "embd": T.Q6_K},
    # Every router logit 0: all probabilities equal, so the lowest indices win.
    "moe_tie": {"router_zero": True, "top_k": 3},
    # A router wider than expert_count: chosen indices 8 and 9 are skipped; with
    # one expert per token some positions get no feed-forward output at all.
    "moe_wide_router": {"router_width": 10, "top_k": 1, "router_scale": 3.0},
    # expert_count 0: dense feed-forward blocks.
    "moe_dense": {"experts": 0},
    # No output.weight / an unreadable one: token_embd.weight is the output matrix.
    "moe_no_output": {"output": None},
    "moe_bad_output": {"output": "bad"},
    "moe_blocks0": {"blocks": 0},
}


def sparse_ffn(experts, top_k, skipped):
    def ffn(W, p, m):
        logits = m @ W[p + ".ffn_gate_inp.weight"].T
        probs = np.exp(logits - logits.max(axis=-1, keepdims=True))
        probs /= probs.sum(axis=-1, keepdims=True)
        out = np.zeros_like(m)
        for t in range(m.shape[0]):
            idx = np.argsort(-probs[t], kind="stable")[:top_k]
            w = probs[t, idx] / probs[t, idx].sum()
            kept = [(e, we) for e, we in zip(idx, w) if e < experts]
            if not kept:
                skipped.append(t)
            for e, we in kept:
                g = W[p + ".ffn_gate_exps.weight"][e] @ m[t]
                u = W[p + ".ffn_up_exps.weight"][e] @ m[t]
                out[t] += we * (W[p + ".ffn_down_exps.weight"][e] @ (g / (1.0 + np.exp(-g)) * u))
        return out
    return ffn


def write_model(path, rng, spec):
    mat_t, exp_t, down_t = spec.get("mat", T.F32), spec.get("exp", T.F32), spec.get("down", T.F32)
    embd_t = spec.get("embd", T.F32)
    experts = spec.get("experts", EXPERTS)
    top_k = spec.get("top_k", TOP_K)
    width = spec.get("router_width", experts)
    blocks = spec.get("blocks", BLOCKS)
    output = spec.get("output", "own")
    w = GGUFWriter(str(path), "qwen3moe")
    a = "qwen3moe."
    w.add_uint32(a + "attention.head_count", HEADS)
    w.add_uint32(a + "attention.head_count_kv", KV_HEADS)
    w.add_uint32(a + "attention.key_length", HEAD_DIM)
    w.add_uint32(a + "block_count", blocks)
    w.add_uint32(a + "embedding_length", HIDDEN)
    w.add_float32(a + "attention.layer_norm_rms_epsilon", EPS)
    w.add_uint32(a + "context_length", CONTEXT)
    w.add_float32(a + "rope.freq_base", ROPE_BASE)
    w.add_uint32(a + "expert_count", experts)
    w.add_uint32(a + "expert_used_count", top_k)
    tensors = {}

    def mat(name, t, rows, cols):
        tensors[name] = q3.make_matrix(rng, t, rows, cols)

    def packed(name, t, rows, cols):
        stored, raw, f64 = q3.make_matrix(rng, t, experts * rows, cols)
        tensors[name] = (stored.reshape(experts, rows, -1), raw, f64.reshape(experts, rows, cols))

    def vec(name, n):
        v = (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32)
        tensors[name] = (v, None, v.astype(np.float64))

    mat("token_embd.weight", embd_t, VOCAB, HIDDEN)
    vec("output_norm.weight", HIDDEN)
    if output == "own":
        mat("output.weight", mat_t, VOCAB, HIDDEN)
    elif output == "bad":
        mat("output.weight", T.F32, VOCAB, HIDDEN + 32)
    for i in range(blocks):
        p = f"blk.{i}"
        vec(p + ".attn_norm.weight", HIDDEN)
        mat(p + ".attn_q.weight", mat_t, HEADS * HEAD_DIM, HIDDEN)
        mat(p + ".attn_k.weight", mat_t, KV_HEADS * HEAD_DIM, HIDDEN)
        mat(p + ".attn_v.weight", mat_t, KV_HEADS * HEAD_DIM, HIDDEN)
        mat(p + ".attn_output.weight", mat_t, HIDDEN, HEADS * HEAD_DIM)
        vec(p + ".attn_q_norm.weight", HEAD_DIM)
        vec(p + ".attn_k_norm.weight", HEAD_DIM)
        vec(p + ".ffn_norm.weight", HIDDEN)
        if experts == 0:
            mat(p + ".ffn_gate.weight", mat_t, INTER, HIDDEN)
            mat(p + ".ffn_up.weight", mat_t, INTER, HIDDEN)
            mat(p + ".ffn_down.weight", down_t, HIDDEN, INTER)
            continue
        r = (rng.standard_normal((width, HIDDEN)) * spec.get("router_scale", 0.3)).astype(np.float32)
        if spec.get("router_zero"):
            r[:] = 0.0
        tensors[p + ".ffn_gate_inp.weight"] = (r, None, r.astype(np.float64))
        packed(p + ".ffn_gate_exps.weight", exp_t, INTER, HIDDEN)
        packed(p + ".ffn_up_exps.weight", exp_t, INTER, HIDDEN)
        packed(p + ".ffn_down_exps.weight", down_t, HIDDEN, INTER)
    for name, (stored, raw, _) in tensors.items():
        w.add_tensor(name, stored, raw_dtype=raw)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    W = {name: f64 for name, (_, _, f64) in tensors.items()}
    if output != "own":
        W.pop("output.weight", None)
    return W, experts, top_k, blocks


def main():
    out = Path(sys.argv[1])
    wanted = set(sys.argv[2:])
    out.mkdir(parents=True, exist_ok=True)
    for seed, (name, spec) in enumerate(MODELS.items()):
        if wanted and name not in wanted:
            continue
        rng = np.random.default_rng(2000 + seed)
        W, experts, top_k, blocks = write_model(out / f"{name}.gguf", rng, spec)
        skipped = []
        ffn = q3.dense_ffn if experts == 0 else sparse_ffn(experts, top_k, skipped)
        logits = [q3.reference_logits(W, PROMPT[:k], blocks=blocks, ffn=ffn) for k in PREFIXES]
        if name == "moe_wide_router" and not skipped:
            raise SystemExit("moe_wide_router: no position chose only skipped experts; change the seed")
        np.asarray(logits, dtype="<f4").tofile(out / f"{name}.logits")
    np.asarray(PROMPT, dtype="<u4").tofile(out / "prompt.ids")


if __name__ == "__main__":
    main()
