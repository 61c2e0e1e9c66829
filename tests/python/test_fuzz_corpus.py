"""The committed corpus of the Python-level fuzz target, replayed input by input."""
import importlib.util
import pathlib

FUZZ = pathlib.Path(__file__).resolve().parents[2] / "qel-ffi-python" / "fuzz"
CORPUS = sorted((FUZZ / "corpus" / "python_readers_fuzz").iterdir())


def _target():
    spec = importlib.util.spec_from_file_location("python_readers_fuzz", FUZZ / "python_readers_fuzz.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


TARGET = _target()


def test_every_corpus_input_reads_or_is_refused():
    assert CORPUS
    for path in CORPUS:
        try:
            TARGET.TestOneInput(path.read_bytes())
        except BaseException as e:
            raise AssertionError(f"{path.name}: {e!r}") from e
