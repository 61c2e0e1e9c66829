import subprocess
import sys


def test_import_under_warnings_as_errors():
    # The module must import cleanly even when warnings are errors.
    out = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import qel_native, qel_runtime; print(qel_runtime.__version__)"],
        capture_output=True, text=True, check=True, timeout=120,
    )
    assert out.stdout.strip() == qel_runtime_version()


def qel_runtime_version():
    import qel_runtime
    return qel_runtime.__version__
