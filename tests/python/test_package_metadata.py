"""The installed package's metadata: its description is the README's, its
Python range the one it is built and tested with, and it invents no URLs."""
import re
import sys
from importlib import metadata
from pathlib import Path

import pytest

from helpers import SANITIZE

# The sanitizer runs load the module from their build folder: no package is installed.
pytestmark = pytest.mark.skipif(SANITIZE != "", reason="the sanitizer run installs no package (the module is "
                                "loaded from its build folder)")

ROOT = Path(__file__).resolve().parents[2]


def test_metadata_matches_the_readme_and_the_tested_python():
    meta = metadata.metadata("qel-runtime")
    readme = (ROOT / "README.md").read_text()
    summary = meta["Summary"]
    words = re.sub(r"\s+", " ", readme.replace("`", "")).lower()
    assert summary.lower().rstrip(".").replace("an agent runtime", "qel is an agent runtime") in words
    assert sorted(meta["Requires-Python"].split(",")) == ["<3.12", ">=3.11"]
    assert (sys.version_info.major, sys.version_info.minor) == (3, 11)
    assert meta.get_all("Project-URL") is None
    assert meta.get("Home-page") is None
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().startswith("# qel")
