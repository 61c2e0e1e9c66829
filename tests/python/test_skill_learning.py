"""distill_skills, evolve_skills and repair_skill with a scripted model behind
an OpenAI-compatible provider on 127.0.0.1 (the router picks it: it is the
only model available)."""
import json
import threading

import pytest

from qel_native import QelRuntime

from loopback_provider import LoopbackProvider, model_schema, private_home

@pytest.fixture
def home(tmp_path, monkeypatch):
    return private_home(tmp_path, monkeypatch)


class Script:
    """Answers by the first marker found in the prompt; records the prompts."""

    def __init__(self, answers):
        self.answers = answers

    def __call__(self, body):
        prompt = body["messages"][-1]["content"]
        for marker, answer in self.answers:
            if marker in prompt:
                return answer
        return "no idea"


def skill(name, domain=None, source="success"):
    return {"name": name, "description": name + " helps", "when_to_apply": "always",
            "scope": {"domain": domain} if domain else "global", "source": source,
            "domain": domain or "", "trigger": {"persona": "agent", "url_pattern": "*",
                                                "task_keywords": [name]}, "code": "run('%s')" % name}


def fenced(skills):
    return "Here you go:\n```json\n" + json.dumps(skills) + "\n```\n"


def events(*kinds):
    out = []
    for i, kind in enumerate(kinds):
        data = {"error": "timeout"} if kind != "action_succeeded" else {"ok": True}
        out.append({"kind": kind, "action_id": "a%d" % i, "tool": "browser", "data": data})
    return json.dumps(out)


@pytest.fixture
def provider(home):
    p = LoopbackProvider()
    QelRuntime().register_model(model_schema(p.port))
    yield p
    p.close()


def test_distill_returns_skills_and_stores_nothing(provider):
    provider.script = Script([("## Failed Actions", fenced([skill("retry-later", source="failure")])),
                              ("", fenced([skill("open-page")]))])
    rt = QelRuntime()
    out = rt.distill_skills(events("action_succeeded", "action_failed", "state_changed"))
    got = json.loads(out)
    assert [s["name"] for s in got] == ["open-page", "retry-later"]
    # The records keep their field order.
    assert list(got[0]) == ["name", "description", "when_to_apply", "scope", "source", "domain", "trigger", "code"]
    assert out == json.dumps(got, separators=(",", ":"))
    assert rt.list_skills() == "[]"
    # One call per class of step, each with the skill sampling.
    bodies = [r["body"] for r in provider.requests]
    assert len(bodies) == 2
    assert all(b["temperature"] == 0.3 and b["max_tokens"] == 1024 for b in bodies)


def test_distill_without_steps_asks_nothing(provider):
    assert QelRuntime().distill_skills(events("state_changed")) == "[]"
    assert provider.requests == []


def test_distill_with_an_unreadable_answer_or_failing_model(provider):
    provider.script = lambda body: "I cannot help with that"
    assert QelRuntime().distill_skills(events("action_succeeded")) == "[]"
    provider.script = lambda body: (503, "down")
    assert QelRuntime().distill_skills(events("action_succeeded")) == "[]"


@pytest.mark.parametrize("text", ["{}", '[{"kind": 5}]', "nope"])
def test_distill_refuses_events_that_do_not_read(provider, text):
    with pytest.raises(ValueError) as e:
        QelRuntime().distill_skills(text)
    assert " at line " in str(e.value)
    assert provider.requests == []


def test_evolve_stores_the_new_skills_in_the_runtime(provider):
    provider.script = Script([("No skills exist yet for this domain.", fenced([skill("wait-for-load", "web",
                                                                                     "evolution")]))])
    rt = QelRuntime()
    rt.ingest_distilled_skills(json.dumps([skill("login", "web")]))
    for _ in range(3):
        rt.report_outcome("login", "fail")
    assert rt.domains_needing_evolution() == ["web"]
    out = json.loads(rt.evolve_skills(events("action_failed", "action_succeeded"), "web"))
    assert [s["name"] for s in out] == ["wait-for-load"]
    stored = {s["name"]: s for s in json.loads(rt.list_skills("web"))}
    assert set(stored) == {"login", "wait-for-load"}
    assert stored["wait-for-load"]["platform"] == "distilled"
    # The runtime's counters are not reset by an evolution in a fresh engine.
    assert rt.domains_needing_evolution() == ["web"]
    assert "web" in provider.prompts()[0]


def test_evolve_without_failures_stores_nothing(provider):
    rt = QelRuntime()
    assert rt.evolve_skills(events("action_succeeded"), "web") == "[]"
    assert rt.list_skills() == "[]"
    assert provider.requests == []


def broken_skill(rt, name="login"):
    rt.ingest_skill(name, "click('#go')", "browser", "web agent", "example.com/*", ["log in", 'say "hi"'],
                    "Log in to the site")
    for _ in range(5):
        stats = json.loads(rt.report_outcome(name, "fail"))
    return stats


def test_repair_skill_returns_the_model_text_unchanged(provider):
    answer = "```\nclick('#login')\n```\n"
    provider.script = lambda body: answer
    rt = QelRuntime()
    assert broken_skill(rt)["broken_for_repair"] is True
    before = rt.list_skills()
    assert rt.repair_skill("login") == answer
    assert rt.list_skills() == before
    (prompt,) = provider.prompts()
    assert prompt == ("The following browser skill is failing (success: 0, fail: 5).\n"
                      "Current code:\n```\nclick('#go')\n```\n\n"
                      'Trigger: persona=web agent, url=example.com/*, keywords=["log in", "say \\"hi\\""]\n'
                      "Description: Log in to the site\n\n"
                      "Suggest a revised version of the code that is more likely to succeed. "
                      "Output ONLY the revised code, no explanation.")
    body = provider.requests[0]["body"]
    assert body["temperature"] == 0.3 and body["max_tokens"] == 1024


def test_repair_skill_returns_none_without_a_model_call(provider):
    rt = QelRuntime()
    assert rt.repair_skill("missing") is None
    rt.ingest_skill("fine", "x()", "browser", "p", "*", [], "d")
    assert rt.repair_skill("fine") is None
    assert provider.requests == []


def test_repair_skill_returns_none_when_the_model_fails(provider):
    provider.script = lambda body: (500, "broken")
    rt = QelRuntime()
    broken_skill(rt)
    assert rt.repair_skill("login") is None


def test_skill_methods_release_the_interpreter_lock(provider):
    """While repair waits for the model, another thread uses the memory engine."""
    arrived, release = threading.Event(), threading.Event()

    def script(body):
        arrived.set()
        assert release.wait(30)
        return "fixed()"
    provider.script = script
    rt = QelRuntime()
    broken_skill(rt)
    out = []
    t = threading.Thread(target=lambda: out.append(rt.repair_skill("login")))
    t.start()
    assert arrived.wait(30)
    assert json.loads(rt.list_skills())[0]["name"] == "login"  # the mutex is not held across the wait
    release.set()
    t.join(30)
    assert out == ["fixed()"]
