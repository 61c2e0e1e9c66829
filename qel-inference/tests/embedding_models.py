"""Writes tiny Qwen3 embedding GGUF models and their expected hidden states.

Used by backend_embedding_test.cpp, which runs it at test time:

    .venv/bin/python qel-inference/tests/embedding_models.py OUT_DIR [NAME ...]

Each model NAME is a dense model of qwen3_models.py (OUT_DIR/NAME.gguf, plus
OUT_DIR/tokenizer.json) with a "general.dtype" variant; OUT_DIR/NAME.hidden
holds, as float32, the final-normed hidden state of the last position of each
id list of IDS (for emb_long: of LONG_IDS), from the numpy forward pass in
float64 with rotary angles formed in float32.
"""
import sys
from pathlib import Path

import numpy as np
from gguf import GGMLQuantizationType as T

import qwen3_models as q3

# The tiny tokenizer of qwen3_models.py with the letters of the query prompt.
TOKENIZER = q3.TOKENIZER.replace('"ab": 26', '"ab": 26, "I": 27, "Q": 28, ":": 29')

# "a b c ab" with the tiny tokenizer; one token; the test prompt.
IDS = [[0, 1, 2, 26], [7], q3.PROMPT]
# Positions past 2048, where half-precision positions would collapse in pairs.
LONG_IDS = [[(i * 7) % 99 for i in range(2060)]]

# name: (general.dtype as (kind, value) or None, weight types, context length)
MODELS = {
    "emb_f32": (("u32", 0), q3.MODELS["f32"], q3.CONTEXT),
    "emb_q8_0": (("u32", 1), q3.MODELS["q8_0"], q3.CONTEXT),
    "emb_long": (("u32", 1), q3.MODELS["f32"], 4096),
    "emb_dtype_7": (("u32", 7), q3.MODELS["f16"], q3.CONTEXT),
    "emb_dtype_i32": (("i32", 0), q3.MODELS["f16"], q3.CONTEXT),
    "emb_dtype_u64": (("u64", 0), q3.MODELS["f16"], q3.CONTEXT),
    "emb_dtype_none": (None, q3.MODELS["f16"], q3.CONTEXT),
    "emb_no_block_count": (("u32", 0), q3.MODELS["f16"], q3.CONTEXT),
}


def main():
    out = Path(sys.argv[1])
    wanted = set(sys.argv[2:])
    out.mkdir(parents=True, exist_ok=True)
    for seed, (name, (dtype, types, context)) in enumerate(MODELS.items()):
        if wanted and name not in wanted:
            continue

        def tweak(keys, tensors, dtype=dtype, context=context, name=name):
            if dtype is not None:
                keys["general.dtype"] = dtype
            keys["qwen3.context_length"] = ("u32", context)
            if name == "emb_no_block_count":
                keys.pop("qwen3.block_count")

        W = q3.write_model(out / f"{name}.gguf", np.random.default_rng(3000 + seed), types, tweak)
        # An identity output matrix turns the reference's logits into the final-normed state.
        W["output.weight"] = np.eye(q3.HIDDEN)
        lists = LONG_IDS if name == "emb_long" else IDS
        hidden = [q3.reference_logits(W, ids) for ids in lists]
        np.asarray(hidden, dtype="<f4").tofile(out / f"{name}.hidden")
    (out / "tokenizer.json").write_text(TOKENIZER)


if __name__ == "__main__":
    main()
