"""The examples of the README's reference section run as written, each in a
fresh process with an empty HOME."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def reference_examples():
    text = (ROOT / "README.md").read_text()
    start = text.index("\n## Reference\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    examples = []
    heading = None
    for block in re.finditer(r"^### ([^\n]+)$|^```python\n(.*?)^```$", section, re.M | re.S):
        if block.group(1):
            heading = block.group(1)
        else:
            examples.append(pytest.param(block.group(2), id=heading))
    return examples


EXAMPLES = reference_examples()


def test_every_reference_subsection_has_an_example():
    text = (ROOT / "README.md").read_text()
    section = text[text.index("\n## Reference\n"):]
    section = section[:section.find("\n## ", 1)]
    assert len(EXAMPLES) == section.count("\n### ")


@pytest.mark.parametrize("code", EXAMPLES)
def test_readme_example_runs(tmp_path, code):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QEL_") and not k.startswith("HF_")}
    env["HOME"] = str(tmp_path)
    env["HF_ENDPOINT"] = "http://127.0.0.1:9"  # nothing is downloaded
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
