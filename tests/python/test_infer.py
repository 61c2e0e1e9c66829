"""The generation methods of QelRuntime (infer, infer_tracked, infer_with_context,
infer_with_context_tracked, infer_stream) against a scripted OpenAI-compatible
provider on 127.0.0.1, over a private HOME."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from qel_native import QelRuntime
from helpers import join
from loopback_provider import LoopbackProvider, model_schema, private_home

KEY_ENV = "QEL_PY_INFER_TEST_KEY"

GOOD = {
    "choices": [{"message": {"content": "fine answer", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "get", "arguments": '{"b":1,"a":2}'}}]}}],
    "usage": {"prompt_tokens": 7, "completion_tokens": 2, "total_tokens": 9},
}
PLAIN = {"choices": [{"message": {"content": "plain words"}}]}

STREAM = [
    {"choices": [{"delta": {"content": "Hel"}}]},
    {"choices": [{"delta": {"content": "lo"}}]},
    {"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "call_9", "function": {"name": "get", "arguments": ""}}]}}]},
    {"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"arguments": "{\"q\":"}}]}}]},
    {"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"arguments": "1}"}}]}}]},
]


class Provider(BaseHTTPRequestHandler):
    """Answers by the model name of the request; records every body."""

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.bodies.append(body)
        model = body.get("model")
        if body.get("stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            chunks = STREAM[:2] if model == "cut" else STREAM
            for c in chunks:
                self.wfile.write(b"data: " + json.dumps(c).encode() + b"\n\n")
                self.wfile.flush()
            if model != "cut":
                self.wfile.write(b"data: [DONE]\n\n")
            self.close_connection = True
            return
        status, reply = {
            "good": (200, GOOD), "plain": (200, PLAIN),
            "boom500": (500, {"error": "boom"}), "bad401": (401, {"error": "bad key"}),
        }.get(model, (404, {"error": "unknown model"}))
        data = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


@pytest.fixture
def provider():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Provider)
    server.bodies = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def remote(url, id_, name, **extra):
    return dict({"id": id_, "name": name, "provider": "test", "family": "t", "capabilities": ["generate"],
                 "context_length": 100000,
                 "source": {"type": "remote_api", "endpoint": url + "/" + id_, "api_key_env": KEY_ENV,
                            "protocol": "open_ai_compat"}}, **extra)


@pytest.fixture
def home(tmp_path, monkeypatch, provider):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")  # no hub: downloads fail at once
    monkeypatch.setenv(KEY_ENV, "sk-py")
    monkeypatch.delenv("QEL_BENCHMARK_PRIORS_PATH", raising=False)
    (tmp_path / ".qel" / "models").mkdir(parents=True)
    url = "http://127.0.0.1:%d" % provider.server_port
    models = [remote(url, "t/" + n, n) for n in ("good", "plain", "boom500", "bad401", "streamer", "cut")]
    (tmp_path / ".qel" / "models.json").write_text(json.dumps(models))
    return tmp_path


@pytest.fixture
def empty_home(tmp_path, monkeypatch):
    """A HOME with nothing in it, as on a new machine: no ~/.qel yet."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    monkeypatch.setenv(KEY_ENV, "sk-py")
    monkeypatch.delenv("QEL_BENCHMARK_PRIORS_PATH", raising=False)
    return home


def mode(path):
    return os.stat(path).st_mode & 0o7777


def test_infer_on_an_empty_home_makes_private_folders_and_files(empty_home, provider):
    url = "http://127.0.0.1:%d" % provider.server_port
    QelRuntime().register_model(json.dumps(remote(url, "t/good", "good")))
    rt = QelRuntime()  # a runtime reads the model list once, when it starts its engine
    assert rt.infer("Say hi", "t/good") == "fine answer"
    qel = empty_home / ".qel"
    assert mode(qel) == 0o700 and mode(qel / "models") == 0o700
    for name in ("models.json", "models/outcome_profiles.json", "models/key_pool_stats.json"):
        assert mode(qel / name) == 0o600, name
    assert stats(rt)["t/good"]["total_calls"] == 1
    # Rewrites keep the mode the user gave.
    os.chmod(qel / "models" / "outcome_profiles.json", 0o640)
    rt.infer("again", "t/good")
    assert mode(qel / "models" / "outcome_profiles.json") == 0o640
    assert json.loads((qel / "models" / "outcome_profiles.json").read_text())[0]["total_calls"] == 2


@pytest.fixture
def small_window(tmp_path, monkeypatch):
    """A hosted model with a window of 4096 tokens, served by a loopback provider."""
    home = private_home(tmp_path, monkeypatch)
    p = LoopbackProvider(lambda body: "read it")
    (home / ".qel" / "models.json").write_text("[%s]" % model_schema(p.port, context_length=4096))
    yield p
    p.close()


PROMPT_1800 = ("Summarise the following notes in one line.\n" + "note %04d: all is well\n" * 78)[:1800]


def test_a_small_window_keeps_room_for_the_prompt(small_window):
    """Without max_tokens the answer gets half the window: the provider receives
    the whole prompt (not the truncation marker), streamed or not."""
    rt = QelRuntime()
    assert len(PROMPT_1800) == 1800
    assert rt.infer(PROMPT_1800, "loop") == "read it"
    assert json.loads(rt.infer_stream(PROMPT_1800, lambda e: None, "loop"))["text"] == "read it"
    raws = [r["raw"] for r in small_window.requests]
    assert len(raws) == 2
    for raw in raws:
        assert json.dumps(PROMPT_1800).encode() in raw
        assert b"[...truncated...]" not in raw
        assert b'"max_tokens":2048' in raw


@pytest.mark.parametrize("method", ["infer", "infer_tracked"])
def test_a_prompt_that_cannot_fit_raises_value_error_and_sends_nothing(small_window, method):
    with pytest.raises(ValueError) as e:
        getattr(QelRuntime(), method)(PROMPT_1800, "loop", 4096)
    assert str(e.value) == (
        "invalid request: the prompt of 1800 bytes (about 450 tokens) does not fit the context window of model "
        "loop: context_length 4096, max_tokens 4096 and a margin of 100 tokens leave no room for any of its "
        "text; pass a smaller max_tokens or a shorter prompt")
    assert small_window.requests == []


def test_refused_requests_count_for_nothing_and_successes_count(small_window):
    """A request refused before it is sent says nothing of the model; every
    call that succeeds is counted as a success, in the file as well."""
    rt = QelRuntime()
    for _ in range(10):
        with pytest.raises(ValueError):
            rt.infer(PROMPT_1800, "loop", 4096)
    assert small_window.requests == []
    assert "openai/loop:latest" not in stats(rt)
    for _ in range(3):
        assert rt.infer("short", "loop", 16) == "read it"
    loop = stats(rt)["openai/loop:latest"]
    assert (loop["total_calls"], loop["success_count"], loop["fail_count"], loop["ema_quality"]) == (3, 3, 0, 0.5)
    assert loop["task_stats"]["generate"]["successes"] == 3
    saved = json.loads((Path(os.environ["HOME"]) / ".qel" / "models" / "outcome_profiles.json").read_text())
    assert [(p["model_id"], p["success_count"], p["fail_count"]) for p in saved] == [("openai/loop:latest", 3, 0)]


def test_a_model_that_failed_earns_its_way_back(tmp_path, monkeypatch):
    """Failures and later successes both count; a file written before successes
    were counted loads with its calls as successes."""
    home = private_home(tmp_path, monkeypatch)
    answers = iter([(500, '{"error":"boom"}')] * 2)
    p = LoopbackProvider(lambda body: next(answers, "back again"))
    try:
        (home / ".qel" / "models.json").write_text("[%s]" % model_schema(p.port))
        old = {"model_id": "openai/loop:latest", "total_calls": 4, "success_count": 0, "fail_count": 1,
               "total_latency_ms": 40, "task_stats": {"generate": {"calls": 4, "successes": 0, "failures": 1,
                                                                   "avg_latency_ms": 10.0, "ema_quality": 0.4}},
               "ema_quality": 0.4, "updated_at": 5}
        (home / ".qel" / "models" / "outcome_profiles.json").write_text(json.dumps([old]))
        rt = QelRuntime()
        loaded = stats(rt)["openai/loop:latest"]
        assert (loaded["total_calls"], loaded["success_count"], loaded["fail_count"]) == (4, 4, 1)
        for _ in range(2):
            with pytest.raises(RuntimeError):
                rt.infer("hello", "loop")
        for _ in range(3):
            assert rt.infer("hello", "loop") == "back again"
        loop = stats(rt)["openai/loop:latest"]
        assert (loop["total_calls"], loop["success_count"], loop["fail_count"]) == (7, 7, 3)
        assert loop["task_stats"]["generate"]["successes"] == 7
        saved = json.loads((home / ".qel" / "models" / "outcome_profiles.json").read_text())
        assert (saved[0]["success_count"], saved[0]["fail_count"]) == (7, 3)
    finally:
        p.close()


def test_two_runtimes_keep_each_others_outcomes(home):
    first, second = QelRuntime(), QelRuntime()
    first.infer("one", "t/good")
    second.infer("two", "t/good")
    second.infer("three", "t/plain")
    first.infer("four", "t/good")
    saved = {p["model_id"]: p for p in json.loads((home / ".qel" / "models" / "outcome_profiles.json").read_text())}
    assert saved["t/good"]["total_calls"] == 3
    assert saved["t/plain"]["total_calls"] == 1
    # The last to save has read the other's outcomes too.
    assert stats(first)["t/plain"]["total_calls"] == 1


def stats(rt):
    return {p["model_id"]: p for p in json.loads(rt.model_stats())}


def test_infer_returns_text_and_sends_the_request(home, provider):
    rt = QelRuntime()
    assert rt.infer("Say hi", "t/good") == "fine answer"
    body = provider.bodies[-1]
    assert body["model"] == "good"
    assert body["messages"] == [{"role": "user", "content": "Say hi"}]
    assert body["temperature"] == 0.7
    assert body["max_tokens"] == 4096
    rt.infer("again", model="t/plain", max_tokens=0)
    assert provider.bodies[-1]["max_tokens"] == 0


def test_tracked_result_keys_and_values(home):
    rt = QelRuntime()
    text = rt.infer_tracked("Say hi", "t/good", 64)
    result = json.loads(text)
    assert list(result) == ["latency_ms", "model_used", "text", "tool_calls", "trace_id", "usage"]
    assert text.startswith('{"latency_ms":') and " " not in text.replace("fine answer", "")
    assert result["model_used"] == "good"
    assert result["text"] == "fine answer"
    assert result["tool_calls"] == [{"arguments": {"a": 2, "b": 1}, "id": "c1", "name": "get"}]
    assert json.dumps(result["tool_calls"][0]["arguments"], separators=(",", ":")) in text
    assert result["trace_id"].startswith("t-")
    assert list(result["usage"]) == ["completion_tokens", "context_window", "prompt_tokens", "total_tokens"]
    assert result["usage"] == {"completion_tokens": 2, "context_window": 100000, "prompt_tokens": 7,
                               "total_tokens": 9}
    plain = json.loads(rt.infer_tracked("x", "t/plain"))
    assert plain["usage"] is None and list(plain)[-1] == "usage"
    assert stats(rt)["t/good"]["total_calls"] == 1
    assert (home / ".qel" / "models" / "outcome_profiles.json").exists()
    assert (home / ".qel" / "models" / "key_pool_stats.json").exists()


def test_with_context_sends_memory_context_only_when_there_is_one(home, provider):
    rt = QelRuntime()
    assert rt.infer_with_context("postgres port", "t/plain") == "plain words"
    assert [m["role"] for m in provider.bodies[-1]["messages"]] == ["user"]
    rt.add_fact("db", "postgres listens on 5432", "constraint")
    result = json.loads(rt.infer_with_context_tracked("postgres port", "t/plain"))
    assert result["text"] == "plain words"
    system = provider.bodies[-1]["messages"][0]
    assert system["role"] == "system" and "postgres listens on 5432" in system["content"]


@pytest.mark.parametrize("method", ["infer", "infer_tracked", "infer_with_context", "infer_with_context_tracked"])
def test_engine_failures_raise_runtime_error_with_the_display_text(home, method):
    rt = QelRuntime()
    with pytest.raises(RuntimeError) as e:
        getattr(rt, method)("x", "t/boom500")
    assert str(e.value).startswith("inference failed: API returned 500")
    with pytest.raises(RuntimeError) as e:
        getattr(rt, method)("x", "Qwen3-0.6B")  # a local model whose files cannot be fetched
    assert str(e.value).startswith("model download failed: ") or str(e.value).startswith("inference failed: ")


@pytest.mark.parametrize("call, exc, needle", [
    (lambda rt: rt.infer("x", max_tokens=-1), OverflowError, None),
    (lambda rt: rt.infer("x", max_tokens="5"), TypeError, "max_tokens"),
    (lambda rt: rt.infer_tracked(5), TypeError, "prompt"),
    (lambda rt: rt.infer_with_context("x", model=3), TypeError, "model"),
    (lambda rt: rt.infer_stream("x", print, context=1), TypeError, "context"),
    (lambda rt: rt.infer_stream("x", print, tools_json="{}"), ValueError, "invalid tools JSON: "),
    (lambda rt: rt.infer_stream("x", print, tools_json="[1] x"), ValueError, "invalid tools JSON: "),
    (lambda rt: rt.infer(), TypeError, None),
])
def test_argument_errors(home, call, exc, needle):
    with pytest.raises(exc) as e:
        call(QelRuntime())
    if needle:
        assert needle in str(e.value)


def test_stream_events_and_final_json(home, provider):
    rt = QelRuntime()
    events = []
    final = rt.infer_stream("hello", events.append, "t/streamer", 32, "ctx", "[]")
    assert events == [
        '{"data":"Hel","type":"text"}',
        '{"data":"lo","type":"text"}',
        '{"index":0,"name":"get","type":"tool_start"}',
        '{"data":"{\\"q\\":","index":0,"type":"tool_delta"}',
        '{"data":"1}","index":0,"type":"tool_delta"}',
    ]
    assert final == '{"text":"Hello","tool_calls":[{"arguments":{"q":1},"id":"call_9","name":"get"}]}'
    body = provider.bodies[-1]
    assert body["stream"] is True and body["max_tokens"] == 32
    assert body["messages"][0] == {"role": "system", "content": "ctx"}


@pytest.mark.parametrize("on_event, printed", [
    (None, "TypeError: 'NoneType' object is not callable"),
    (lambda e: 1 / 0, "ZeroDivisionError: division by zero"),
], ids=["not callable", "raises"])
def test_callback_errors_are_printed_and_the_stream_goes_on(home, capfd, on_event, printed):
    rt = QelRuntime()
    final = rt.infer_stream("hello", on_event, "t/streamer")
    assert final == '{"text":"Hello","tool_calls":[{"arguments":{"q":1},"id":"call_9","name":"get"}]}'
    lines = capfd.readouterr().err.splitlines()
    assert lines.count(printed) == 5  # once per event


def test_a_broken_stream_raises_after_its_events(home):
    rt = QelRuntime()
    events = []
    with pytest.raises(RuntimeError) as e:
        rt.infer_stream("hello", events.append, "t/cut")
    assert str(e.value) == "stream error: inference failed: stream ended before the provider finished its answer"
    assert events == ['{"data":"Hel","type":"text"}', '{"data":"lo","type":"text"}']


def test_a_stream_that_cannot_start_raises_before_any_event(home):
    rt = QelRuntime()
    events = []
    with pytest.raises(RuntimeError) as e:
        rt.infer_stream("hello", events.append, "no/such-model")
    assert str(e.value) == "stream error: model not found: no/such-model"
    assert events == []


# Routed calls: the chosen model and its fallbacks are tried in turn; each
# failure is counted for the model that failed.
@pytest.mark.parametrize("registered, outcome", [
    (["boom500", "good"], "good"),
    (["bad401", "boom500", "plain"], "plain"),
    (["bad401", "boom500"], "!inference failed: API returned "),
], ids=["one failing", "two failing", "all failing"])
def test_fallback_scenarios(tmp_path, monkeypatch, provider, registered, outcome):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    monkeypatch.setenv("OLLAMA_HOST", "127.0.0.1:9")
    monkeypatch.setenv(KEY_ENV, "sk-py")
    (tmp_path / ".qel" / "models").mkdir(parents=True)
    url = "http://127.0.0.1:%d" % provider.server_port
    (tmp_path / ".qel" / "models.json").write_text(json.dumps([remote(url, "t/" + n, n) for n in registered]))
    rt = QelRuntime()
    if outcome.startswith("!"):
        with pytest.raises(RuntimeError) as e:
            rt.infer_tracked("Write a haiku")
        assert str(e.value).startswith(outcome[1:])
        tried = {b["model"] for b in provider.bodies}
        assert tried >= set(registered)
        for name in registered:
            assert stats(rt)["t/" + name]["fail_count"] >= 1
        return
    result = json.loads(rt.infer_tracked("Write a haiku"))
    assert result["model_used"] == outcome
    s = stats(rt)
    assert s["t/" + outcome]["total_calls"] == 1
    for body in provider.bodies[:-1]:
        assert s["t/" + body["model"]]["fail_count"] >= 1


INTERRUPT = textwrap.dedent("""
    import json, os, signal, socket, threading, qel_native
    # Started from a background job, this process would ignore SIGINT (and so miss the
    # Ctrl-C the test sends): take it as Python does by default, whatever the parent did.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    accepted = []
    def serve():
        conn, _ = listener.accept()   # the request arrives and is never answered
        accepted.append(conn)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    threading.Thread(target=serve, daemon=True).start()
    home = os.environ["HOME"]
    os.makedirs(home + "/.qel/models", exist_ok=True)
    with open(home + "/.qel/models.json", "w") as f:
        json.dump([{"id": "t/stall", "name": "stall", "provider": "t", "family": "t", "capabilities": ["generate"],
                    "context_length": 0, "source": {"type": "remote_api", "endpoint": "http://127.0.0.1:%d" % port,
                    "api_key_env": "QEL_PY_INFER_TEST_KEY", "protocol": "open_ai_compat"}}], f)
    rt = qel_native.QelRuntime()
    try:
        rt.CALL
        print("returned")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
""")


@pytest.mark.parametrize("call", ['infer("x", "t/stall")', 'infer_stream("x", print, "t/stall")'])
def test_ctrl_c_interrupts_a_waiting_call(tmp_path, call):
    env = {"HOME": str(tmp_path), "QEL_PY_INFER_TEST_KEY": "k", "PATH": "/usr/bin:/bin",
           "HF_HOME": str(tmp_path / "hf")}
    out = subprocess.run([sys.executable, "-c", INTERRUPT.replace("CALL", call)], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.strip() == "KeyboardInterrupt", out.stderr


def test_two_threads_share_one_engine(home):
    rt = QelRuntime()
    results = []

    def run():
        results.append(rt.infer("x", "t/plain"))

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    join(*threads)
    assert results == ["plain words", "plain words"]
    assert stats(rt)["t/plain"]["total_calls"] == 2


# The in-process local path, end to end, on a tiny Qwen3 model written by the
# backend tests' script (word-level tokenizer over the letters a to z).
def write_tiny_model(home, tmp_path, folder_name, kind="q8_0"):
    out = tmp_path / "tiny"
    root = Path(__file__).resolve().parents[2]
    subprocess.run([sys.executable, str(root / "qel-inference" / "tests" / "qwen3_models.py"), str(out), kind],
                   check=True, timeout=600)
    folder = home / ".qel" / "models" / folder_name
    folder.mkdir(parents=True)
    (folder / "model.gguf").write_bytes((out / (kind + ".gguf")).read_bytes())
    tokenizer = json.loads((out / "tokenizer.json").read_text())
    # Every id of the model decodes (the script's vocabulary covers only what its prompts use).
    tokenizer["model"]["vocab"].update({"x%d" % i: i for i in range(27, 98)})
    # "<|im_start|>" as well, so that a formatted prompt passes the chat template unchanged.
    tokenizer["added_tokens"].append({"id": 98, "content": "<|im_start|>", "single_word": False, "lstrip": False,
                                      "rstrip": False, "normalized": False, "special": True})
    (folder / "tokenizer.json").write_text(json.dumps(tokenizer))
    return folder


@pytest.fixture
def tiny_local(home, tmp_path):
    return write_tiny_model(home, tmp_path, "Qwen3-0.6B")


FORMATTED = "<|im_start|> a b c ab d"  # formatted already: the template leaves it as it is


# A model registered with a local source, its files then put in its folder by hand,
# runs in the process like a built-in one: by id and by name (any letter
# case), tracked and streamed. No hub is asked: the files are there.
def test_registered_local_model_answers_under_its_id_and_name(home, tmp_path):
    QelRuntime().register_model(json.dumps({
        "id": "local/my-q4k", "name": "my-q4k", "provider": "me", "family": "qwen3", "capabilities": ["generate"],
        "context_length": 40,
        "source": {"type": "local", "hf_repo": "x/y", "hf_filename": "model.gguf", "tokenizer_repo": "x/y"}}))
    folder = write_tiny_model(home, tmp_path, "my-q4k", "q4_k_m")
    rt = QelRuntime()
    listed = {m["id"]: m for m in json.loads(rt.list_models_unified())}
    assert listed["local/my-q4k"]["available"] is True and listed["local/my-q4k"]["is_local"] is True
    assert rt.pull_model("my-q4k") == str(folder)
    assert isinstance(rt.infer(FORMATTED, "local/my-q4k", 4), str)
    assert isinstance(rt.infer(FORMATTED, "my-q4k", 4), str)
    assert json.loads(rt.infer_tracked(FORMATTED, "MY-Q4K", 4))["model_used"] == "my-q4k"
    events = []
    rt.infer_stream(FORMATTED, events.append, "local/my-q4k", 3)
    assert json.loads(events[-1])["type"] == "done"
    with pytest.raises(RuntimeError, match="model not found: not-there"):
        rt.infer(FORMATTED, "not-there", 4)


def test_local_model_answers_under_its_name(tiny_local):
    rt = QelRuntime()
    assert isinstance(rt.infer(FORMATTED, "Qwen3-0.6B", 4), str)
    result = json.loads(rt.infer_tracked(FORMATTED, "qwen3-0.6b", 4))
    assert result["model_used"] == "Qwen3-0.6B"
    assert result["usage"] is None and result["tool_calls"] == []
    # Both texts are the one model: its statistics, under its id, hold both calls.
    assert stats(rt)["qwen/qwen3-0.6b:q8_0"]["total_calls"] == 2


def test_local_stream_ends_with_done_and_joins_to_the_answer(tiny_local):
    rt = QelRuntime()
    events = []
    final = json.loads(rt.infer_stream(FORMATTED, events.append, "Qwen3-0.6B", 6))
    parsed = [json.loads(e) for e in events]
    assert parsed[-1]["type"] == "done" and parsed[-1]["tool_calls"] == []
    texts = [e for e in parsed[:-1]]
    assert all(list(e) == ["data", "type"] and e["type"] == "text" for e in texts)
    assert "".join(e["data"] for e in texts) == final["text"]
    assert final["tool_calls"] == []
    events.clear()
    assert json.loads(rt.infer_stream(FORMATTED, events.append, "Qwen3-0.6B", 0)) == \
        {"text": "", "tool_calls": []}
    assert events == ['{"text":"","tool_calls":[],"type":"done"}']


# A name that no model has is refused before anything is sent or loaded, by
# every entry: nothing is recorded for it (no statistics profile, no saved
# entry), and the loaded local model stays loaded.
def test_a_name_no_model_has_records_nothing_and_keeps_the_loaded_model(tiny_local, home):
    rt = QelRuntime()
    assert isinstance(rt.infer(FORMATTED, "Qwen3-0.6B", 4), str)
    # Without its file the model cannot load again: a later answer shows it stayed.
    (tiny_local / "model.gguf").unlink()
    entries = [
        (lambda n: rt.infer("x", n), "model not found: %s"),
        (lambda n: rt.infer_tracked("x", n), "model not found: %s"),
        (lambda n: rt.infer_with_context("x", n), "model not found: %s"),
        (lambda n: rt.infer_with_context_tracked("x", n), "model not found: %s"),
        (lambda n: rt.infer_stream("x", print, n), "stream error: model not found: %s"),
        (lambda n: rt.rerank("q", ["d"], n), "inference failed: rerank: unknown reranker model %s"),
        (lambda n: rt.classify("t", ["a", "b"], n), "model not found: %s"),
        (lambda n: rt.pull_model(n), "model not found: %s"),
        (lambda n: rt.embed(["x"], n), None),  # the embedding model's own slot: it cannot be fetched here
    ]
    for i in range(5):
        name = "nosuch-%d" % i
        for n, (call, want) in enumerate(entries):
            with pytest.raises(RuntimeError) as e:
                call(name)
            assert want is None or str(e.value) == want % name, n
    assert isinstance(rt.infer(FORMATTED, "Qwen3-0.6B", 4), str)
    assert list(stats(rt)) == ["qwen/qwen3-0.6b:q8_0"]
    saved = json.loads((home / ".qel" / "models" / "outcome_profiles.json").read_text())
    assert [p["model_id"] for p in saved] == ["qwen/qwen3-0.6b:q8_0"]


def local_schema(id_, name, repo, filename="model.gguf"):
    return {"id": id_, "name": name, "provider": "me", "family": "qwen3", "capabilities": ["generate"],
            "context_length": 40,
            "source": {"type": "local", "hf_repo": repo, "hf_filename": filename, "tokenizer_repo": repo}}


# Registered local models whose names differ only in case, and one named like a
# built-in model: each text reaches one model by one rule (id, exact name, then a
# name in another case where only one model has it) and runs that model's own
# files, under that model's name; a text that could mean two models is refused.
def test_each_model_text_runs_the_files_of_the_model_it_names(home, tmp_path):
    upper = write_tiny_model(home, tmp_path, "Tiny")
    lower = home / ".qel" / "models" / "tiny"
    shutil.copytree(upper, lower)
    (home / ".qel" / "models.json").write_text(json.dumps([
        local_schema("a/Tiny", "Tiny", "a/repo"), local_schema("b/tiny", "tiny", "b/repo"),
        local_schema("my/qwen", "Qwen3-0.6B", "me/own", "own.gguf")]))
    rt = QelRuntime()
    for text, used in (("b/tiny", "tiny"), ("a/Tiny", "Tiny"), ("tiny", "tiny"), ("Tiny", "Tiny")):
        assert json.loads(rt.infer_tracked(FORMATTED, text, 4))["model_used"] == used, text
    with pytest.raises(ValueError) as e:
        rt.infer(FORMATTED, "TINY", 4)
    assert str(e.value) == ('invalid request: "TINY" names more than one model when case is ignored: '
                            '"a/Tiny" (named "Tiny"), "b/tiny" (named "tiny"); give the model\'s id')
    assert {k: v["success_count"] for k, v in stats(rt).items()} == {"a/Tiny": 2, "b/tiny": 2}
    # With a's files gone, b still runs its own; a asks the hub for its own repository.
    upper.rename(tmp_path / "moved")
    for runtime in (rt, QelRuntime()):
        assert json.loads(runtime.infer_tracked(FORMATTED, "b/tiny", 4))["model_used"] == "tiny"
        events = []
        runtime.infer_stream(FORMATTED, events.append, "tiny", 3)
        assert json.loads(events[-1])["type"] == "done"
        with pytest.raises(RuntimeError, match="model download failed: "):
            runtime.infer(FORMATTED, "a/Tiny", 4)
    assert not upper.exists()
    # Named like the built-in Qwen3-0.6B (a models.json of an older build): both
    # would keep their files in one folder, so it is refused, naming the other.
    with pytest.raises(ValueError) as e:
        rt.infer(FORMATTED, "my/qwen", 4)
    assert str(e.value) == ('invalid request: the model "my/qwen" shares its name "Qwen3-0.6B" with the model '
                            '"qwen/qwen3-0.6b:q8_0", and a model\'s files are kept in the models folder under its '
                            'name; register one of them under another name first')
    with pytest.raises(ValueError, match='"Qwen3-0.6B" names more than one model: "my/qwen"'):
        rt.infer(FORMATTED, "Qwen3-0.6B", 4)
    assert rt.pull_model("tiny") == str(lower)
