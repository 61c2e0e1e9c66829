"""Requests that must fit and limits that must hold, against providers and a
hub on 127.0.0.1 over a private HOME: streams get infer's window check and
prompt fitting, the memory context is sized to the model's window, numeric
settings are read by one rule, a stream's total time covers the wait for the
reply's head, limit errors name their variable, and a folder in a model
file's place is reported with its path."""
import json
import logging
import time

import pytest

from hostile_server import Reply
from loopback_provider import LoopbackProvider, model_schema, private_home
from qel_native import QelRuntime


@pytest.fixture
def window_1000(tmp_path, monkeypatch):
    """A hosted model with a window of 1,000 tokens, served by a loopback provider."""
    home = private_home(tmp_path, monkeypatch)
    p = LoopbackProvider(lambda body: "read it")
    (home / ".qel" / "models.json").write_text("[%s]" % model_schema(p.port, context_length=1000))
    yield p
    p.close()


def hosted(home, url, id_="t/h", context_length=0):
    (home / ".qel" / "models.json").write_text(json.dumps([{
        "id": id_, "name": id_.split("/")[1], "provider": "test", "family": "t", "capabilities": ["generate"],
        "context_length": context_length,
        "source": {"type": "remote_api", "endpoint": url, "api_key_env": "QEL_TEST_LOOP_KEY",
                   "protocol": "open_ai_compat"}}]))


def records_of(caplog, name, message_start, deadline=10.0):
    """WARNING records of logger `name` whose message starts so (the log
    thread hands them over: wait for the first one until the deadline)."""
    end = time.monotonic() + deadline
    while True:
        found = [r for r in caplog.records
                 if r.name == name and r.levelno == logging.WARNING and r.getMessage().startswith(message_start)]
        if found or time.monotonic() > end:
            return found
        time.sleep(0.02)


# ------------------------------------------------------------ streams and the window

@pytest.mark.parametrize("max_tokens", [1000, 2**63, 2**64 - 1])
def test_a_stream_refuses_what_infer_refuses_before_sending(window_1000, max_tokens):
    rt = QelRuntime()
    with pytest.raises(ValueError) as whole:
        rt.infer("Say hi", "loop", max_tokens)
    events = []
    with pytest.raises(ValueError) as streamed:
        rt.infer_stream("Say hi", events.append, "loop", max_tokens)
    assert str(streamed.value) == str(whole.value)
    assert str(whole.value) == (
        "invalid request: the prompt of 6 bytes (about 1 tokens) does not fit the context window of model loop: "
        "context_length 1000, max_tokens %d and a margin of 100 tokens leave no room for any of its text; pass a "
        "smaller max_tokens or a shorter prompt" % max_tokens)
    assert events == []
    assert window_1000.requests == []


LONG_PROMPTS = [
    "".join("line %d of a long prompt\n" % i for i in range(400)),
    "word " * 2000,
    "x" * 9000,
    "\u20ac" * 3000 + " end",
    "".join("\u00e9t\u00e9 %d\n" % i for i in range(1200)),
    "head\n" + "y" * 5000 + " tail words here",
    ("Summarise this.\n" + "note: all is well\n" * 300),
    "a b\n" * 1500,
]


def test_a_stream_sends_the_prompt_infer_sends_when_it_is_longer_than_the_window(window_1000):
    rt = QelRuntime()
    for prompt in LONG_PROMPTS:
        assert len(prompt.encode()) > 4000
        assert rt.infer(prompt, "loop", 100) == "read it"
        assert json.loads(rt.infer_stream(prompt, lambda e: None, "loop", 100))["text"] == "read it"
    sent = window_1000.prompts()
    assert len(sent) == 2 * len(LONG_PROMPTS)
    for i, prompt in enumerate(LONG_PROMPTS):
        whole, streamed = sent[2 * i], sent[2 * i + 1]
        assert streamed == whole, i
        assert streamed.startswith("[...truncated...]\n") and len(streamed) < len(prompt), i


# ------------------------------------------------------------ memory context and the window

def test_the_memory_context_is_sized_to_the_models_window(window_1000):
    rt = QelRuntime()
    for i in range(60):
        rt.add_fact("service%d" % i, "service %d listens on port %d and answers health checks on /healthz"
                    % (i, 8000 + i), "fact")
    for i in range(5):
        rt.add_fact("rule%d" % i, "never restart service %d during business hours" % i, "constraint")
    prompt = "which port does service 7 listen on?"
    assert rt.infer_with_context(prompt, "loop") == "read it"
    assert json.loads(rt.infer_with_context_tracked(prompt, "loop", 300))["text"] == "read it"
    assert len(window_1000.requests) == 2
    for r, max_tokens in zip(window_1000.requests, (500, 300)):
        body = r["body"]
        assert body["max_tokens"] == max_tokens
        messages = body["messages"]
        assert messages[-1] == {"content": prompt, "role": "user"}, "the prompt goes out whole"
        assert messages[0]["role"] == "system" and "service" in messages[0]["content"]
        tokens = sum(max(1, len(m["content"].encode()) // 4) for m in messages)
        assert tokens + max_tokens + 100 <= 1000, tokens


def test_a_routed_request_gets_the_context_of_the_model_it_goes_to(tmp_path, monkeypatch):
    """Without a model the router draws between a window of 400 tokens and
    one of 32,000: the context is sized for the model that the request is
    then sent to (one draw for both), whichever it is. Each call is a new
    runtime without statistics, so that every draw is an even one."""
    home = private_home(tmp_path, monkeypatch)
    small, big = LoopbackProvider(lambda body: "small"), LoopbackProvider(lambda body: "big")
    try:
        (home / ".qel" / "models.json").write_text("[%s,%s]" % (
            model_schema(small.port, ("generate",), "openai/winsmall:latest", "WinSmall", 400),
            model_schema(big.port, ("generate",), "openai/winbig:latest", "WinBig", 32000)))
        prompt = "which port does service 7 listen on?"
        answers = []
        for _ in range(40):
            (home / ".qel" / "models" / "outcome_profiles.json").unlink(missing_ok=True)
            rt = QelRuntime()
            for i in range(60):  # constraints: in every context, as far as its size allows
                rt.add_fact("rule%d" % i, "never restart service %d (port %d) during business hours or a release"
                            % (i, 8000 + i), "constraint")
            answers.append(rt.infer_with_context(prompt, max_tokens=50))
        # Even draws: 40 calls reach both models but once in 2**39 runs.
        assert set(answers) == {"big", "small"}
        assert len(small.requests) + len(big.requests) == 40

        def tokens(messages):
            return sum(max(1, len(m["content"].encode()) // 4) for m in messages)

        for r in small.requests:
            assert tokens(r["body"]["messages"]) + 50 + 100 <= 400
        for r in big.requests:
            system = r["body"]["messages"][0]
            # More than the small window could take: sized for the large one.
            assert system["role"] == "system" and tokens([system]) > 400, system
    finally:
        small.close()
        big.close()


# ------------------------------------------------------------ numeric settings

def test_an_unusable_body_limit_is_reported_once_and_the_default_applies(tmp_path, monkeypatch, servers, caplog):
    """' -1' read by strtoull was 2^64 - 1: no limit at all. Now the default
    of 64 MiB holds, and its error names the variable."""
    home = private_home(tmp_path, monkeypatch)
    caplog.set_level(logging.WARNING)

    def provider(s, r):
        r.handler.send_response(200)
        r.handler.send_header("Content-Type", "application/json")
        r.handler.send_header("Content-Length", str((64 << 20) + 4096))
        r.handler.end_headers()
        try:
            for _ in range(((64 << 20) + 4096) // 65536 + 1):
                r.wfile.write(b" " * 65536)
        except OSError:
            pass  # the client stopped reading at its limit

    p = servers(provider)
    hosted(home, p.url)
    monkeypatch.setenv("QEL_HTTP_MAX_BODY_BYTES", " -1")
    rt = QelRuntime()
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            rt.infer("hi", "t/h")
        assert str(e.value).endswith("exceeds 67108864 bytes (QEL_HTTP_MAX_BODY_BYTES)"), str(e.value)
    found = records_of(caplog, "qel.base.env", 'QEL_HTTP_MAX_BODY_BYTES=" -1" is not a number')
    assert len(found) == 1, [(r.name, r.getMessage()) for r in caplog.records]
    assert found[0].qel_fields == {"variable": "QEL_HTTP_MAX_BODY_BYTES", "value": " -1"}


@pytest.mark.parametrize("value", ["18446744073709551615", "9223372036854775807"])
def test_a_huge_hub_head_limit_is_a_hundred_years_not_an_instant(tmp_path, monkeypatch, servers, value):
    """The hub's own reader had no cap: these became -1 ms and every pull
    failed at once with "no reply within -1 ms"."""
    home = private_home(tmp_path, monkeypatch)
    hub = servers(lambda s, r: Reply(404, b"no such repository", content_type="text/plain"))
    monkeypatch.setenv("HF_ENDPOINT", hub.url)
    monkeypatch.setenv("QEL_HTTP_HEAD_TIMEOUT_MS", value)
    monkeypatch.setenv("QEL_HTTP_CONNECT_TIMEOUT_MS", value)
    (home / ".qel" / "models.json").write_text(json.dumps([{
        "id": "t/g", "name": "G", "provider": "p", "family": "f", "capabilities": ["generate"],
        "context_length": 7,
        "source": {"type": "local", "hf_repo": "org/gguf", "hf_filename": "w.gguf", "tokenizer_repo": "org/tok"}}]))
    with pytest.raises(RuntimeError) as e:
        QelRuntime().pull_model("g")
    assert "no reply within" not in str(e.value) and "404" in str(e.value), str(e.value)
    assert [m for m, _, _ in hub.seen()][:1] == ["HEAD"]


# ------------------------------------------------------------ a stream's time and sizes

def test_a_streams_total_limit_covers_the_wait_for_the_head(tmp_path, monkeypatch, servers):
    home = private_home(tmp_path, monkeypatch)
    p = servers(lambda s, r: s.stall())
    hosted(home, p.url)
    monkeypatch.setenv("QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS", "1500")  # the head limit stays at 150 s
    events = []
    with pytest.raises(RuntimeError) as e:
        QelRuntime().infer_stream("hi", events.append, "t/h", 16)
    assert str(e.value) == ("stream error: inference failed: stream request got no reply within its total time "
                            "limit of 1500ms (QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS)")
    assert events == []
    assert len(p.seen()) == 1


@pytest.mark.parametrize("env, want", [
    ({}, "exceeds 1048576 bytes (QEL_HTTP_MAX_EVENT_BYTES)"),
    ({"QEL_HTTP_MAX_EVENT_BYTES": "4096"}, "exceeds 4096 bytes (QEL_HTTP_MAX_EVENT_BYTES)"),
])
def test_an_oversized_event_names_its_variable(tmp_path, monkeypatch, servers, env, want):
    home = private_home(tmp_path, monkeypatch)

    def provider(s, r):
        r.handler.send_response(200)
        r.handler.send_header("Content-Type", "text/event-stream")
        r.handler.end_headers()
        try:
            r.wfile.write(b"data: " + b"x" * (2 << 20))  # one block that never ends
            r.wfile.flush()
        except OSError:
            return
        s.stall()

    p = servers(provider)
    hosted(home, p.url)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(RuntimeError) as e:
        QelRuntime().infer_stream("hi", lambda e: None, "t/h", 16)
    assert str(e.value) == "stream error: inference failed: event stream block " + want


def test_an_event_that_arrives_whole_is_held_to_the_limit(tmp_path, monkeypatch, servers):
    """Every event is held to the limit, not only the unfinished rest of a
    read: one that arrives whole, in one piece with its end, fails too."""
    home = private_home(tmp_path, monkeypatch)
    chunk = {"choices": [{"index": 0, "delta": {"content": "x" * 2000}}]}
    body = b"data: " + json.dumps(chunk).encode() + b"\n\ndata: [DONE]\n\n"
    p = servers(lambda s, r: Reply(200, body, content_type="text/event-stream"))
    hosted(home, p.url)
    monkeypatch.setenv("QEL_HTTP_MAX_EVENT_BYTES", "1000")
    events = []
    with pytest.raises(RuntimeError) as e:
        QelRuntime().infer_stream("hi", events.append, "t/h", 16)
    assert str(e.value) == ("stream error: inference failed: event stream block exceeds 1000 bytes "
                            "(QEL_HTTP_MAX_EVENT_BYTES)")
    assert events == []
    monkeypatch.setenv("QEL_HTTP_MAX_EVENT_BYTES", "4096")
    assert json.loads(QelRuntime().infer_stream("hi", events.append, "t/h", 16))["text"] == "x" * 2000


# ------------------------------------------------------------ local model files

def test_a_folder_named_model_gguf_is_reported_with_its_path(tmp_path, monkeypatch):
    home = private_home(tmp_path, monkeypatch)
    folder = home / ".qel" / "models" / "Qwen3-0.6B"
    (folder / "model.gguf").mkdir(parents=True)
    (folder / "tokenizer.json").write_text("{}")
    with pytest.raises(RuntimeError) as e:
        QelRuntime().infer("hi", "Qwen3-0.6B", 4)
    assert "open model: '%s': Is a directory (os error 21)" % (folder / "model.gguf") in str(e.value), str(e.value)
