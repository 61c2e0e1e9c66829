"""Writes tiny dense Qwen3 GGUF models and their expected logits.

Used by backend_qwen3_test.cpp, which runs it at test time:

    .venv/bin/python qel-inference/tests/qwen3_models.py OUT_DIR [NAME ...]

For each model NAME it writes OUT_DIR/NAME.gguf (the real Qwen3 keys and
tensor names, shapes scaled down, weights of the named types) and
OUT_DIR/NAME.logits: float32 logits of the last position of the prompt
prefixes of lengths 1, 5 and len(PROMPT), computed by an independent numpy
forward pass in float64 over the weights as the `gguf` package dequantizes
them. It also writes the defective files of the loader's table (bad_*.gguf).
With NAMEs (such as q8_0 or bad_no_block_count) only those files are written.
"""
import sys
from pathlib import Path

import numpy as np
from gguf import GGMLQuantizationType as T, GGUFReader, GGUFWriter, quants

HIDDEN, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB, BLOCKS, CONTEXT = 256, 8, 2, 64, 512, 101, 2, 40
EPS, ROPE_BASE = 1e-6, 10000.0
PROMPT = [3, 17, 99, 0, 42, 42, 7, 100, 55]
PREFIXES = (1, 5, len(PROMPT))

# name: (type of the attention/ffn matrices, of v and down, of token_embd, of output or None for tied)
MODELS = {
    "f32": (T.F32, T.F32, T.F32, T.F32),
    "f16": (T.F16, T.F16, T.F16, None),
    "bf16": (T.BF16, T.BF16, T.F32, T.BF16),
    "q8_0": (T.Q8_0, T.Q8_0, T.Q8_0, None),
    "q4_0": (T.Q4_0, T.Q4_0, T.Q8_0, T.Q4_0),
    "q4_k_m": (T.Q4_K, T.Q6_K, T.Q4_K, T.Q6_K),
    "q5_k": (T.Q5_K, T.Q5_K, T.Q5_K, None),
    "q6_k": (T.Q6_K, T.Q6_K, T.Q6_K, T.Q6_K),
}


# A small word-level tokenizer for the tiny models: letters and "ab", split on
# whitespace, with the chat markup tokens added as special tokens.
TOKENIZER = """{
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 99, "content": "<|endoftext|>", "single_word": false, "lstrip": false, "rstrip": false,
     "normalized": false, "special": true},
    {"id": 100, "content": "<|im_end|>", "single_word": false, "lstrip": false, "rstrip": false,
     "normalized": false, "special": true}],
  "normalizer": null, "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": null, "decoder": null,
  "model": {"type": "BPE", "dropout": null, "unk_token": null, "continuing_subword_prefix": null,
            "end_of_word_suffix": null, "fuse_unk": false, "byte_fallback": false,
            "vocab": {%s, "ab": 26}, "merges": ["a b"]}
}""" % ", ".join(f'"{chr(97 + i)}": {i}' for i in range(26))


def k_quant_blocks(rng, qtype, rows, cols):
    """Random K-quant rows with zero-mean values of about 0.05."""
    nb = rows * cols // 256
    size = quants.GGML_QUANT_SIZES[qtype][1]
    raw = rng.integers(0, 256, size=(nb, size), dtype=np.uint8)
    if qtype in (T.Q4_K, T.Q5_K):
        # Equal scales and mins, dmin = d * mid-level: every sub-block is centred on 0.
        # scale bytes start at 4: mins' bytes (8..11) copy the scales' (4..7), the
        # shared nibble bytes (12..15) repeat their low nibble.
        raw[:, 8:12] = raw[:, 4:8]
        low = raw[:, 12:16] & 0x0F
        raw[:, 12:16] = low | (low << 4)
        d = rng.uniform(0.0003, 0.0006, size=nb).astype(np.float32)
        mid = 7.5 if qtype == T.Q4_K else 15.5
        raw[:, 0:2] = d.astype(np.float16).view(np.uint8).reshape(nb, 2)
        raw[:, 2:4] = (d * mid).astype(np.float16).view(np.uint8).reshape(nb, 2)
    else:  # Q6_K
        d = rng.uniform(0.00003, 0.00008, size=nb).astype(np.float16)
        raw[:, 208:210] = d.view(np.uint8).reshape(nb, 2)
    return raw.reshape(rows, -1)


def make_matrix(rng, qtype, rows, cols):
    """(stored array, raw_dtype, float64 weights as the gguf package reads them)."""
    if qtype in (T.Q4_K, T.Q5_K, T.Q6_K):
        raw = k_quant_blocks(rng, qtype, rows, cols)
        return raw, qtype, quants.dequantize(raw, qtype).astype(np.float64).reshape(rows, cols)
    x = (rng.standard_normal((rows, cols)) * 0.05).astype(np.float32)
    if qtype == T.F32:
        return x, None, x.astype(np.float64)
    if qtype == T.F16:
        h = x.astype(np.float16)
        return h, None, h.astype(np.float64)
    q = quants.quantize(x, qtype)
    return q, qtype, quants.dequantize(q, qtype).astype(np.float64).reshape(rows, cols)


def rms_norm(x, w):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + EPS) * w


def dense_ffn(W, p, m):
    g = m @ W[p + ".ffn_gate.weight"].T
    u = m @ W[p + ".ffn_up.weight"].T
    return (g / (1.0 + np.exp(-g)) * u) @ W[p + ".ffn_down.weight"].T


def reference_logits(W, ids, blocks=BLOCKS, ffn=dense_ffn):
    """ffn(W, "blk.{i}", normed rows) gives a block's feed-forward output."""
    n = len(ids)
    half = HEAD_DIM // 2
    x = W["token_embd.weight"][ids]
    f = np.array([1.0 / np.float32(ROPE_BASE ** (2 * j / HEAD_DIM)) for j in range(half)], dtype=np.float32)
    ang = np.arange(n, dtype=np.float32)[:, None] * f[None, :]
    cos, sin = np.cos(ang).astype(np.float64), np.sin(ang).astype(np.float64)

    def rope(t):  # (n, heads, hd)
        a, b = t[..., :half], t[..., half:]
        c, s = cos[:, None, :], sin[:, None, :]
        return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)

    mask = np.triu(np.full((n, n), -np.inf), 1)
    group = HEADS // KV_HEADS
    for i in range(blocks):
        p = f"blk.{i}"
        h = rms_norm(x, W[p + ".attn_norm.weight"])
        q = (h @ W[p + ".attn_q.weight"].T).reshape(n, HEADS, HEAD_DIM)
        k = (h @ W[p + ".attn_k.weight"].T).reshape(n, KV_HEADS, HEAD_DIM)
        v = (h @ W[p + ".attn_v.weight"].T).reshape(n, KV_HEADS, HEAD_DIM)
        q = rope(rms_norm(q, W[p + ".attn_q_norm.weight"]))
        k = rope(rms_norm(k, W[p + ".attn_k_norm.weight"]))
        out = np.zeros((n, HEADS, HEAD_DIM))
        for hh in range(HEADS):
            s = q[:, hh, :] @ k[:, hh // group, :].T / np.sqrt(HEAD_DIM) + mask
            s = np.exp(s - s.max(axis=-1, keepdims=True))
            s /= s.sum(axis=-1, keepdims=True)
            out[:, hh, :] = s @ v[:, hh // group, :]
        x = x + out.reshape(n, HEADS * HEAD_DIM) @ W[p + ".attn_output.weight"].T
        x = x + ffn(W, p, rms_norm(x, W[p + ".ffn_norm.weight"]))
    last = rms_norm(x[-1], W["output_norm.weight"])
    out_w = W.get("output.weight", W["token_embd.weight"])
    return last @ out_w.T


def write_model(path, rng, types, tweak=None, arch="qwen3"):
    mat_t, vd_t, embd_t, out_t = types
    w = GGUFWriter(str(path), arch if isinstance(arch, str) else "qwen3")
    if not isinstance(arch, str):  # None: no architecture key; an int: a key of another type
        del w.kv_data[0]["general.architecture"]
        if arch is not None:
            w.add_uint32("general.architecture", arch)
    keys = {
        "qwen3.attention.head_count": ("u32", HEADS),
        "qwen3.attention.head_count_kv": ("u32", KV_HEADS),
        "qwen3.attention.key_length": ("u32", HEAD_DIM),
        "qwen3.block_count": ("u32", BLOCKS),
        "qwen3.embedding_length": ("u32", HIDDEN),
        "qwen3.context_length": ("u32", CONTEXT),
        "qwen3.attention.layer_norm_rms_epsilon": ("f32", EPS),
        "qwen3.rope.freq_base": ("f32", ROPE_BASE),
    }
    tensors = {}  # name -> (stored, raw_dtype, float64)

    def mat(name, t, rows, cols):
        tensors[name] = make_matrix(rng, t, rows, cols)

    def vec(name, n):
        v = (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32)
        tensors[name] = (v, None, v.astype(np.float64))

    mat("token_embd.weight", embd_t, VOCAB, HIDDEN)
    vec("output_norm.weight", HIDDEN)
    if out_t is not None:
        mat("output.weight", out_t, VOCAB, HIDDEN)
    for i in range(BLOCKS):
        p = f"blk.{i}"
        vec(p + ".attn_norm.weight", HIDDEN)
        mat(p + ".attn_q.weight", mat_t, HEADS * HEAD_DIM, HIDDEN)
        mat(p + ".attn_k.weight", mat_t, KV_HEADS * HEAD_DIM, HIDDEN)
        mat(p + ".attn_v.weight", vd_t, KV_HEADS * HEAD_DIM, HIDDEN)
        mat(p + ".attn_output.weight", mat_t, HIDDEN, HEADS * HEAD_DIM)
        vec(p + ".attn_q_norm.weight", HEAD_DIM)
        vec(p + ".attn_k_norm.weight", HEAD_DIM)
        vec(p + ".ffn_norm.weight", HIDDEN)
        mat(p + ".ffn_gate.weight", mat_t, FFN, HIDDEN)
        mat(p + ".ffn_up.weight", mat_t, FFN, HIDDEN)
        mat(p + ".ffn_down.weight", vd_t, HIDDEN, FFN)
    if tweak is not None:
        tweak(keys, tensors)
    for k, (kind, val) in keys.items():
        {"u32": w.add_uint32, "u64": w.add_uint64, "i32": w.add_int32, "f32": w.add_float32}[kind](k, val)
    for name, (stored, raw, _) in tensors.items():
        w.add_tensor(name, stored, raw_dtype=raw)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return {name: f64 for name, (_, _, f64) in tensors.items()}


def main():
    out = Path(sys.argv[1])
    wanted = set(sys.argv[2:])
    out.mkdir(parents=True, exist_ok=True)
    for seed, (name, types) in enumerate(MODELS.items()):
        if wanted and name not in wanted:
            continue
        rng = np.random.default_rng(1000 + seed)
        weights = write_model(out / f"{name}.gguf", rng, types)
        logits = [reference_logits(weights, PROMPT[:k]) for k in PREFIXES]
        np.asarray(logits, dtype="<f4").tofile(out / f"{name}.logits")
    np.asarray(PROMPT, dtype="<u4").tofile(out / "prompt.ids")

    # No blocks at all: the logits come from the embedding rows through the final norm.
    if not wanted or "blocks0" in wanted:
        def no_blocks(keys, tensors):
            keys["qwen3.block_count"] = ("u32", 0)
            for name in [n for n in tensors if n.startswith("blk.")]:
                tensors.pop(name)
        weights = write_model(out / "blocks0.gguf", np.random.default_rng(99), MODELS["q8_0"], no_blocks)
        logits = [reference_logits(weights, PROMPT[:k], blocks=0) for k in PREFIXES]
        np.asarray(logits, dtype="<f4").tofile(out / "blocks0.logits")
    (out / "tokenizer.json").write_text(TOKENIZER)

    # The same weights under other "general.architecture" values.
    archs = {"arch_none": None, "arch_u32": 7, "arch_moe": "qwen3moe", "arch_moe_case": "Qwen3MoE"}
    for name, arch in archs.items():
        if not wanted or name in wanted:
            write_model(out / f"{name}.gguf", np.random.default_rng(77), MODELS["q8_0"], arch=arch)
    if not wanted or "arch_llama" in wanted:
        def llama_keys(keys, tensors):
            for k in list(keys):
                keys["llama." + k[len("qwen3."):]] = keys.pop(k)
        write_model(out / "arch_llama.gguf", np.random.default_rng(78), MODELS["q8_0"], llama_keys, arch="llama")

    def drop_key(key):
        return lambda keys, tensors: keys.pop(key)

    def set_key(key, kind, val):
        return lambda keys, tensors: keys.__setitem__(key, (kind, val))

    def drop_tensor(name):
        return lambda keys, tensors: tensors.pop(name)

    def replace_tensor(name, t, rows, cols):
        def f(keys, tensors):
            tensors[name] = make_matrix(np.random.default_rng(5), t, rows, cols)
        return f

    bad = {
        "no_block_count": drop_key("qwen3.block_count"),
        "head_count_u64": set_key("qwen3.attention.head_count", "u64", HEADS),
        "kv_heads_zero": set_key("qwen3.attention.head_count_kv", "u32", 0),
        "kv_heads_not_dividing": set_key("qwen3.attention.head_count_kv", "u32", 3),
        "odd_key_length": set_key("qwen3.attention.key_length", "u32", 63),
        "no_ffn_down": drop_tensor("blk.1.ffn_down.weight"),
        "no_output_norm": drop_tensor("output_norm.weight"),
        "q_wrong_shape": replace_tensor("blk.0.attn_q.weight", T.F32, HEADS * HEAD_DIM, 128),
        "k_wrong_rows": replace_tensor("blk.1.attn_k.weight", T.Q8_0, 96, HIDDEN),
        "up_rows_differ": replace_tensor("blk.0.ffn_up.weight", T.F16, FFN + 32, HIDDEN),
        "q_norm_wrong_length": lambda keys, tensors: tensors.__setitem__(
            "blk.0.attn_q_norm.weight", (np.ones(HEAD_DIM + 1, np.float32), None, None)),
    }
    for seed, (name, tweak) in enumerate(bad.items()):
        if wanted and f"bad_{name}" not in wanted:
            continue
        write_model(out / f"bad_{name}.gguf", np.random.default_rng(seed), MODELS["q8_0"], tweak)

    # The Q4_K model with one matrix's type changed to F32 in its directory
    # entry, offset kept: its data now runs on over the tensors after it.
    if not wanted or "bad_overlap" in wanted:
        path = out / "bad_overlap.gguf"
        write_model(path, np.random.default_rng(1000 + list(MODELS).index("q4_k_m")), MODELS["q4_k_m"])
        reader = GGUFReader(str(path), "r+")
        field = next(t.field for t in reader.tensors if t.name == "blk.0.attn_q.weight")
        field.parts[4][0] = int(T.F32)  # parts: name length, name, n_dims, dims, type, offset
        reader.data.flush()


if __name__ == "__main__":
    main()
