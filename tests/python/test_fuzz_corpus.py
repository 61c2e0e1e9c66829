"""The committed corpus of the Python-level fuzz target, replayed input by input."""
import importlib.util
import pathlib

import pytest

FUZZ = pathlib.Path(__file__).resolve().parents[2] / "qel-ffi-python" / "fuzz"
CORPUS = sorted((FUZZ / "corpus" / "python_readers_fuzz").iterdir())


def _target():
    spec = importlib.util.spec_from_file_location("python_readers_fuzz", FUZZ / "python_readers_fuzz.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


TARGET = _target()


@pytest.mark.parametrize("path", CORPUS, ids=[p.name for p in CORPUS])
def test_corpus_input_reads_or_is_refused(path):
    TARGET.TestOneInput(path.read_bytes())
