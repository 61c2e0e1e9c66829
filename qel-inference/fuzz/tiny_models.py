"""Writes the tiny GGUF seeds of moe_embedding_load_fuzz and gguf_fuzz: the test
models' writers (qel-inference/tests) with every size scaled down to a few KiB.

    .venv/bin/python qel-inference/fuzz/tiny_models.py
"""
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
import qwen3_models as q3  # noqa: E402

q3.HIDDEN, q3.HEADS, q3.KV_HEADS, q3.HEAD_DIM, q3.FFN, q3.VOCAB, q3.BLOCKS, q3.CONTEXT = 32, 2, 1, 16, 32, 8, 1, 16
import moe_models as moe  # noqa: E402  (reads the sizes above when imported)

moe.EXPERTS, moe.TOP_K, moe.INTER = 2, 1, 32
T = moe.T


def main():
    out = HERE / "corpus" / "moe_embedding_load_fuzz"
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    q8 = {"mat": T.Q8_0, "exp": T.Q8_0, "down": T.Q8_0, "embd": T.Q8_0}
    moe.write_model(out / "moe_q8_0.gguf", rng, q8)
    moe.write_model(out / "moe_dense_q8_0.gguf", rng, dict(q8, experts=0))
    moe.write_model(out / "moe_wide_router.gguf", rng, dict(q8, router_width=3))
    moe.write_model(out / "moe_no_output.gguf", rng, dict(q8, output=None))
    moe.write_model(out / "moe_blocks0.gguf", rng, dict(q8, blocks=0))

    def emb(name, dtype, context=q3.CONTEXT, drop=None):
        def tweak(keys, tensors):
            if dtype is not None:
                keys["general.dtype"] = dtype
            keys["qwen3.context_length"] = ("u32", context)
            if drop:
                keys.pop(drop)

        q3.write_model(out / f"{name}.gguf", rng, q3.MODELS["q8_0"], tweak)

    emb("emb_q8_0", ("u32", 1))
    emb("emb_f32_dtype", ("u32", 0))
    emb("emb_dtype_7", ("u32", 7))
    emb("emb_dtype_i32", ("i32", 0))
    emb("emb_huge_context", ("u32", 1), context=0xFFFFFFFF)
    emb("emb_no_block_count", ("u32", 0), drop="qwen3.block_count")

    # gguf_fuzz: every kind of metadata value and the tensor types the reader
    # dequantizes, then the same file cut short and with its counts and
    # alignment broken.
    g = HERE / "corpus" / "gguf_fuzz"
    path = g / "kinds.gguf"
    w = moe.GGUFWriter(str(path), "qwen3")
    w.add_uint8("k.u8", 7)
    w.add_int8("k.i8", -7)
    w.add_uint16("k.u16", 700)
    w.add_int16("k.i16", -700)
    w.add_uint32("k.u32", 70000)
    w.add_int32("k.i32", -70000)
    w.add_uint64("k.u64", 2**40)
    w.add_int64("k.i64", -(2**40))
    w.add_float32("k.f32", 0.5)
    w.add_float64("k.f64", -0.25)
    w.add_bool("k.bool", True)
    w.add_string("k.str", "caf\u00e9")
    w.add_array("k.arr_i32", [1, 2, 3])
    w.add_array("k.arr_str", ["a", "", "bc"])
    w.add_tensor("f32", np.arange(8, dtype=np.float32).reshape(2, 4))
    w.add_tensor("f16", np.arange(8, dtype=np.float16))
    stored, raw, _ = q3.make_matrix(rng, T.Q8_0, 1, 32)
    w.add_tensor("q8_0", stored, raw_dtype=raw)
    stored, raw, _ = q3.make_matrix(rng, T.Q4_K, 1, 256)
    w.add_tensor("q4_k", stored, raw_dtype=raw)
    stored, raw, _ = q3.make_matrix(rng, T.Q6_K, 1, 256)
    w.add_tensor("q6_k", stored, raw_dtype=raw)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    data = path.read_bytes()
    (g / "kinds_cut_in_data.gguf").write_bytes(data[: len(data) - 100])
    (g / "kinds_cut_in_header.gguf").write_bytes(data[:200])
    (g / "version_1.gguf").write_bytes(data[:4] + (1).to_bytes(4, "little") + data[8:])
    (g / "huge_tensor_count.gguf").write_bytes(data[:8] + (2**62).to_bytes(8, "little") + data[16:])
    (g / "huge_kv_count.gguf").write_bytes(data[:16] + (2**62).to_bytes(8, "little") + data[24:])
    i = data.find(b"k.str")
    (g / "huge_string.gguf").write_bytes(data[: i + 9] + (2**63).to_bytes(8, "little") + data[i + 17 :])


if __name__ == "__main__":
    main()
