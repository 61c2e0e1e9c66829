"""Writes the GGUF golden fixtures used by gguf_test.cpp.

golden.gguf holds metadata of every value type and one tensor per supported
element type; golden.f32 holds the expected F32 values of those tensors, in
directory order, little-endian, as dequantized by the `gguf` package (an
independent implementation). Run with a Python that has `gguf` and `numpy`
(scripts/requirements-dev.txt):

    .venv/bin/python qel-inference/tests/data/gguf/generate.py
"""
from pathlib import Path

import numpy as np
from gguf import GGMLQuantizationType as T, GGUFWriter, GGUFValueType as V, quants

HERE = Path(__file__).resolve().parent
rng = np.random.default_rng(20261214)


def k_blocks(qtype, n_blocks, d_offsets):
    """Random K-quant blocks with finite, moderate f16 scales at d_offsets."""
    size = quants.GGML_QUANT_SIZES[qtype][1]
    raw = rng.integers(0, 256, size=(n_blocks, size), dtype=np.uint8)
    for off in d_offsets:
        d = rng.uniform(-0.05, 0.05, size=n_blocks).astype(np.float16)
        raw[:, off:off + 2] = d.view(np.uint8).reshape(n_blocks, 2)
    return raw


def main():
    w = GGUFWriter(str(HERE / "golden.gguf"), "qwen3")
    w.add_custom_alignment(64)
    w.add_uint8("t.u8", 200)
    w.add_int8("t.i8", -100)
    w.add_uint16("t.u16", 60000)
    w.add_int16("t.i16", -30000)
    w.add_uint32("t.u32", 4000000000)
    w.add_int32("t.i32", -2000000000)
    w.add_float32("t.f32", 1.5)
    w.add_uint64("t.u64", 2**63 + 5)
    w.add_int64("t.i64", -(2**62))
    w.add_float64("t.f64", -2.25)
    w.add_bool("t.bool", True)
    w.add_string("t.str", "h\u00e9llo \u4e16\u754c")
    w.add_array("t.strs", ["a", "", "\U0001F600"])
    w.add_key_value("t.ints", [1, -2, 3], V.ARRAY, sub_type=V.INT32)

    tensors = []  # (name, quantized array, raw_dtype, expected f32)
    f32 = rng.standard_normal((3, 5)).astype(np.float32)
    tensors.append(("plain.f32", f32, None, f32))
    f16 = np.array([0.0, -0.0, 1.0, -2.5, 65504.0, 6e-8, 3e-5, np.inf, -np.inf, np.nan, 0.1, 1e-3, -7.0, 0.5],
                   dtype=np.float16).reshape(2, 7)
    tensors.append(("plain.f16", f16, None, f16.astype(np.float32)))
    bf = rng.standard_normal((2, 9)).astype(np.float32)
    bf_q = quants.quantize(bf, T.BF16)
    tensors.append(("plain.bf16", bf_q, T.BF16, quants.dequantize(bf_q, T.BF16)))
    for name, qt in (("q.q4_0", T.Q4_0), ("q.q8_0", T.Q8_0)):
        x = rng.standard_normal((2, 64)).astype(np.float32)
        q = quants.quantize(x, qt)
        tensors.append((name, q, qt, quants.dequantize(q, qt)))
    for name, qt, rows, offs in (("q.q4_k", T.Q4_K, 2, (0, 2)), ("q.q5_k", T.Q5_K, 1, (0, 2)),
                                 ("q.q6_k", T.Q6_K, 1, (208,))):
        q = k_blocks(qt, rows, offs)
        tensors.append((name, q, qt, quants.dequantize(q, qt)))

    expected = []
    for name, arr, raw, exp in tensors:
        w.add_tensor(name, arr, raw_dtype=raw)
        expected.append(np.asarray(exp, dtype="<f4").reshape(-1))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    np.concatenate(expected).tofile(HERE / "golden.f32")


if __name__ == "__main__":
    main()
