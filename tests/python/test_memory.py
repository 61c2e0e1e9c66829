"""Facts and context: add_fact, query_facts, fact_count, build_context(_fast)."""
import json

import pytest

from qel_native import QelRuntime


def records(rt, tmp_path):
    path = tmp_path / "mem.json"
    rt.persist_memory(str(path))
    return json.loads(path.read_text())


def test_fresh_runtime_has_no_facts(rt):
    assert rt.fact_count() == 0
    assert rt.query_facts("anything") == "[]"


def test_add_fact_returns_the_count_and_numbers_ids_from_the_count(rt):
    assert rt.add_fact("db", "postgres listens on 5432", "constraint") == 1
    assert rt.add_fact("cache", "redis holds sessions", "pattern") == 2
    context = rt.build_context("postgres redis")
    assert "[py-0] db: postgres listens on 5432" in context  # a constraint line
    assert "[py-1]" in context


@pytest.mark.parametrize("kind, stored", [
    ("constraint", "constraint"),
    ("Constraint", "pattern"),   # the comparison is exact
    ("pattern", "pattern"),
    ("anything", "pattern"),
])
def test_kind_constraint_is_exact(rt, tmp_path, kind, stored):
    rt.add_fact("s", "b", kind)
    assert records(rt, tmp_path)[0]["kind"] == stored


def test_confidence_is_type_checked_but_has_no_effect(rt, tmp_path):
    assert rt.add_fact("s", "b", "pattern", 0.9) == 1
    assert rt.add_fact("s2", "b2", "pattern", _confidence=None) == 2
    with pytest.raises(TypeError) as e:
        rt.add_fact("s", "b", "pattern", "high")
    assert str(e.value).startswith("argument '_confidence': ")
    assert isinstance(e.value.__cause__, TypeError)
    assert rt.fact_count() == 2


def test_skill_trigger_counts_as_a_fact(rt):
    rt.ingest_skill("login", "click()", "web", "shopper", "example.com", ["login"], "log in")
    assert rt.fact_count() == 1
    rt.add_fact("s", "b", "pattern")
    assert "[py-1] [usr] s: b" in rt.build_context("s b")


def test_query_facts_returns_sorted_members_and_f32_scores(rt):
    rt.add_fact("db", "postgres listens on 5432", "pattern")
    rt.add_fact("ui", "buttons are blue", "pattern")
    out = rt.query_facts("postgres")
    assert "\n" not in out and ": " not in out
    facts = json.loads(out)
    assert facts and facts[0]["subject"] == "db"
    for f in facts:
        assert list(f) == ["body", "confidence", "subject"]
        # a 32-bit score widened to 64 bits
        import struct
        assert struct.unpack("f", struct.pack("f", f["confidence"]))[0] == f["confidence"]


def test_query_facts_k_limits_and_is_range_checked(rt):
    for i in range(8):
        rt.add_fact(f"topic{i}", f"shared word alpha {i}", "pattern")
    assert len(json.loads(rt.query_facts("alpha", 2))) <= 2
    assert json.loads(rt.query_facts("alpha", k=None)) == json.loads(rt.query_facts("alpha"))
    with pytest.raises(OverflowError) as e:
        rt.query_facts("alpha", -1)
    assert str(e.value) == "out of range integral type conversion attempted"


def test_build_context_modes_and_window(rt):
    rt.add_fact("db", "postgres listens on 5432", "constraint")
    full = rt.build_context("postgres")
    assert "postgres listens on 5432" in full
    assert isinstance(rt.build_context_fast("postgres", 32000), str)
    assert isinstance(rt.build_context("postgres", 0), str)
    assert isinstance(rt.build_context("postgres", 4294967295), str)
    with pytest.raises(OverflowError):
        rt.build_context("postgres", 4294967296)


def test_two_runtimes_do_not_share_memory():
    a, b = QelRuntime(), QelRuntime()
    a.add_fact("s", "b", "pattern")
    assert b.fact_count() == 0
