"""consolidate, ingest_distilled_skills and domains_needing_evolution."""
import json

import pytest

from helpers import action, proposal

EMPTY_REPORT = ('{"expired_pruned":0,"superseded_gc":0,"stale_embeddings_removed":0,"nodes_embedded":0,'
                '"domains_evolved":[],"total_nodes":0,"total_edges":0,"embedding_coverage":0.0,'
                '"trajectory_insights":0,"model_insights":0,"turns_compacted":0,"summaries_created":0,'
                '"conv_facts_extracted":0}')


def distilled(name, domain=None):
    return {"name": name, "description": f"{name} helps", "when_to_apply": "on failure",
            "scope": {"domain": domain} if domain else "global", "source": "failure",
            "domain": domain or "", "trigger": {"persona": "agent", "url_pattern": "",
                                                "task_keywords": [name]},
            "code": f"do('{name}')"}


def test_consolidate_on_an_empty_engine(rt):
    assert rt.consolidate() == EMPTY_REPORT


def test_consolidate_counts_what_is_there(rt):
    rt.add_fact("a", "first fact", "pattern")
    rt.add_fact("b", "second fact", "pattern")
    report = json.loads(rt.consolidate())
    assert report["total_nodes"] == 2
    assert rt.fact_count() == 2


def test_consolidate_from_a_tool_is_refused_and_leaves_memory_usable(rt):
    rt.register_tool("t")
    rt.add_fact("a", "kept", "pattern")
    with pytest.raises(BaseException) as e:
        rt.execute_proposal(proposal(action("a", "t")), lambda n, p: rt.consolidate())
    assert not isinstance(e.value, Exception)
    assert rt.fact_count() == 1
    assert rt.add_fact("b", "still works", "pattern") == 2
    assert json.loads(rt.consolidate())["total_nodes"] == 2


def test_ingest_distilled_skills_stores_each_one(rt):
    assert rt.ingest_distilled_skills("[]") == 0
    assert rt.ingest_distilled_skills(json.dumps([distilled("retry"), distilled("login", "web")])) == 2
    names = {s["name"]: s for s in json.loads(rt.list_skills())}
    assert set(names) == {"retry", "login"}
    assert names["login"]["platform"] == "distilled"
    assert names["login"]["scope"] == {"domain": "web"}
    assert [s["name"] for s in json.loads(rt.list_skills("mail"))] == ["retry"]


@pytest.mark.parametrize("text", ["{}", "[{}]", "not json"])
def test_ingest_distilled_skills_refuses_what_does_not_read(rt, text):
    with pytest.raises(ValueError) as e:
        rt.ingest_distilled_skills(text)
    assert " at line " in str(e.value)
    assert rt.list_skills() == "[]"


def test_domains_needing_evolution(rt):
    rt.ingest_distilled_skills(json.dumps([distilled("login", "web")]))
    assert rt.domains_needing_evolution() == []
    for _ in range(3):
        rt.report_outcome("login", "fail")
    assert rt.domains_needing_evolution() == ["web"]
    assert rt.domains_needing_evolution(None) == ["web"]
    assert rt.domains_needing_evolution(threshold=0.0) == []
    with pytest.raises(TypeError) as e:
        rt.domains_needing_evolution("high")
    assert str(e.value).startswith("argument 'threshold': ")
