"""The module object and the class QelRuntime."""
import importlib
import inspect
import subprocess
import sys

import pytest

import qel_native
from qel_native import QelRuntime

import surface


def test_import_under_warnings_as_errors_names_the_class_in_its_module():
    code = ("import qel_native; c = qel_native.QelRuntime; "
            "print(c.__module__, c.__name__, c.__qualname__)")
    out = subprocess.run([sys.executable, "-W", "error", "-c", code],
                         capture_output=True, text=True, check=True, timeout=120)
    assert out.stdout.split() == ["qel_native", "QelRuntime", "QelRuntime"]


def test_second_import_gives_the_same_module():
    first = sys.modules.pop("qel_native")
    try:
        again = importlib.import_module("qel_native")
        assert again is first
    finally:
        sys.modules["qel_native"] = first


def test_all_lists_the_class_first_then_the_registered_functions_in_order():
    order = [name for name, _, _ in surface.FUNCTIONS]
    names = qel_native.__all__
    assert names[0] == "QelRuntime"
    functions = names[1:]
    assert functions == [n for n in order if n in functions]
    for name in names:
        assert hasattr(qel_native, name)
    # Nothing public that __all__ leaves out, besides the version.
    public = {n for n in vars(qel_native) if not n.startswith("_")}
    assert public == set(names)


def test_module_docstring_is_empty():
    assert qel_native.__doc__ == ""


def test_functions_belong_to_the_module():
    for name in qel_native.__all__[1:]:
        assert getattr(qel_native, name).__module__ == "qel_native"


def test_class_has_a_text_signature_and_no_docstring():
    assert QelRuntime.__doc__ is None
    assert QelRuntime.__text_signature__ == "()"
    assert str(inspect.signature(QelRuntime)) == "()"


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "QelRuntime.__new__() takes 0 positional arguments but 1 was given"),
    ((1, 2), {}, "QelRuntime.__new__() takes 0 positional arguments but 2 were given"),
    ((), {"x": 1}, "QelRuntime.__new__() got an unexpected keyword argument 'x'"),
])
def test_constructor_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        QelRuntime(*args, **kwargs)
    assert str(e.value) == message


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError):
        class Sub(QelRuntime):
            pass


def test_instances_have_no_dict_and_no_weakref_slot():
    import weakref
    rt = QelRuntime()
    with pytest.raises(AttributeError):
        rt.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(rt)


def test_instances_are_tracked_by_the_collector():
    import gc
    assert gc.is_tracked(QelRuntime())


def test_many_instances_come_and_go():
    for _ in range(1000):
        QelRuntime()


def test_a_second_interpreter_is_refused():
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError) as e:
            si.run_string(interp, "import qel_native")
        assert "ImportError" in str(e.value)
    finally:
        si.destroy(interp)
