"""Argument reading: the exact texts of argument errors and the integer ranges."""
import pytest

import qel_native
from qel_native import QelRuntime


@pytest.mark.parametrize("call, message", [
    (lambda rt: rt.state_get(),
     "QelRuntime.state_get() missing 1 required positional argument: 'key'"),
    (lambda rt: rt.state_set(),
     "QelRuntime.state_set() missing 2 required positional arguments: 'key' and 'value_json'"),
    (lambda rt: rt.ingest_skill("n", "c"),
     "QelRuntime.ingest_skill() missing 5 required positional arguments: "
     "'platform', 'persona', 'url_pattern', 'task_keywords', and 'description'"),
    (lambda rt: rt.state_get("a", "b"),
     "QelRuntime.state_get() takes 1 positional arguments but 2 were given"),
    (lambda rt: rt.set_replan_config(1, 2, 3),
     "QelRuntime.set_replan_config() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda rt: rt.query_facts("q", 1, 2),
     "QelRuntime.query_facts() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda rt: rt.state_get(key="a", other=1),
     "QelRuntime.state_get() got an unexpected keyword argument 'other'"),
    (lambda rt: rt.state_get("a", key="a"),
     "QelRuntime.state_get() got multiple values for argument 'key'"),
    (lambda rt: rt.register_policy("p", "deny_tool", "t", target="x"),
     "QelRuntime.register_policy() got multiple values for argument 'target'"),
    (lambda rt: qel_native.register_agent_runner(),
     "register_agent_runner() missing 1 required positional argument: 'agent_fn'"),
    (lambda rt: qel_native.register_agent_runner(1, 2),
     "register_agent_runner() takes 1 positional arguments but 2 were given"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_shape_errors(rt, call, message):
    with pytest.raises(TypeError) as e:
        call(rt)
    assert str(e.value) == message


@pytest.mark.parametrize("call, param, cause", [
    (lambda rt: rt.state_get(42), "key", "'int' object cannot be converted to 'str'"),
    (lambda rt: rt.state_set("k", None), "value_json", "'NoneType' object cannot be converted to 'str'"),
    (lambda rt: rt.set_replan_config("1"), "max_replans", "'str' object cannot be interpreted as an integer"),
    (lambda rt: rt.set_replan_config(1.0), "max_replans", "'float' object cannot be interpreted as an integer"),
    (lambda rt: rt.add_fact("s", "b", "k", "x"), "_confidence", "must be real number, not str"),
    (lambda rt: rt.ingest_skill("n", "c", "p", "pe", "u", "kw", "d"), "task_keywords",
     "a str is not taken as a list of str"),
    (lambda rt: rt.ingest_skill("n", "c", "p", "pe", "u", 7, "d"), "task_keywords",
     "'int' object cannot be converted to 'Sequence'"),
])
def test_conversion_errors_name_the_argument_and_chain_the_cause(rt, call, param, cause):
    with pytest.raises(TypeError) as e:
        call(rt)
    assert str(e.value) == f"argument '{param}': {cause}"
    assert type(e.value.__cause__) is TypeError
    assert str(e.value.__cause__) == cause


@pytest.mark.parametrize("value", [-1, 4294967296, -(2**40)])
def test_u32_out_of_range(rt, value):
    with pytest.raises(OverflowError) as e:
        rt.set_replan_config(value)
    assert str(e.value) == "out of range integral type conversion attempted"
    assert e.value.__cause__ is None


def test_u32_beyond_64_bits_is_the_hosts_overflow(rt):
    with pytest.raises(OverflowError) as e:
        rt.set_replan_config(2**70)
    assert str(e.value) != "out of range integral type conversion attempted"


def test_u32_accepts_the_bounds_and_index_objects(rt):
    class Index:
        def __index__(self):
            return 7

    rt.set_replan_config(0)
    rt.set_replan_config(4294967295, 4294967295)
    rt.set_replan_config(Index(), delay_ms=True)


def test_optional_none_is_as_if_omitted(rt):
    rt.state_set("k", "1")
    assert rt.query_facts("k", None) == rt.query_facts("k")
    rt.set_replan_config(1, None)


def test_str_subclass_is_text(rt):
    class S(str):
        pass

    rt.state_set(S("k"), S("[1]"))
    assert rt.state_get(S("k")) == "[1]"


def test_unencodable_str_is_the_hosts_error(rt):
    with pytest.raises(UnicodeEncodeError):
        rt.state_get("\ud800")


def test_a_method_called_on_another_object_is_refused():
    with pytest.raises(TypeError):
        QelRuntime.state_get(42, "k")
