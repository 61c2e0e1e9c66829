"""Writes python/qel_native.pyi, the type stub of the extension module, from
the module itself: its exported names, the text signatures and the
docstrings of its functions and of QelRuntime's methods. Run it after the
module's method table changes; with --check it only says whether the stub
file is up to date (exit status 1 when not).

    .venv/bin/python scripts/gen_stubs.py [--check]
"""
import argparse
import inspect
import sys
from pathlib import Path

import qel_native

STUB = Path(__file__).resolve().parents[1] / "python" / "qel_native.pyi"

HEADER = '''"""Type stub of qel_native, written by scripts/gen_stubs.py from the module's
own method table: do not edit by hand."""
from typing import Any

__version__: str
'''


def docstring(doc, indent):
    if not doc:
        return None
    body = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if body.endswith('"'):
        body = body[:-1] + '\\"'
    lines = body.split("\n")
    text = ("\n" + indent).join(lines)
    return indent + '"""' + text + '"""'


def params(text_signature):
    # "($self, prompt, model=None)" -> "self, prompt, model=None"
    inner = text_signature.strip()[1:-1]
    return inner.replace("$self", "self").replace("$module", "").strip().lstrip(",").strip()


def function(name, obj, indent=""):
    sig = obj.__text_signature__
    if sig is None:
        raise SystemExit("%s has no text signature" % name)
    out = [indent + "def %s(%s) -> Any:" % (name, params(sig))]
    doc = docstring(obj.__doc__, indent + "    ")
    out.append(doc if doc else indent + "    ...")
    if doc:
        out.append(indent + "    ...")
    return out


def render():
    out = [HEADER]
    for name in qel_native.__all__:
        obj = getattr(qel_native, name)
        if isinstance(obj, type):
            out.append("")
            out.append("class %s:" % name)
            doc = docstring(obj.__doc__, "    ")
            if doc:
                out.append(doc)
            out.append("    def __init__(self) -> None: ...")
            for attr, value in vars(obj).items():
                if attr.startswith("__") or not callable(value):
                    continue
                out.append("")
                out.extend(function(attr, value, "    "))
        else:
            out.append("")
            out.extend(function(name, obj))
    out.append("")
    out.append("__all__ = %r" % (list(qel_native.__all__),))
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="only compare with the stub file")
    args = parser.parse_args()
    text = render()
    if args.check:
        if not STUB.exists() or STUB.read_text() != text:
            print("%s is out of date: run scripts/gen_stubs.py" % STUB, file=sys.stderr)
            return 1
        return 0
    STUB.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
