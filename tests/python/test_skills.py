"""Skills on the runtime's memory engine."""
import json

import pytest


def add_login(rt, **kw):
    args = dict(name="login", code="click('#login')", platform="web", persona="shopper",
                url_pattern="example.com/*", task_keywords=["login", "sign in"], description="log in")
    args.update(kw)
    return rt.ingest_skill(**args)


def test_ingest_skill_returns_the_node_index(rt):
    assert add_login(rt) == 0
    rt.add_fact("s", "b", "pattern")
    assert add_login(rt, name="logout") > 0


def test_task_keywords_must_be_a_list_of_str(rt):
    with pytest.raises(TypeError) as e:
        add_login(rt, task_keywords="login")
    assert str(e.value).startswith("argument 'task_keywords': ")
    assert isinstance(e.value.__cause__, TypeError)
    with pytest.raises(TypeError) as e:
        add_login(rt, task_keywords=["login", 3])
    assert str(e.value) == "argument 'task_keywords': 'int' object cannot be converted to 'str'"
    assert add_login(rt, task_keywords=("login",)) == 0  # any sequence


def test_find_skill_without_skills_is_null(rt):
    assert rt.find_skill("shopper", "https://example.com", "login") == "null"


def test_find_skill_writes_sorted_members(rt):
    add_login(rt)
    out = rt.find_skill("shopper", "https://example.com/cart", "please login now")
    matches = json.loads(out)
    assert len(matches) == 1
    m = matches[0]
    assert list(m) == ["code", "description", "match_score", "name", "platform", "stats"]
    assert list(m["stats"]) == ["broken_for_repair", "degraded", "fail_count", "success_count"]
    assert m["name"] == "login" and isinstance(m["match_score"], float)


@pytest.mark.parametrize("outcome", ["Success", "failure", ""])
def test_report_outcome_checks_the_outcome_before_the_name(rt, outcome):
    with pytest.raises(ValueError) as e:
        rt.report_outcome("no-such-skill", outcome)
    assert str(e.value) == "outcome must be 'success' or 'fail'"


def test_report_outcome_of_unknown_skill(rt):
    with pytest.raises(ValueError) as e:
        rt.report_outcome("ghost", "fail")
    assert str(e.value) == "skill 'ghost' not found"


def test_report_outcome_returns_stats_in_field_order(rt):
    add_login(rt)
    assert rt.report_outcome("login", "success") == (
        '{"success_count":1,"fail_count":0,"degraded":false,"broken_for_repair":false}')
    stats = json.loads(rt.report_outcome("login", "fail"))
    assert (stats["success_count"], stats["fail_count"]) == (1, 1)


def test_list_skills_filters_by_domain_and_keeps_globals(rt):
    add_login(rt)
    assert json.loads(rt.list_skills()) [0]["name"] == "login"
    listed = json.loads(rt.list_skills("web"))
    assert [s["name"] for s in listed] == ["login"]  # global scope is always listed
    meta = listed[0]
    assert list(meta) == sorted(meta)
    assert list(meta["trigger"]) == ["persona", "task_keywords", "url_pattern"]
    assert meta["scope"] == "global"


def test_list_skills_empty(rt):
    assert rt.list_skills() == "[]"
    assert rt.list_skills(domain=None) == "[]"


def test_replacing_a_skill_again_and_again_keeps_the_memory_flat(rt):
    # A learning agent that keeps replacing its skill and consolidates after
    # each: the replaced skills' trigger facts go with them, so the facts and
    # the context stay the size of the two skills kept (the current one and
    # the one it replaced).
    add_login(rt)
    for i in range(300):
        add_login(rt, code=f"click('#login-{i}')", supersedes="login")
        report = json.loads(rt.consolidate())
    assert report["superseded_gc"] == 2  # the skill two versions back and its trigger
    assert report["total_nodes"] == 4
    assert rt.fact_count() == 2
    assert rt.build_context("login").count("skill_trigger:login") <= 2
    assert [s["code"] for s in json.loads(rt.list_skills())] == ["click('#login-299')"]


def test_a_trigger_fact_of_the_users_own_stays(rt):
    # A fact the user stored under a trigger's subject is no trigger: it
    # stays when the skills of that name are collected.
    add_login(rt)
    rt.add_fact("skill_trigger:login", "shopper example.com/* login sign in", "pattern")
    for i in range(3):
        add_login(rt, code=f"v{i}", supersedes="login")
    rt.consolidate()
    assert rt.fact_count() == 3
    assert "[usr] skill_trigger:login" in rt.build_context_fast("login")
