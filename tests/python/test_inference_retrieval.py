"""embed, rerank and classify: arguments, results and engine failures, over a
private HOME and an OpenAI-compatible provider served on 127.0.0.1."""
import json
import threading

import pytest

from qel_native import QelRuntime

from loopback_provider import LoopbackProvider, model_schema, private_home

RERANK_DOC = ("Rerank candidate documents against a query using a cross-encoder\n"
              "reranker model (Qwen3-Reranker family). Returns JSON string:\n"
              '`{ranked: [{index, score, document}, ...], model_used: "..."}`.')

SIGNATURES = [
    ("embed", "($self, texts, model=None)", "Generate embeddings for texts."),
    ("rerank", "($self, query, documents, model=None, top_n=None, instruction=None)", RERANK_DOC),
    ("classify", "($self, text, labels, model=None)", "Classify text against candidate labels."),
]

@pytest.fixture
def home(tmp_path, monkeypatch):
    return private_home(tmp_path, monkeypatch)


def answer_yes_for(*words):
    """A reranker that says yes when the document holds one of the words."""
    def script(body):
        prompt = body["messages"][-1]["content"]
        document = prompt.rsplit("<Document>: ", 1)[1].split("<|im_end|>")[0]
        return "Yes." if any(w in document for w in words) else "no"
    return script


@pytest.fixture
def provider(home):
    p = LoopbackProvider(answer_yes_for("cat"))
    QelRuntime().register_model(model_schema(p.port))
    yield p
    p.close()


@pytest.mark.parametrize("name, signature, doc", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(QelRuntime, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize("call, message", [
    (lambda rt: rt.embed("abc"), "argument 'texts': Can't extract `str` to `Vec`"),
    (lambda rt: rt.embed(["a", 1]), "argument 'texts': "),
    (lambda rt: rt.embed(5), "argument 'texts': "),
    (lambda rt: rt.embed(["a"], model=3), "argument 'model': "),
    (lambda rt: rt.rerank(1, ["d"]), "argument 'query': "),
    (lambda rt: rt.rerank("q", "d"), "argument 'documents': Can't extract `str` to `Vec`"),
    (lambda rt: rt.rerank("q", ["d"], top_n="1"), "argument 'top_n': "),
    (lambda rt: rt.rerank("q", ["d"], instruction=2), "argument 'instruction': "),
    (lambda rt: rt.classify("t", "ab"), "argument 'labels': Can't extract `str` to `Vec`"),
    (lambda rt: rt.classify(None, ["a"]), "argument 'text': "),
    (lambda rt: rt.classify("t", ["a"], 1), "argument 'model': "),
])
def test_arguments_of_the_wrong_type(home, call, message):
    with pytest.raises(TypeError) as e:
        call(QelRuntime())
    assert str(e.value).startswith(message)


def test_negative_top_n_overflows(home):
    with pytest.raises(OverflowError):
        QelRuntime().rerank("q", ["d"], "m", -1)


def test_rerank_orders_by_the_model_verdicts(provider):
    rt = QelRuntime()
    out = rt.rerank("pets", ["a dog", "a cat", "a cow", "cats again"], "loop")
    assert out == ('{"ranked":[{"index":1,"score":1.0,"document":"a cat"},'
                   '{"index":3,"score":1.0,"document":"cats again"},'
                   '{"index":0,"score":0.0,"document":"a dog"},'
                   '{"index":2,"score":0.0,"document":"a cow"}],"model_used":"loop"}')
    # One greedy, three-token request per document, in document order, each a
    # whole chat text with the default instruction.
    bodies = [r["body"] for r in provider.requests]
    assert len(bodies) == 4
    assert [b["max_tokens"] for b in bodies] == [3] * 4
    assert all(b["temperature"] == 0.0 for b in bodies)
    prompts = provider.prompts()
    assert [p.rsplit("<Document>: ", 1)[1].split("<|im_end|>")[0] for p in prompts] == \
        ["a dog", "a cat", "a cow", "cats again"]
    assert "<Instruct>: Given a web search query, retrieve relevant passages that answer the query\n" \
           "<Query>: pets\n" in prompts[0]


def test_rerank_by_id_top_n_and_instruction(provider):
    rt = QelRuntime()
    out = json.loads(rt.rerank("q", ["x", "cat", "y"], model="openai/loop:latest", top_n=1,
                               instruction="Pick pets"))
    assert out == {"ranked": [{"index": 1, "score": 1.0, "document": "cat"}], "model_used": "loop"}
    assert "<Instruct>: Pick pets\n" in provider.prompts()[0]
    # top_n 0 keeps nothing but still asks about every document; a top_n
    # beyond the list keeps all.
    before = len(provider.requests)
    assert rt.rerank("q", ["a", "b"], "loop", 0) == '{"ranked":[],"model_used":"loop"}'
    assert len(provider.requests) == before + 2
    assert len(json.loads(rt.rerank("q", ["a", "b"], "loop", 10))["ranked"]) == 2


def test_rerank_neutral_answers_score_half(home):
    p = LoopbackProvider(lambda body: "maybe so")
    try:
        QelRuntime().register_model(model_schema(p.port))
        rt = QelRuntime()
        assert json.loads(rt.rerank("q", ["a"], "loop"))["ranked"] == [{"index": 0, "score": 0.5, "document": "a"}]
    finally:
        p.close()


@pytest.mark.parametrize("documents, model, expected", [
    ([], None, '{"ranked":[]}'),
    ([], "nothing-registered", '{"ranked":[]}'),
])
def test_rerank_without_documents_asks_nothing(home, documents, model, expected):
    assert QelRuntime().rerank("q", documents, model) == expected


@pytest.mark.parametrize("model, message", [
    (None, "inference failed: no reranker model available \u2014 pull a Qwen3-Reranker model first"),
    ("nope", "inference failed: rerank: unknown reranker model nope"),
    ("plain", "inference failed: model plain does not declare the Rerank capability"),
])
def test_rerank_failures_before_any_generation(provider, model, message):
    QelRuntime().register_model(model_schema(provider.port, ("generate",), id_="openai/plain:latest", name="plain"))
    rt = QelRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.rerank("q", ["a cat"], model)
    assert str(e.value) == message
    assert provider.requests == []


def test_rerank_fails_with_the_first_failed_document(home):
    def script(body):
        return (500, '{"error":{"message":"boom"}}') if "bad" in body["messages"][-1]["content"] else "yes"
    p = LoopbackProvider(script)
    try:
        QelRuntime().register_model(model_schema(p.port))
        rt = QelRuntime()
        with pytest.raises(RuntimeError) as e:
            rt.rerank("q", ["good", "bad", "never"], "loop")
        assert str(e.value)  # the engine's display text, whichever attempt failed last
        assert not any("never" in prompt for prompt in p.prompts())
    finally:
        p.close()


def test_rerank_releases_the_interpreter_lock(home):
    """The provider (Python, in this process) can only answer while the call
    waits without the interpreter lock; another thread runs meanwhile too."""
    arrived, release = threading.Event(), threading.Event()

    def script(body):
        arrived.set()
        assert release.wait(30)
        return "yes"
    p = LoopbackProvider(script)
    try:
        QelRuntime().register_model(model_schema(p.port))
        rt = QelRuntime()
        out = []
        t = threading.Thread(target=lambda: out.append(rt.rerank("q", ["a"], "loop")))
        t.start()
        assert arrived.wait(30)
        assert rt.list_skills() == "[]"  # this thread runs while the call waits
        release.set()
        t.join(30)
        assert json.loads(out[0])["ranked"][0]["score"] == 1.0
    finally:
        release.set()
        p.close()


def test_embed_without_a_backend_reports_the_engine_error(home):
    # The model's files are in place, so nothing is downloaded; loading it
    # needs the local embedding backend.
    folder = home / ".qel" / "models" / "Qwen3-Embedding-0.6B"
    folder.mkdir()
    (folder / "model.gguf").write_bytes(b"not a model")
    (folder / "tokenizer.json").write_text("{}")
    rt = QelRuntime()
    for texts in (["a", "b"], (), ("a",)):
        with pytest.raises(RuntimeError) as e:
            rt.embed(texts)
        assert str(e.value)  # the backend's refusal of the file, as the engine words it


def test_embed_download_failure(home):
    with pytest.raises(RuntimeError) as e:
        QelRuntime().embed(["a"], model="ignored")
    assert str(e.value).startswith("model download failed: ") or str(e.value).startswith("io error: ")


@pytest.mark.parametrize("model, message", [
    ("nope", "model not found: nope"),
])
def test_classify_reports_the_engine_error(home, model, message):
    with pytest.raises(RuntimeError) as e:
        QelRuntime().classify("some text", ["a", "b"], model)
    assert str(e.value) == message


INTERRUPT_CHILD = r"""
import json, os, signal, sys, threading
sys.path.insert(0, {here!r})
import qel_native
from loopback_provider import LoopbackProvider, model_schema
# Started from a background job, this process would ignore SIGINT (and so miss the
# Ctrl-C the test sends): take it as Python does by default, whatever the parent did.
signal.signal(signal.SIGINT, signal.default_int_handler)

arrived, release = threading.Event(), threading.Event()
def script(body):
    arrived.set()
    release.wait(60)
    return "yes"
p = LoopbackProvider(script)
qel_native.QelRuntime().register_model(model_schema(p.port))
rt = qel_native.QelRuntime()

def interrupt():
    arrived.wait(60)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
try:
    {call}
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
release.set()
print(len(rt.list_skills()) > 0)
"""


@pytest.mark.parametrize("call", [
    'rt.rerank("q", ["a", "b"], "loop")',
    'rt.distill_skills(json.dumps([{"kind": "action_succeeded", "action_id": "a", "tool": "t", "data": {}}]))',
    'rt.evolve_skills(json.dumps([{"kind": "action_failed", "action_id": "a", "tool": "t", "data": {}}]), "web")',
    'rt.ingest_skill("s", "x()", "web", "p", "*", [], "d"); [rt.report_outcome("s", "fail") for _ in range(5)]; '
    'rt.repair_skill("s")',
], ids=["rerank", "distill_skills", "evolve_skills", "repair_skill"])
def test_ctrl_c_interrupts_the_wait(home, call):
    import os
    import subprocess
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    code = INTERRUPT_CHILD.replace("{here!r}", repr(here)).replace("{call}", call)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.splitlines() == ["KeyboardInterrupt", "True"], out.stderr
