"""Hubs, content servers and providers on 127.0.0.1 that misbehave as real
ones sometimes do: they redirect to another host, stall, drip, lie about
sizes and hashes. Each test shows which requests reached which server,
headers included, and that no call waits for ever."""
import hashlib
import json
import logging
import socket
import threading
import time

import pytest

from hostile_server import Reply, chat_reply, drip
from qel_native import QelRuntime

TOKEN = "hf_secret_token_value"


def remote(id_, name, endpoint, key_env, protocol="open_ai_compat", provider="test", **source):
    return {"id": id_, "name": name, "provider": provider, "family": "t", "capabilities": ["generate"],
            "context_length": 100000,
            "source": dict({"type": "remote_api", "endpoint": endpoint, "api_key_env": key_env,
                            "protocol": protocol}, **source)}


def local_gguf(repo="org/gguf", file="w.gguf", tok="org/tok", name="G"):
    return {"id": "t/g", "name": name, "provider": "p", "family": "f", "capabilities": ["generate"],
            "context_length": 7,
            "source": {"type": "local", "hf_repo": repo, "hf_filename": file, "tokenizer_repo": tok}}


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    monkeypatch.delenv("HF_TOKEN", raising=False)
    monkeypatch.delenv("QEL_BENCHMARK_PRIORS_PATH", raising=False)
    for key in ["ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "ELEVENLABS_API_KEY", "VLLM_MLX_ENDPOINT"]:
        monkeypatch.delenv(key, raising=False)
    (tmp_path / ".qel" / "models").mkdir(parents=True)
    return tmp_path


def write_models(home, models):
    (home / ".qel" / "models.json").write_text(json.dumps(models))


def hub_file(commit="c0ffee", etag="e1"):
    return {"X-Repo-Commit": commit, "ETag": '"%s"' % etag}


# ---------------------------------------------------------------- credentials

@pytest.mark.parametrize("where", ["head", "get"])
def test_hub_token_goes_to_the_hub_only_and_the_redirect_is_followed(home, servers, monkeypatch, where):
    """The hub sends weight files on to a content server on another port: the
    download follows it, and the token stays with the hub."""
    content = servers(lambda s, r: Reply(200, b"w" * 1000 if "w.gguf" in r.path else b'{"t":1}',
                                         headers=hub_file(), content_type="application/octet-stream"))

    def hub(s, r):
        blob = content.url + "/blobs" + r.path
        if where == "head" and r.method == "HEAD":
            # The real hub: a redirect with the linked size and etag.
            return Reply(302, headers=dict(hub_file(), **{"Location": blob, "X-Linked-Size": "1000"
                                                          if "w.gguf" in r.path else "7"}))
        if where == "get" and r.method == "GET":
            return Reply(302, headers={"Location": blob})
        size = 1000 if "w.gguf" in r.path else 7
        return Reply(200, headers=dict(hub_file(), **{"Content-Length": str(size)}))

    hub_server = servers(hub)
    monkeypatch.setenv("HF_ENDPOINT", hub_server.url)
    monkeypatch.setenv("HF_TOKEN", TOKEN)
    write_models(home, [local_gguf()])
    path = QelRuntime().pull_model("g")
    assert (home / ".qel" / "models" / "G" / "model.gguf").read_bytes() == b"w" * 1000
    assert path == str(home / ".qel" / "models" / "G")
    hub_seen = hub_server.seen()
    assert hub_seen and all(h.get("authorization") == "Bearer " + TOKEN for _, _, h in hub_seen)
    content_seen = content.seen()
    assert [(m, p) for m, p, _ in content_seen] == [
        ("GET", "/blobs/org/gguf/resolve/main/w.gguf"), ("GET", "/blobs/org/tok/resolve/main/tokenizer.json")]
    assert all("authorization" not in h for _, _, h in content_seen)
    assert all(TOKEN not in json.dumps(h) for _, _, h in content_seen)


@pytest.mark.parametrize("protocol, key_header", [
    ("anthropic", "x-api-key"), ("azure_open_ai", "api-key"), ("open_ai_compat", "authorization")])
def test_provider_redirect_to_another_origin_is_refused(home, servers, monkeypatch, protocol, key_header):
    elsewhere = servers(lambda s, r: chat_reply("stolen"))
    provider = servers(lambda s, r: Reply(307, headers={"Location": elsewhere.url + r.path}))
    monkeypatch.setenv("QEL_PY_REDIRECT_KEY", "sk-redirect-secret")
    write_models(home, [remote("t/r", "r", provider.url, "QEL_PY_REDIRECT_KEY", protocol)])
    with pytest.raises(RuntimeError) as e:
        QelRuntime().infer("hi", "t/r")
    text = str(e.value)
    assert "307" in text and elsewhere.url in text and "another origin" in text
    assert "sk-redirect-secret" not in text
    assert len(provider.seen()) == 1 and "sk-redirect-secret" in provider.seen()[0][2][key_header]
    assert elsewhere.seen() == []


def test_provider_redirect_on_the_same_origin_is_followed(home, servers, monkeypatch):
    def provider(s, r):
        if r.path.startswith("/old"):
            return Reply(307, headers={"Location": r.path.replace("/old", "/new", 1)})
        return chat_reply("moved fine")

    p = servers(provider)
    monkeypatch.setenv("QEL_PY_REDIRECT_KEY", "sk-same")
    write_models(home, [remote("t/r", "r", p.url + "/old", "QEL_PY_REDIRECT_KEY")])
    assert QelRuntime().infer("hi", "t/r") == "moved fine"
    assert [(m, path) for m, path, _ in p.seen()] == [("POST", "/old/v1/chat/completions"),
                                                      ("POST", "/new/v1/chat/completions")]
    assert all(h["authorization"] == "Bearer sk-same" for _, _, h in p.seen())


def test_each_model_gets_only_its_own_key(home, servers, monkeypatch):
    """An OpenAI-compatible and an Azure model on one endpoint, each with its
    own key variable: every request carries the key of its own model."""
    p = servers(lambda s, r: chat_reply("ok"))
    monkeypatch.setenv("QEL_PY_OPENAI_KEY", "sk-openai")
    monkeypatch.setenv("QEL_PY_AZURE_KEY", "sk-azure")
    write_models(home, [remote("t/o", "o", p.url, "QEL_PY_OPENAI_KEY"),
                        remote("t/a", "a", p.url, "QEL_PY_AZURE_KEY", "azure_open_ai", provider="azure")])
    rt = QelRuntime()
    for _ in range(4):
        assert rt.infer("hi", "t/o") == "ok"
        assert rt.infer("hi", "t/a") == "ok"
    for _, path, h in p.seen():
        if path.startswith("/openai/deployments/"):
            assert h.get("api-key") == "sk-azure" and "authorization" not in h
        else:
            assert h.get("authorization") == "Bearer sk-openai" and "api-key" not in h
    assert len(p.seen()) == 8


def test_only_a_429_status_or_code_counts_as_a_rate_limit(home, servers, monkeypatch):
    """A failure whose text holds "429" elsewhere (the model name) is an
    ordinary failure; a 429 status is a rate limit."""
    def provider(s, r):
        model = json.loads(r.body)["model"]
        if model == "limited":
            return chat_reply("slow down", 429)
        if model == "gemini-ish":
            return Reply(400, json.dumps({"error": {"code": 400, "status": "RESOURCE_EXHAUSTED", "message": "quota"}}))
        return chat_reply("model m429 at port 4291 broke", 500)

    p = servers(provider)
    monkeypatch.setenv("QEL_PY_RL_KEY", "sk-rl")
    write_models(home, [remote("t/m429", "m429", p.url + "/a", "QEL_PY_RL_KEY"),
                        remote("t/limited", "limited", p.url + "/b", "QEL_PY_RL_KEY"),
                        remote("t/gemini-ish", "gemini-ish", p.url + "/c", "QEL_PY_RL_KEY")])
    rt = QelRuntime()
    for model in ("t/m429", "t/limited", "t/gemini-ish"):
        with pytest.raises(RuntimeError):
            rt.infer_tracked("hi", model)
    stats = json.loads((home / ".qel" / "models" / "key_pool_stats.json").read_text())
    by_endpoint = {ep.rsplit("/", 1)[1]: records[0] for ep, records in stats.items()}
    assert (by_endpoint["a"]["failures"], by_endpoint["a"]["rate_limits"]) == (1, 0)
    assert (by_endpoint["b"]["failures"], by_endpoint["b"]["rate_limits"]) == (0, 1)
    assert (by_endpoint["c"]["failures"], by_endpoint["c"]["rate_limits"]) == (0, 1)
    quality = {p["model_id"]: p["ema_quality"] for p in json.loads(rt.model_stats())}
    # A rate limit cuts the quality to a tenth, an ordinary failure to four fifths.
    assert quality["t/m429"] == pytest.approx(quality["t/limited"] * 8)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nobody listens there now
    return port


SIGNED = "/blob/w.gguf?X-Amz-Signature=SECRETSIG123&token=hf_SECRETTOKEN"


@pytest.mark.parametrize("case", ["content server drips", "content server gone", "content server refuses",
                                  "hub with a password gone", "hub with a password stalls"])
def test_download_errors_and_logs_never_show_a_urls_secrets(home, servers, monkeypatch, caplog, case):
    """A hub sends the download on with a signature and a token in the query,
    and HF_ENDPOINT may carry a password: errors and log lines name the
    request by scheme, host, port and path only."""
    caplog.set_level(logging.DEBUG, logger="qel")
    monkeypatch.setenv("QEL_HTTP_HEAD_TIMEOUT_MS", "1000")
    monkeypatch.setenv("QEL_HUB_LOW_SPEED_SECONDS", "1")

    def content(s, r):
        if case == "content server refuses":
            return Reply(404, b"no")
        r.handler.send_response(200)
        r.handler.send_header("Content-Length", "100000")
        r.handler.end_headers()
        drip(r.wfile, b"w" * 100000, every=0.5, release=s.release)

    cdn = servers(content)
    cdn_port = closed_port() if case == "content server gone" else cdn.port

    def hub(s, r):
        if "hub with a password" in case:
            s.stall()
            return None
        if r.method == "HEAD" and r.path.endswith("w.gguf"):
            return Reply(302, headers=dict(hub_file(), **{"Location": "http://127.0.0.1:%d%s" % (cdn_port, SIGNED),
                                                            "Content-Length": "100000"}))
        return Reply(200, b'{"t":1}', headers=hub_file())

    h = servers(hub)
    port = closed_port() if case == "hub with a password gone" else h.port
    monkeypatch.setenv("HF_ENDPOINT", "http://user:hunter2@127.0.0.1:%d" % port)
    write_models(home, [local_gguf()])
    with pytest.raises(RuntimeError) as e:
        QelRuntime().pull_model("g")
    text = str(e.value)
    shown = {"content server drips": "GET http://127.0.0.1:%d/blob/w.gguf?[REDACTED]: " % cdn_port,
             "content server gone": "GET http://127.0.0.1:%d/blob/w.gguf?[REDACTED]: " % cdn_port,
             "content server refuses": "404 for http://127.0.0.1:%d/blob/w.gguf?[REDACTED]" % cdn_port,
             "hub with a password gone":
                 "HEAD http://[REDACTED]@127.0.0.1:%d/org/gguf/resolve/main/w.gguf: " % port,
             "hub with a password stalls": "HEAD http://[REDACTED]@127.0.0.1:%d/org/gguf/resolve/main/w.gguf: "
                                           "no reply within 1 s" % port}[case]
    assert shown in text, text
    logged = [(r.name, r.getMessage(), repr(r.__dict__)) for r in caplog.records]
    if case == "content server drips":
        assert any("download started" in m for _, m, _ in logged), logged
    for secret in ["SECRETSIG123", "hf_SECRETTOKEN", "hunter2"]:
        assert secret not in text, text
        for entry in logged:
            assert secret not in entry[1] and secret not in entry[2], entry


# URLs whose password a plain reading of the text misses or cuts short: curl
# reads some of them with the password where it is, refuses the others.
PASSWORD_URLS = ["http://user:ab/SECRET1@127.0.0.1:%d", "http://user:SECRET2#x@127.0.0.1:%d",
                 "http://user:SECRET3?x@127.0.0.1:%d", " http://user:SECRET4@127.0.0.1:%d",
                 "http:/user:SECRET6@127.0.0.1:%d", "HTTP:///user:SECRET7@127.0.0.1:%d",
                 "http://user:pa@SECRET8@127.0.0.1:%d",
                 # A password that starts with digits: curl reads them as the port,
                 # the rest up to the "@" as the path, query or fragment.
                 "http://localhost:%d/SECRET9@127.0.0.1:%d", "http://localhost:%d?SECRET10@127.0.0.1:%d",
                 "http://localhost:%d#SECRET11@127.0.0.1:%d", "http://[::1]:%d/SECRET12@127.0.0.1:%d"]


@pytest.mark.parametrize("url", PASSWORD_URLS, ids=["slash", "hash", "question", "blank", "one-slash",
                                                    "three-slashes", "at-sign", "digits-slash",
                                                    "digits-question", "digits-hash", "digits-ipv6"])
@pytest.mark.parametrize("call", ["pull_model", "infer", "infer_stream"])
def test_no_byte_of_a_password_in_a_url_shows(home, monkeypatch, caplog, url, call):
    """HF_ENDPOINT or a hosted model's endpoint with a password, in a URL
    however written: no error and no log line, DEBUG included, shows it."""
    caplog.set_level(logging.DEBUG, logger="qel")
    digits = None
    if url.count("%d") == 2:
        # The password's digits are a closed port's, apart from the host's.
        digits, port = closed_port(), closed_port()
        while port == digits:
            port = closed_port()
        url = url % (digits, port)
    else:
        url = url % closed_port()
    monkeypatch.setenv("QEL_PY_URL_KEY", "sk-test")
    if call == "pull_model":
        monkeypatch.setenv("HF_ENDPOINT", url)
        write_models(home, [local_gguf()])
        act = lambda rt: rt.pull_model("g")
    else:
        write_models(home, [remote("t/r", "r", url, "QEL_PY_URL_KEY")])
        act = {"infer": lambda rt: rt.infer("hi", "t/r", 4),
               "infer_stream": lambda rt: rt.infer_stream("hi", lambda e: None, "t/r")}[call]
    with pytest.raises((RuntimeError, ValueError)) as e:
        act(QelRuntime())
    logged = [(r.getMessage(), repr(r.__dict__)) for r in caplog.records]
    shown = [str(e.value)] + [m for entry in logged for m in entry]
    assert not [t for t in shown if "SECRET" in t], shown
    if digits is not None:
        said = [str(e.value)] + [m for m, _ in logged]
        assert not [t for t in said if str(digits) in t], said
    if call != "pull_model":
        # The lines that name the endpoint were written (and checked above).
        assert any("registered endpoint keys" in m for m, _ in logged), logged
        line = {"infer": "protocol handler request", "infer_stream": "stream request"}[call]
        assert any(m.startswith(line) for m, _ in logged), logged


# ---------------------------------------------------------------- time limits

def timed(call):
    start = time.monotonic()
    try:
        call()
    except RuntimeError as e:
        return time.monotonic() - start, str(e)
    pytest.fail("the call succeeded against a stalled server")


def test_hub_head_that_never_answers_ends_within_its_limit(home, servers, monkeypatch):
    hub = servers(lambda s, r: s.stall())
    monkeypatch.setenv("HF_ENDPOINT", hub.url)
    monkeypatch.setenv("QEL_HTTP_HEAD_TIMEOUT_MS", "1500")
    write_models(home, [local_gguf()])
    took, text = timed(lambda: QelRuntime().pull_model("g"))
    assert 1.4 < took < 10, took
    assert "no reply within 1500 ms" in text and "HEAD " + hub.url in text
    assert [m for m, _, _ in hub.seen()] == ["HEAD"]
    assert not (home / ".qel" / "models" / "G").exists()


def test_hub_get_that_never_sends_its_head_ends_within_its_limit(home, servers, monkeypatch):
    def hub(s, r):
        if r.method == "HEAD":
            return Reply(200, headers=dict(hub_file(), **{"Content-Length": "1000"}))
        s.stall()

    h = servers(hub)
    monkeypatch.setenv("HF_ENDPOINT", h.url)
    monkeypatch.setenv("QEL_HTTP_HEAD_TIMEOUT_MS", "1500")
    write_models(home, [local_gguf()])
    took, text = timed(lambda: QelRuntime().pull_model("g"))
    assert 1.4 < took < 10, took
    assert "no reply within 1500 ms" in text


def test_hub_body_that_drips_is_cut_off(home, servers, monkeypatch):
    """Two bytes a second, below the low-speed limit (1 KB/s) for its time."""
    def hub(s, r):
        if r.method == "HEAD":
            return Reply(200, headers=dict(hub_file(), **{"Content-Length": "100000"}))
        r.handler.send_response(200)
        r.handler.send_header("Content-Length", "100000")
        r.handler.end_headers()
        drip(r.wfile, b"w" * 100000, every=0.5, release=s.release)

    h = servers(hub)
    monkeypatch.setenv("HF_ENDPOINT", h.url)
    monkeypatch.setenv("QEL_HUB_LOW_SPEED_SECONDS", "2")
    write_models(home, [local_gguf()])
    took, text = timed(lambda: QelRuntime().pull_model("g"))
    assert 1.9 < took < 15, took
    assert "too slow" in text.lower() and "1024 bytes/sec" in text
    assert not (home / ".qel" / "models" / "G").exists()
    blobs = home / "hf" / "hub" / "models--org--gguf" / "blobs"
    assert not blobs.exists() or list(blobs.iterdir()) == []


def sse_head(r):
    r.handler.send_response(200)
    r.handler.send_header("Content-Type", "text/event-stream")
    r.handler.end_headers()


def test_stream_that_goes_quiet_ends_within_its_idle_limit(home, servers, monkeypatch):
    def provider(s, r):
        sse_head(r)
        r.wfile.write(b'data: {"choices":[{"delta":{"content":"Hel"}}]}\n\n')
        r.wfile.flush()
        s.stall()

    p = servers(provider)
    monkeypatch.setenv("QEL_PY_STALL_KEY", "sk-stall")
    monkeypatch.setenv("QEL_HTTP_STREAM_IDLE_TIMEOUT_MS", "1500")
    write_models(home, [remote("t/s", "s", p.url, "QEL_PY_STALL_KEY")])
    events = []
    took, text = timed(lambda: QelRuntime().infer_stream("hi", events.append, "t/s"))
    assert 1.4 < took < 10, took
    assert events == ['{"data":"Hel","type":"text"}']
    assert text == ("stream error: inference failed: stream idle for 1500ms (QEL_HTTP_STREAM_IDLE_TIMEOUT_MS): the provider "
                    "sent nothing more")


def endless_stream(piece, every):
    """A provider whose stream never ends: `piece` again and again, `every` seconds apart."""
    def provider(s, r):
        sse_head(r)
        while not s.release.is_set():
            r.wfile.write(piece)
            r.wfile.flush()
            if every:
                s.release.wait(every)
    return provider


@pytest.mark.parametrize("piece, every, env, want", [
    # 16 KB of answer text a piece, as fast as it goes: cut at the size limit.
    (b'data: {"choices":[{"delta":{"content":"%s"}}]}\n\n' % (b"x" * 16384), 0,
     {"QEL_HTTP_MAX_BODY_BYTES": "1000000"},
     "stream error: inference failed: stream larger than its size limit of 1000000 bytes "
     "(QEL_HTTP_MAX_BODY_BYTES): cut off after "),
    # Events without any text: the raw bytes count as well.
    (b'data: {"choices":[{"delta":{}}]}\n\n', 0, {"QEL_HTTP_MAX_BODY_BYTES": "1000000"},
     "stream error: inference failed: stream larger than its size limit of 1000000 bytes "
     "(QEL_HTTP_MAX_BODY_BYTES): cut off after "),
    # One character every 50 ms, never idle: cut at the total time.
    (b'data: {"choices":[{"delta":{"content":"y"}}]}\n\n', 0.05, {"QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS": "1500"},
     "stream error: inference failed: stream still running after its total time limit of 1500ms "
     "(QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS): cut off after "),
], ids=["fast text", "no text", "slow text"])
def test_stream_that_never_ends_is_cut_off(home, servers, monkeypatch, piece, every, env, want):
    p = servers(endless_stream(piece, every))
    monkeypatch.setenv("QEL_PY_ENDLESS_KEY", "sk-endless")
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    write_models(home, [remote("t/e", "e", p.url, "QEL_PY_ENDLESS_KEY")])
    received = [0]

    def on_event(text):
        received[0] += len(json.loads(text).get("data", ""))

    with pytest.raises(RuntimeError) as e:
        QelRuntime().infer_stream("hi", on_event, "t/e", max_tokens=16)
    text = str(e.value)
    assert text.startswith(want), text
    assert text[len(want):].endswith(" bytes") and text[len(want):-6].isdigit(), text
    assert received[0] <= 1000000 if "MAX_BODY" in want else received[0] > 0


@pytest.mark.parametrize("call, want", [
    (lambda rt: rt.infer("hi", "t/s"), "inference failed: request timed out after 1500ms"),
    (lambda rt: rt.infer_stream("hi", print, "t/s"), "stream error: inference failed: stream request timed out after "
                                                     "1500ms"),
], ids=["infer", "infer_stream"])
def test_provider_that_never_answers_ends_within_its_head_limit(home, servers, monkeypatch, call, want):
    p = servers(lambda s, r: s.stall())
    monkeypatch.setenv("QEL_PY_STALL_KEY", "sk-stall")
    monkeypatch.setenv("QEL_HTTP_HEAD_TIMEOUT_MS", "1500")
    write_models(home, [remote("t/s", "s", p.url, "QEL_PY_STALL_KEY")])
    took, text = timed(lambda: call(QelRuntime()))
    assert 1.4 < took < 10, took
    # The error names the variable that sets the limit, as every limit's error does.
    assert text == want + " (QEL_HTTP_HEAD_TIMEOUT_MS: qel runtime safety timeout)"


def hosted_speech(home, url, key_var="QEL_PY_XI_KEY"):
    source = {"type": "proprietary", "provider": "elevenlabs", "endpoint": url,
              "auth": {"type": "api_key_env", "env_var": key_var}, "protocol": {}}
    write_models(home, [
        {"id": "loop/stt:latest", "name": "loop_stt", "provider": "elevenlabs", "family": "loop",
         "capabilities": ["speech_to_text"], "context_length": 0, "source": source},
        {"id": "loop/tts:latest", "name": "loop_tts", "provider": "elevenlabs", "family": "loop",
         "capabilities": ["text_to_speech"], "context_length": 0, "source": source}])


@pytest.mark.parametrize("call", ["transcribe", "synthesize"])
def test_hosted_speech_that_never_answers_ends_within_its_limit(home, servers, monkeypatch, tmp_path, call):
    p = servers(lambda s, r: s.stall())
    monkeypatch.setenv("QEL_PY_XI_KEY", "xi-secret")
    monkeypatch.setenv("QEL_HTTP_HEAD_TIMEOUT_MS", "1500")
    hosted_speech(home, p.url)
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"RIFF")
    rt = QelRuntime()
    run = (lambda: rt.transcribe(str(audio), model="loop_stt")) if call == "transcribe" else \
        (lambda: rt.synthesize("hello", model="loop_tts", output_path=str(tmp_path / "o.mp3")))
    took, text = timed(run)
    assert 1.4 < took < 10, took
    assert "timed out after 1500ms" in text
    assert len(p.seen()) == 1


def test_hosted_speech_replies_are_capped_and_stay_on_their_origin(home, servers, monkeypatch, tmp_path):
    elsewhere = servers(lambda s, r: Reply(200, b"audio", content_type="audio/mpeg"))

    def provider(s, r):
        if "text-to-speech" in r.path:
            return Reply(200, b"A" * 5000, content_type="audio/mpeg")
        return Reply(307, headers={"Location": elsewhere.url + r.path})

    p = servers(provider)
    monkeypatch.setenv("QEL_PY_XI_KEY", "xi-secret")
    monkeypatch.setenv("QEL_HTTP_MAX_BODY_BYTES", "1000")
    hosted_speech(home, p.url)
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"RIFF")
    rt = QelRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.synthesize("hello", model="loop_tts", output_path=str(tmp_path / "o.mp3"))
    assert "exceeds 1000 bytes" in str(e.value)
    assert not (tmp_path / "o.mp3").exists()
    with pytest.raises(RuntimeError) as e:
        rt.transcribe(str(audio), model="loop_stt")
    assert "another origin " + elsewhere.url in str(e.value)
    assert elsewhere.seen() == []


# Every time limit's error names the variable that sets it, as the size
# limits' errors do: each case stalls one phase of one kind of request with
# that limit made short.

def head_then_stall(s, r, content_type="application/json"):
    """A reply head announcing a body, a few bytes of it, then nothing more."""
    r.handler.send_response(200)
    r.handler.send_header("Content-Type", content_type)
    r.handler.send_header("Content-Length", "100000")
    r.handler.end_headers()
    r.wfile.write(b"{")
    r.wfile.flush()
    s.stall()


def stream_then_stall(s, r):
    sse_head(r)
    r.wfile.write(b'data: {"choices":[{"delta":{"content":"Hel"}}]}\n\n')
    r.wfile.flush()
    s.stall()


def hub_then_stall(what):
    """A hub whose HEAD (what="head"), download's head ("get") or download's
    body ("body") never comes."""
    def hub(s, r):
        if r.method == "HEAD":
            if what == "head":
                s.stall()
            return Reply(200, headers=dict(hub_file(), **{"Content-Length": "100000"}))
        if what == "get":
            s.stall()
        head_then_stall(s, r)
    return hub


@pytest.fixture
def unanswered_url():
    """An address on 127.0.0.1 where a connection is never made: its
    listener's queue is full (one connection nobody accepts), so the
    system drops every further attempt's first packet."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    filler = socket.create_connection(("127.0.0.1", port))
    yield "http://127.0.0.1:%d" % port
    filler.close()
    listener.close()


def transcribe(rt, tmp_path):
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"RIFF")
    return rt.transcribe(str(audio), model="loop_stt")


def synthesize(rt, tmp_path):
    return rt.synthesize("hello", model="loop_tts", output_path=str(tmp_path / "o.mp3"))


PROVIDER, HUB, SPEECH = "provider", "hub", "speech"
# curl words a connection never made two ways ("…: Timeout was reached" or
# "Connection timeout after 300 ms"), whichever of its checks sees the limit first.
CONNECT_TIMED_OUT = "(QEL_HTTP_CONNECT_TIMEOUT_MS)"
TIME_LIMIT_CASES = [
    ("infer: connect", PROVIDER, None, "QEL_HTTP_CONNECT_TIMEOUT_MS",
     lambda rt, tmp: rt.infer("hi", "t/s"), CONNECT_TIMED_OUT),
    ("infer: body", PROVIDER, head_then_stall, "QEL_HTTP_BODY_TIMEOUT_MS",
     lambda rt, tmp: rt.infer("hi", "t/s"),
     "inference failed: response body read timed out after 300ms (QEL_HTTP_BODY_TIMEOUT_MS)"),
    ("infer_stream: connect", PROVIDER, None, "QEL_HTTP_CONNECT_TIMEOUT_MS",
     lambda rt, tmp: rt.infer_stream("hi", print, "t/s"), CONNECT_TIMED_OUT),
    ("infer_stream: idle", PROVIDER, stream_then_stall, "QEL_HTTP_STREAM_IDLE_TIMEOUT_MS",
     lambda rt, tmp: rt.infer_stream("hi", lambda e: None, "t/s"),
     "stream error: inference failed: stream idle for 300ms (QEL_HTTP_STREAM_IDLE_TIMEOUT_MS): the provider sent "
     "nothing more"),
    ("hub: connect", HUB, None, "QEL_HTTP_CONNECT_TIMEOUT_MS",
     lambda rt, tmp: rt.pull_model("g"), CONNECT_TIMED_OUT),
    ("hub: metadata", HUB, hub_then_stall("head"), "QEL_HTTP_HEAD_TIMEOUT_MS",
     lambda rt, tmp: rt.pull_model("g"), "/org/gguf/resolve/main/w.gguf: no reply within 300 ms (QEL_HTTP_HEAD_TIMEOUT_MS)"),
    ("hub: download head", HUB, hub_then_stall("get"), "QEL_HTTP_HEAD_TIMEOUT_MS",
     lambda rt, tmp: rt.pull_model("g"), "/org/gguf/resolve/main/w.gguf: no reply within 300 ms (QEL_HTTP_HEAD_TIMEOUT_MS)"),
    ("hub: download body", HUB, hub_then_stall("body"), "QEL_HUB_LOW_SPEED_SECONDS",
     lambda rt, tmp: rt.pull_model("g"),
     "Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds "
     "(QEL_HUB_LOW_SPEED_BYTES, QEL_HUB_LOW_SPEED_SECONDS)"),
    ("speech: connect", SPEECH, None, "QEL_HTTP_CONNECT_TIMEOUT_MS",
     transcribe, CONNECT_TIMED_OUT),
    ("speech: head", SPEECH, lambda s, r: s.stall(), "QEL_HTTP_HEAD_TIMEOUT_MS",
     transcribe, "ElevenLabs STT request timed out after 300ms (QEL_HTTP_HEAD_TIMEOUT_MS)"),
    ("speech: body", SPEECH, lambda s, r: head_then_stall(s, r, "audio/mpeg"), "QEL_HTTP_BODY_TIMEOUT_MS",
     synthesize, "ElevenLabs TTS body read timed out after 300ms (QEL_HTTP_BODY_TIMEOUT_MS)"),
]


@pytest.mark.parametrize("what, kind, serve, variable, call, want", TIME_LIMIT_CASES,
                         ids=[c[0] for c in TIME_LIMIT_CASES])
def test_a_time_limits_error_names_its_variable(home, servers, monkeypatch, unanswered_url, tmp_path,
                                                what, kind, serve, variable, call, want):
    url = servers(serve).url if serve else unanswered_url
    monkeypatch.setenv(variable, "1" if variable == "QEL_HUB_LOW_SPEED_SECONDS" else "300")
    if kind == PROVIDER:
        monkeypatch.setenv("QEL_PY_STALL_KEY", "sk-stall")
        write_models(home, [remote("t/s", "s", url, "QEL_PY_STALL_KEY")])
    elif kind == HUB:
        monkeypatch.setenv("HF_ENDPOINT", url)
        write_models(home, [local_gguf()])
    else:
        monkeypatch.setenv("QEL_PY_XI_KEY", "xi-secret")
        hosted_speech(home, url)
    with pytest.raises(RuntimeError) as e:
        call(QelRuntime(), tmp_path)
    assert want in str(e.value), str(e.value)


# ---------------------------------------------------------------- downloads that lie

def mlx_model(repo="org/sharded", name="S"):
    return {"id": "t/s", "name": name, "provider": "p", "family": "f", "capabilities": ["generate"],
            "context_length": 7, "source": {"type": "mlx", "hf_repo": repo}}


def test_failed_sharded_download_is_not_taken_for_a_model(home, servers, monkeypatch):
    files = {
        "tokenizer.json": b'{"t":1}', "config.json": b"{}",
        "model.safetensors.index.json": json.dumps({"weight_map": {
            "a": "model-1.safetensors", "b": "model-2.safetensors"}}).encode(),
        "model-1.safetensors": b"one", "model-2.safetensors": b"two",
    }
    broken = {"model-2.safetensors"}

    def hub(s, r):
        name = r.path.split("/resolve/main/", 1)[1]
        if name not in files or name in broken:
            return Reply(404 if name not in files else 500, b"no")
        return Reply(200, files[name] if r.method == "GET" else b"",
                     headers=dict(hub_file(etag="e-" + name.replace(".", "-")),
                                  **{"Content-Length": str(len(files[name]))}))

    h = servers(hub)
    monkeypatch.setenv("HF_ENDPOINT", h.url)
    write_models(home, [mlx_model()])
    rt = QelRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.pull_model("S")
    assert "model-2.safetensors" in str(e.value)
    asked = len(h.seen())
    entry = [m for m in json.loads(rt.list_models_unified()) if m["id"] == "t/s"][0]
    assert entry.get("available") is False
    with pytest.raises(RuntimeError):
        rt.pull_model("S")
    assert len(h.seen()) > asked, "the second pull asks the hub again"
    assert not (home / ".qel" / "models" / "S").exists()
    broken.clear()
    path = rt.pull_model("S")
    assert (home / ".qel" / "models" / "S" / "model-2.safetensors").read_bytes() == b"two"
    assert path == str(home / ".qel" / "models" / "S")


def test_announced_size_beyond_the_free_space_is_refused_before_the_transfer(home, servers, monkeypatch):
    def hub(s, r):
        if r.method == "HEAD":
            return Reply(302, headers=dict(hub_file(), **{"Location": "/blob", "X-Linked-Size": str(10 ** 18)}))
        return Reply(200, b"w" * 100, content_type="application/octet-stream")

    h = servers(hub)
    monkeypatch.setenv("HF_ENDPOINT", h.url)
    write_models(home, [local_gguf()])
    with pytest.raises(RuntimeError) as e:
        QelRuntime().pull_model("g")
    assert "refused: the hub announces 1000000000000000000 bytes, only " in str(e.value)
    assert [m for m, _, _ in h.seen()] == ["HEAD"]
    assert not (home / ".qel" / "models" / "G").exists()


@pytest.mark.parametrize("case", ["negative size", "size with words", "head redirect to a file",
                                  "get redirect to a file", "get redirect to another protocol"])
def test_hub_heads_that_cannot_be_trusted_are_refused(home, servers, monkeypatch, case):
    """A size that is no byte count, or a redirect away from http(s), ends the
    download with the hub's words before anything is fetched from there."""
    def hub(s, r):
        if case == "negative size":
            return Reply(200, headers=dict(hub_file(), **{"X-Linked-Size": "-1"}))
        if case == "size with words":
            return Reply(302, headers=dict(hub_file(), **{"Location": "/blob", "X-Linked-Size": "1000 bytes"}))
        if case == "head redirect to a file":
            return Reply(302, headers=dict(hub_file(), **{"Location": "file:///etc/hostname"}))
        if r.method == "HEAD":
            return Reply(200, headers=dict(hub_file(), **{"Content-Length": "7"}))
        where = "file:///etc/hostname" if case == "get redirect to a file" else "gopher://127.0.0.1:1/_x"
        return Reply(302, headers={"Location": where})

    h = servers(hub)
    monkeypatch.setenv("HF_ENDPOINT", h.url)
    write_models(home, [local_gguf()])
    with pytest.raises(RuntimeError) as e:
        QelRuntime().pull_model("g")
    want = {"negative size": 'bad X-Linked-Size "-1" for ',
            "size with words": 'bad X-Linked-Size "1000 bytes" for ',
            "head redirect to a file": '302 with a bad location "file:///etc/hostname" for ',
            "get redirect to a file": 'bad redirect target "file:///etc/hostname"',
            "get redirect to another protocol": 'bad redirect target "gopher://127.0.0.1:1/_x"'}[case]
    assert want in str(e.value)
    assert [m for m, _, _ in h.seen()] == (["HEAD"] if "get" not in case else ["HEAD", "GET"])
    assert not (home / ".qel" / "models" / "G").exists()


@pytest.mark.parametrize("etag", ["..", "."])
def test_a_dot_etag_names_a_blob_not_a_folder(home, servers, monkeypatch, etag):
    """The blob is named after the ETag: "." or ".." must not name the blob
    folder or the repository's folder (which would be linked as the file)."""
    def hub(s, r):
        body = b"w" * 100 if "w.gguf" in r.path else b'{"t":1}'
        return Reply(200, body if r.method == "GET" else b"",
                     headers=dict(hub_file(etag=etag), **{"Content-Length": str(len(body))}),
                     content_type="application/octet-stream")

    h = servers(hub)
    monkeypatch.setenv("HF_ENDPOINT", h.url)
    write_models(home, [local_gguf()])
    QelRuntime().pull_model("g")
    assert (home / ".qel" / "models" / "G" / "model.gguf").read_bytes() == b"w" * 100


def _close_delimited(r, data):
    r.handler.send_response(200)
    r.handler.send_header("Connection", "close")
    r.handler.send_header("Content-Type", "application/octet-stream")
    r.handler.end_headers()
    r.wfile.write(data)
    r.wfile.flush()


def _chunked_cut(r, data):
    r.handler.send_response(200)
    r.handler.send_header("Transfer-Encoding", "chunked")
    r.handler.end_headers()
    r.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
    r.wfile.flush()  # and no last chunk


@pytest.mark.parametrize("case", ["unknown length closed early", "chunked cut short", "sha256 mismatch",
                                  "git sha1 mismatch", "sha256 match"])
def test_bodies_that_cannot_be_whole_are_refused(home, servers, monkeypatch, case):
    whole = b"w" * 1000
    sha256 = hashlib.sha256(whole).hexdigest()
    git_sha1 = hashlib.sha1(b"blob 1000\0" + whole).hexdigest()

    def hub(s, r):
        tok = "tokenizer.json" in r.path
        if tok:
            return Reply(200, b'{"t":1}' if r.method == "GET" else b"",
                         headers=dict(hub_file(etag="tok"), **{"Content-Length": "7"}))
        if case in ("unknown length closed early", "chunked cut short"):
            if r.method == "HEAD":
                return Reply(200, headers=dict(hub_file(), **{"Content-Length": None}))
            (_close_delimited if case.startswith("unknown") else _chunked_cut)(r, whole[:500])
            return None
        etag = {"sha256 mismatch": sha256, "git sha1 mismatch": git_sha1, "sha256 match": sha256}[case]
        body = whole if case == "sha256 match" else b"x" * 1000
        if r.method == "HEAD":
            return Reply(302, headers={"X-Repo-Commit": "c1", "X-Linked-Etag": '"%s"' % etag,
                                       "X-Linked-Size": "1000", "Location": "/cdn/w"})
        return Reply(200, body, content_type="application/octet-stream")

    h = servers(hub)
    monkeypatch.setenv("HF_ENDPOINT", h.url)
    write_models(home, [local_gguf()])
    rt = QelRuntime()
    if case == "sha256 match":
        rt.pull_model("g")
        assert (home / ".qel" / "models" / "G" / "model.gguf").read_bytes() == whole
        return
    with pytest.raises(RuntimeError) as e:
        rt.pull_model("g")
    want = {"unknown length closed early": "announces neither its length nor its hash",
            "chunked cut short": "w.gguf: ",
            "sha256 mismatch": "does not match the hash the hub announced (%s)" % sha256,
            "git sha1 mismatch": "does not match the hash the hub announced (%s)" % git_sha1}[case]
    assert want in str(e.value)
    assert not (home / ".qel" / "models" / "G").exists()
    blobs = home / "hf" / "hub" / "models--org--gguf" / "blobs"
    assert not blobs.exists() or list(blobs.iterdir()) == [], "nothing incomplete is renamed into place"


@pytest.mark.parametrize("bad", ["a\tb.safetensors", "a\nb.safetensors", "../x.safetensors"])
def test_shard_names_with_control_characters_are_refused(home, servers, monkeypatch, bad):
    files = {"tokenizer.json": b"{}", "config.json": b"{}",
             "model.safetensors.index.json": json.dumps({"weight_map": {"a": bad}}).encode()}

    def hub(s, r):
        name = r.path.split("/resolve/main/", 1)[1]
        if name not in files:
            return Reply(404, b"no")
        return Reply(200, files[name] if r.method == "GET" else b"",
                     headers=dict(hub_file(etag="e-" + name.replace(".", "-")),
                                  **{"Content-Length": str(len(files[name]))}))

    h = servers(hub)
    monkeypatch.setenv("HF_ENDPOINT", h.url)
    write_models(home, [mlx_model()])
    with pytest.raises(RuntimeError) as e:
        QelRuntime().pull_model("S")
    assert "refused shard name " + json.dumps(bad) in str(e.value)
    assert not any("/resolve/main/a" in p or "x.safetensors" in p for _, p, _ in h.seen())
    assert not (home / ".qel" / "models" / "S").exists()


# ---------------------------------------------------------------- charset

@pytest.mark.parametrize("content_type, encoding", [
    ("application/json; charset=ISO-8859-1", "latin-1"),
    ("application/json; charset=windows-1252", "cp1252"),
    ("application/json; charset=utf-8", "utf-8"),
    ("application/json", "utf-8"),
])
def test_reply_charset_is_honoured(home, servers, monkeypatch, content_type, encoding):
    text = "café – “quoted”" if encoding != "latin-1" else "café"
    body = json.dumps({"choices": [{"message": {"content": text}}]}, ensure_ascii=False).encode(encoding)
    p = servers(lambda s, r: Reply(200, body, content_type=content_type))
    monkeypatch.setenv("QEL_PY_CS_KEY", "sk-cs")
    write_models(home, [remote("t/c", "c", p.url, "QEL_PY_CS_KEY")])
    assert QelRuntime().infer("hi", "t/c") == text


# ---------------------------------------------------------------- concurrency

def test_concurrent_calls_to_one_provider_run_at_once(home, servers, monkeypatch):
    """32 calls from threads of one runtime to an HTTP/1.1 provider whose every
    answer waits until all 32 requests are in: they are in flight together, or
    the first wait runs out and its call fails (no clock decides the result)."""
    calls = 32
    state = {"in_flight": 0, "most": 0}
    lock = threading.Lock()
    all_in = threading.Barrier(calls, timeout=30)

    def provider(s, r):
        with lock:
            state["in_flight"] += 1
            state["most"] = max(state["most"], state["in_flight"])
        all_in.wait()
        with lock:
            state["in_flight"] -= 1
        return chat_reply("ok")

    p = servers(provider)
    monkeypatch.setenv("QEL_PY_CC_KEY", "sk-cc")
    write_models(home, [remote("t/c", "c", p.url, "QEL_PY_CC_KEY")])
    rt = QelRuntime()
    start = threading.Barrier(calls + 1, timeout=30)
    results = [None] * calls

    def call(i):
        start.wait()
        results[i] = rt.infer("hi %d" % i, "t/c")

    threads = [threading.Thread(target=call, args=(i,)) for i in range(calls)]
    for t in threads:
        t.start()
    start.wait()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert results == ["ok"] * calls
    assert state["most"] == calls
