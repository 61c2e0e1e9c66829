"""Every registered entry shows its text signature and docstring."""
import inspect

import pytest

import qel_native
from qel_native import QelRuntime

import surface

REGISTERED_FUNCTIONS = [row for row in surface.FUNCTIONS if hasattr(qel_native, row[0])]
REGISTERED_METHODS = [row for row in surface.METHODS if row[0] in vars(QelRuntime)]


def test_nothing_registered_is_missing_from_the_table():
    known = {name for name, _, _ in surface.METHODS}
    methods = [n for n, v in vars(QelRuntime).items() if callable(v) and not n.startswith("__")]
    own = [n for n in methods if n in known]
    assert own == [name for name, _, _ in REGISTERED_METHODS], "class order follows the table"


@pytest.mark.parametrize("name, signature, doc", REGISTERED_FUNCTIONS, ids=[r[0] for r in REGISTERED_FUNCTIONS])
def test_function_signature_and_doc(name, signature, doc):
    fn = getattr(qel_native, name)
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("name, signature, doc", REGISTERED_METHODS, ids=[r[0] for r in REGISTERED_METHODS])
def test_method_signature_and_doc(name, signature, doc):
    method = getattr(QelRuntime, name)
    assert method.__text_signature__ == signature
    rest = signature[len("($self"):]
    assert str(inspect.signature(method)) == "(self, /" + rest  # $self is positional-only
    bound = getattr(QelRuntime(), name)
    assert str(inspect.signature(bound)) == "(" + signature[len("($self"):].lstrip(", ")
    if doc is not ...:
        assert method.__doc__ == doc


def test_register_policy_doc_names_the_rule_types():
    if "register_policy" not in vars(QelRuntime):
        pytest.skip("register_policy is not registered yet")
    lines = QelRuntime.register_policy.__doc__.split("\n")
    assert len(lines) == 2
    assert "every action" in lines[0]
    assert lines[1] == 'rule types: "deny_tool", "deny_tool_param", "require_state"'


def test_consolidate_doc():
    if "consolidate" not in vars(QelRuntime):
        pytest.skip("consolidate is not registered yet")
    doc = QelRuntime.consolidate.__doc__
    head, _, rest = doc.partition("\n\n")
    assert head == ('Run memory consolidation ("dream") pass.\n'
                    "Returns JSON ConsolidationReport with stats on pruning, GC, embedding, and evolution.")
    assert "interpreter lock" in rest
