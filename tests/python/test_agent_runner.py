"""The registered agent function."""
import gc
import weakref

import pytest

import qel_native


def test_replacing_the_registered_function_releases_the_old_one():
    def f(spec, task):
        return "{}"

    def g(spec, task):
        return "{}"

    qel_native.register_agent_runner(f)
    ref = weakref.ref(f)
    del f
    gc.collect()
    assert ref() is not None, "the module keeps the registered function"
    qel_native.register_agent_runner(g)
    gc.collect()
    assert ref() is None


def test_none_is_stored_like_any_object():
    assert qel_native.register_agent_runner(None) is None


def test_register_returns_none_and_takes_a_keyword():
    assert qel_native.register_agent_runner(agent_fn=len) is None


def test_register_keeps_reference_counts_flat():
    import sys
    fn = lambda spec, task: "{}"  # noqa: E731
    before = sys.getrefcount(fn)
    for _ in range(10_000):
        qel_native.register_agent_runner(fn)
    assert sys.getrefcount(fn) == before + 1  # the one the module holds
    qel_native.register_agent_runner(None)
    assert sys.getrefcount(fn) == before
