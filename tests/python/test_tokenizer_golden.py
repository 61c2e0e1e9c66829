"""The tokenizer's golden ids (qel-inference/tests/data/tokenizer/golden.json,
checked against our C++ tokenizer by tokenizer_golden_test.cpp) are what the
Hugging Face `tokenizers` package gives today on the same files and texts."""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
GENERATE = ROOT / "qel-inference" / "tests" / "data" / "tokenizer" / "generate.py"


def test_golden_ids_match_the_peer():
    run = subprocess.run([sys.executable, str(GENERATE), "--check"], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
