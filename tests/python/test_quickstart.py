"""The README's quickstart runs and reports what happened."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_quickstart_runs():
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert "forecast  succeeded" in text
    assert "book      rejected" in text and "denied by policy" in text
    assert 'state: {"last_city":"Lyon"}' in text
    assert "Active Constraints" in text
    assert "memory file: 2 records reloaded, 2 facts" in text
