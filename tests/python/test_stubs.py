"""The type stub of qel_native: installed beside the module, written from the
module's own method table (so it cannot drift), and help(qel_runtime) shows
QelRuntime."""
import ast
import inspect
import pydoc
import subprocess
import sys
from pathlib import Path

import qel_native
import qel_runtime

ROOT = Path(__file__).resolve().parents[2]


def stub_tree():
    return ast.parse((ROOT / "python" / "qel_native.pyi").read_text())


def stub_params(node):
    """(name, default text or None) of each parameter of a stub function but self."""
    args = node.args
    names = [a.arg for a in args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    return [(n, d) for n, d in zip(names, defaults) if n != "self"]


def runtime_params(fn):
    return [(p.name, None if p.default is p.empty else repr(p.default))
            for p in inspect.signature(fn).parameters.values() if p.name != "self"]


def test_the_stub_file_is_what_the_generator_writes_now():
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_stubs.py"), "--check"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr


def test_stub_signatures_and_docstrings_match_the_runtime():
    tree = stub_tree()
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    assert set(functions) | set(classes) == set(qel_native.__all__)
    for name, node in functions.items():
        fn = getattr(qel_native, name)
        assert stub_params(node) == runtime_params(fn), name
        assert ast.get_docstring(node, clean=True) == (inspect.cleandoc(fn.__doc__) if fn.__doc__ else None), name
    methods = {n.name: n for n in classes["QelRuntime"].body if isinstance(n, ast.FunctionDef)}
    runtime = {k: v for k, v in vars(qel_native.QelRuntime).items() if not k.startswith("__") and callable(v)}
    assert set(methods) - {"__init__"} == set(runtime)
    for name, method in runtime.items():
        node = methods[name]
        assert node.args.args[0].arg == "self", name
        assert stub_params(node) == runtime_params(method), name
        assert ast.get_docstring(node, clean=True) == (inspect.cleandoc(method.__doc__) if method.__doc__ else None), name


def test_stub_and_marker_are_installed():
    assert (Path(qel_native.__file__).parent / "qel_native.pyi").read_text() == \
        (ROOT / "python" / "qel_native.pyi").read_text()
    assert (Path(qel_runtime.__file__).parent / "py.typed").exists()


def test_help_of_the_package_shows_the_runtime_class():
    text = pydoc.render_doc(qel_runtime, renderer=pydoc.plaintext)
    assert "class QelRuntime" in text
    assert "infer(self, /, prompt, model=None, max_tokens=None)" in text
    assert "execute(proposal_json, tool_names, tool_fn)" in text
    assert qel_runtime.QelRuntime is qel_native.QelRuntime
