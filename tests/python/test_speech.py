"""Speech: the managed speech runtime, transcription and synthesis.

The runtime is installed for real by `uv`, offline, from stand-in wheels whose
entry points run espeak-ng and pocketsphinx (speech_standins.py). The hosted
provider is an HTTP server on 127.0.0.1 started here.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from qel_native import QelRuntime

sys.path.insert(0, str(Path(__file__).parent))
import speech_standins as standins  # noqa: E402
from helpers import join  # noqa: E402

KOKORO_6 = "mlx-community/Kokoro-82M-6bit"
KOKORO_BF16 = "mlx-community/Kokoro-82M-bf16"
QWEN_TTS = "mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit"
PARAKEET = "mlx-community/parakeet-tdt-0.6b-v3"
SPEECH_VARS = ["QEL_SPEECH_RUNTIME_DIR", "QEL_SPEECH_PYTHON", "QEL_SPEECH_RUNTIME_MLX_AUDIO_SPEC",
               "QEL_SPEECH_KOKORO_FALLBACK", "QEL_SPEECH_KOKORO_DEVICE", "QEL_SPEECH_MLX_DEVICE",
               "ELEVENLABS_API_KEY", "QEL_TEST_FAIL_REPOS", "QEL_TEST_NO_AUDIO", "QEL_TEST_UV_GATE",
               "QEL_TEST_UV_FAIL"]


@pytest.fixture(scope="session")
def kit(tmp_path_factory):
    root = tmp_path_factory.mktemp("speech-kit")
    wheels = standins.build_wheels(root / "wheels")
    standins.install_uv_wrapper(root / "bin")
    return {"root": root, "wheels": wheels, "bin": root / "bin", "cache": root / "uv-cache"}


@pytest.fixture
def env(kit, tmp_path, monkeypatch):
    """A private HOME and TMPDIR, the recording uv first on PATH, offline uv."""
    for name in SPEECH_VARS:
        monkeypatch.delenv(name, raising=False)
    for name, value in standins.offline_uv_environment(kit["wheels"], kit["cache"]).items():
        monkeypatch.setenv(name, value)
    home = tmp_path / "home"
    (home / ".qel" / "models").mkdir(parents=True)
    (tmp_path / "tmp").mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    monkeypatch.setenv("PATH", str(kit["bin"]) + os.pathsep + os.environ["PATH"])
    monkeypatch.setenv("QEL_SPEECH_PYTHON", sys.executable)
    monkeypatch.setenv("QEL_TEST_UV_LOG", str(tmp_path / "uv.log"))
    monkeypatch.setenv("QEL_TEST_SPEECH_LOG", str(tmp_path / "speech.log"))
    return {"home": home, "tmp": tmp_path / "tmp", "path": tmp_path, "root": home / ".qel" / "speech-runtime",
            "uv_log": tmp_path / "uv.log", "speech_log": tmp_path / "speech.log"}


@pytest.fixture(scope="session")
def installed(kit, tmp_path_factory):
    """One runtime folder installed through the system, shared by the tests that only use it."""
    root = tmp_path_factory.mktemp("speech-runtime") / "rt"
    saved = dict(os.environ)
    try:
        os.environ.update(standins.offline_uv_environment(kit["wheels"], kit["cache"]))
        os.environ.update({"QEL_SPEECH_RUNTIME_DIR": str(root), "QEL_SPEECH_PYTHON": sys.executable,
                           "PATH": str(kit["bin"]) + os.pathsep + os.environ["PATH"]})
        assert QelRuntime().prepare_speech_runtime() == str(root)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    return root


@pytest.fixture
def ready(env, installed, monkeypatch):
    monkeypatch.setenv("QEL_SPEECH_RUNTIME_DIR", str(installed))
    return env


def uv_calls(env):
    return [c["argv"] for c in standins.read_log(env["uv_log"])]


def entry_runs(env):
    """(kind, arguments, environment additions) of each entry-point run."""
    runs = []
    for r in standins.read_log(env["speech_log"]):
        added = {k: v for k, v in r["env"].items() if os.environ.get(k) != v}
        removed = [k for k in os.environ if k not in r["env"]]
        assert removed == []
        runs.append((r["kind"], r["argv"], added))
    return runs


def entry_models(env):
    """The --model argument of each entry-point run, in order."""
    return [r["argv"][1] for r in standins.read_log(env["speech_log"])]


def run_folder(path, tag):
    p = Path(path)
    assert p.parent == Path(os.environ["TMPDIR"])
    assert p.name.startswith("qel-inference-%s-" % tag) and p.name.rsplit("-", 1)[1].isdigit()
    assert p.stat().st_mode & 0o777 == 0o700
    return p


# ---------------------------------------------------------------------------
# Surface

SIGNATURES = [
    ("prepare_speech_runtime", "($self)", "Prepare the managed speech runtime and return its root path."),
    ("transcribe", "($self, audio_path, model=None, language=None, prompt=None, timestamps=None)",
     "Transcribe a local audio file."),
    ("synthesize", "($self, text, model=None, voice=None, language=None, speed=None, output_path=None, "
                   "format=None, reference_audio_path=None, reference_text=None, voice_instruction=None)",
     "Synthesize speech to a local output file.\n\n"
     "`reference_audio_path` / `reference_text` / `voice_instruction`\n"
     "are Qwen3-TTS-specific advanced controls; non-Qwen3-TTS backends\n"
     "ignore them."),
]


@pytest.mark.parametrize("name, signature, doc", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(QelRuntime, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize("name, call", [
    ("audio_path", lambda rt: rt.transcribe(5)),
    ("model", lambda rt: rt.transcribe("a.wav", model=3)),
    ("timestamps", lambda rt: rt.transcribe("a.wav", timestamps="yes")),
    ("text", lambda rt: rt.synthesize(None)),
    ("speed", lambda rt: rt.synthesize("t", speed="fast")),
    ("voice_instruction", lambda rt: rt.synthesize("t", voice_instruction=1)),
])
def test_argument_of_wrong_type_names_it(env, name, call):
    with pytest.raises(TypeError) as e:
        call(QelRuntime())
    assert name in str(e.value)


# ---------------------------------------------------------------------------
# The managed runtime


def test_prepare_installs_with_two_uv_runs_then_reuses(env):
    rt = QelRuntime()
    assert rt.prepare_speech_runtime() == str(env["root"])
    assert uv_calls(env) == [
        ["venv", "--python", sys.executable, str(env["root"])],
        ["pip", "install", "--python", str(env["root"] / "bin" / "python"),
         "mlx-audio==0.4.2", "misaki[en]==0.9.4", "en-core-web-sm==3.8.0"],
    ]
    # uv ran with exactly the host's environment.
    for call in standins.read_log(env["uv_log"]):
        assert {k: v for k, v in call["env"].items() if os.environ.get(k) != v} == {}
    assert rt.prepare_speech_runtime() == str(env["root"])
    assert QelRuntime().prepare_speech_runtime() == str(env["root"])  # ready: another engine installs nothing
    assert len(uv_calls(env)) == 2


def test_concurrent_prepare_runs_exactly_one_install(env, monkeypatch):
    gate = env["path"] / "gate"
    monkeypatch.setenv("QEL_TEST_UV_GATE", str(gate))
    rt = QelRuntime()
    results = []

    def prepare():
        results.append(rt.prepare_speech_runtime())

    entered = threading.Event()

    def watch_second(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", "") == "prepare_speech_runtime":
            entered.set()

    first = threading.Thread(target=prepare)
    first.start()
    while not Path(str(gate) + ".waiting").exists():  # the first install holds "uv venv" at the gate
        first.join(0.01)
        assert first.is_alive(), results
    threading.setprofile(watch_second)
    try:
        second = threading.Thread(target=prepare)
        second.start()
    finally:
        threading.setprofile(None)
    assert entered.wait(60)
    gate.touch()
    join(first, second)
    assert results == [str(env["root"])] * 2
    assert [c[0] for c in uv_calls(env)] == ["venv", "pip"]


@pytest.mark.parametrize("case", ["no uv", "pip fails", "no python"])
def test_install_failures(env, monkeypatch, case):
    if case == "no uv":
        monkeypatch.setenv("PATH", "/nonexistent")
        want = "inference failed: uv: No such file or directory (os error 2)"
    elif case == "pip fails":
        monkeypatch.setenv("QEL_TEST_UV_FAIL", "pip")
        want = "inference failed: uv exited with exit status: 1: uv stand-in: pip refused\n  second line\n"
    else:
        monkeypatch.delenv("QEL_SPEECH_PYTHON")
        monkeypatch.setenv("PATH", str(env["path"]))
        want = ("inference failed: no supported Python found for managed speech runtime "
                "(tried python3.13, python3.12, python3.11)")
    with pytest.raises(RuntimeError) as e:
        QelRuntime().prepare_speech_runtime()
    assert str(e.value) == want
    assert env["root"].is_dir()  # the folder made before the failure stays
    calls = [c[0] for c in uv_calls(env)]
    assert calls == {"no uv": [], "pip fails": ["venv", "pip"], "no python": []}[case]


def test_runtime_missing_its_python_is_installed_again(env, monkeypatch):
    # uv refuses to create a virtual environment over an existing one unless told to.
    monkeypatch.setenv("UV_VENV_CLEAR", "1")
    rt = QelRuntime()
    rt.prepare_speech_runtime()
    (env["root"] / "bin" / "python").unlink()
    assert rt.prepare_speech_runtime() == str(env["root"])
    assert [c[0] for c in uv_calls(env)] == ["venv", "pip", "venv", "pip"]


def test_pinned_packages_follow_their_settings(env, monkeypatch):
    monkeypatch.setenv("QEL_SPEECH_RUNTIME_MLX_AUDIO_SPEC", "mlx-audio==0.4.2 ")
    QelRuntime().prepare_speech_runtime()
    assert uv_calls(env)[1][4:] == ["mlx-audio==0.4.2 ", "misaki[en]==0.9.4", "en-core-web-sm==3.8.0"]


# ---------------------------------------------------------------------------
# Local runs


def test_round_trip_returns_the_spoken_words(ready):
    rt = QelRuntime()
    out = json.loads(rt.synthesize("hello world", model="Kokoro-82M-6bit"))
    assert out["model_used"] == "Kokoro-82M-6bit" and out["media_type"] == "audio/wav"
    heard = json.loads(rt.transcribe(out["audio_path"], model="Parakeet-TDT-0.6B-v3-MLX"))
    assert heard == {"text": "hello world", "model_used": "Parakeet-TDT-0.6B-v3-MLX"}


def test_transcription_arguments_and_environment(ready):
    rt = QelRuntime()
    audio = json.loads(rt.synthesize("one two three", model="Kokoro-82M-bf16"))["audio_path"]
    got = json.loads(rt.transcribe(audio, model="Parakeet-TDT-0.6B-v3-MLX", language="EN-US",
                                   prompt="names: Anna", timestamps=True))
    assert got == {"text": "one two three", "model_used": "Parakeet-TDT-0.6B-v3-MLX", "language": "EN-US"}
    kind, args, added = entry_runs(ready)[-1]
    run = run_folder(Path(args[5]).parent, "stt")
    assert (kind, args, added) == ("stt", [
        "--model", PARAKEET, "--audio", audio, "--output-path", str(run / "transcript"), "--format", "json",
        "--language", "en", "--context", "names: Anna", "--verbose"], {})


@pytest.mark.parametrize("model, kwargs, setting, want_args, want_env", [
    ("Qwen3-TTS-12Hz-1.7B-Base-5bit", {}, {}, [QWEN_TTS], {}),
    ("Kokoro-82M-bf16", {}, {}, [KOKORO_BF16, "--lang_code", "a"],
     {"MLX_DEVICE": "cpu", "PYTORCH_ENABLE_MPS_FALLBACK": "1"}),
    ("Kokoro-82M-bf16", {"language": "EN-GB", "voice": "af_heart", "speed": 0.8},
     {"QEL_SPEECH_KOKORO_DEVICE": "", "QEL_SPEECH_MLX_DEVICE": "gpu"},
     [KOKORO_BF16, "--voice", "af_heart", "--speed", "0.8", "--lang_code", "b"],
     {"MLX_DEVICE": "", "PYTORCH_ENABLE_MPS_FALLBACK": "1"}),
    ("Qwen3-TTS-12Hz-1.7B-Base-5bit", {"language": "EN-GB", "speed": 1.0, "reference_audio_path": "r.wav",
                                       "reference_text": "ref", "voice_instruction": "calm"},
     {"QEL_SPEECH_MLX_DEVICE": "gpu"},
     [QWEN_TTS, "--speed", "1", "--lang_code", "en", "--ref_audio", "r.wav", "--ref_text", "ref",
      "--instruct", "calm"], {}),
    # Advanced controls on a model that cannot honour them are dropped.
    ("Kokoro-82M-bf16", {"voice_instruction": "calm"}, {}, [KOKORO_BF16, "--lang_code", "a"],
     {"MLX_DEVICE": "cpu", "PYTORCH_ENABLE_MPS_FALLBACK": "1"}),
], ids=["qwen bare", "kokoro bare", "kokoro options", "qwen controls", "kokoro drops controls"])
def test_synthesis_arguments_and_environment(ready, monkeypatch, model, kwargs, setting, want_args, want_env):
    for name, value in setting.items():
        monkeypatch.setenv(name, value)
    out = json.loads(QelRuntime().synthesize("hi", model=model, **kwargs))
    assert out["model_used"] == model
    [(kind, args, added)] = entry_runs(ready)
    run = run_folder(args[5], "tts")
    assert kind == "tts"
    assert args == ["--model", want_args[0], "--text", "hi", "--output_path", str(run)] + want_args[1:]
    assert added == want_env
    # The produced file went to a fresh folder of its own, copied unchanged.
    dest = Path(out["audio_path"])
    assert dest.name == "speech.wav"
    run_folder(dest.parent, "audio-out")
    assert dest.read_bytes() == (run / "audio_000.wav").read_bytes()
    assert ("voice_used" in out) == ("voice" in kwargs)


def test_kokoro_fallback_rules(ready, monkeypatch):
    monkeypatch.setenv("QEL_TEST_FAIL_REPOS", KOKORO_6)
    rt = QelRuntime()
    out = json.loads(rt.synthesize("hello", model="Kokoro-82M-6bit", format="MP3"))
    assert out["model_used"] == "Kokoro-82M-bf16" and out["media_type"] == "audio/mpeg"
    assert Path(out["audio_path"]).name == "speech.MP3"
    assert entry_models(ready) == [KOKORO_6, KOKORO_BF16]

    first = "inference failed: %s exited with exit status: 1: stand-in failure for %s\n" % (
        Path(os.environ["QEL_SPEECH_RUNTIME_DIR"]) / "bin" / "mlx_audio.tts.generate", KOKORO_6)
    monkeypatch.setenv("QEL_SPEECH_KOKORO_FALLBACK", " OFF ")
    with pytest.raises(RuntimeError) as e:
        rt.synthesize("hello", model="Kokoro-82M-6bit")
    assert str(e.value) == first
    assert len(entry_models(ready)) == 3

    monkeypatch.delenv("QEL_SPEECH_KOKORO_FALLBACK")
    monkeypatch.setenv("QEL_TEST_FAIL_REPOS", KOKORO_6 + "," + KOKORO_BF16)
    with pytest.raises(RuntimeError) as e:
        rt.synthesize("hello", model="Kokoro-82M-6bit")
    second = first.replace(KOKORO_6, KOKORO_BF16)
    assert str(e.value) == ("inference failed: " + first + "; fallback Kokoro-82M-bf16 also failed: " +
                            second)
    # A failing bf16 run is not retried.
    with pytest.raises(RuntimeError):
        rt.synthesize("hello", model="Kokoro-82M-bf16")
    assert entry_models(ready)[5:] == [KOKORO_BF16]


def test_no_audio_file_names_the_kokoro_hint(ready, monkeypatch):
    monkeypatch.setenv("QEL_TEST_NO_AUDIO", "1")
    with pytest.raises(RuntimeError) as e:
        QelRuntime().synthesize("hello", model="Kokoro-82M-bf16")
    assert str(e.value) == ("inference failed: mlx-audio synthesis produced no audio file: no audio this time\n"
                            ". Kokoro models may crash on GPU — try QEL_SPEECH_KOKORO_DEVICE=cpu or use the "
                            "default Qwen3-TTS model")
    with pytest.raises(RuntimeError) as e:
        QelRuntime().synthesize("hello", model="Qwen3-TTS-12Hz-1.7B-Base-5bit")
    assert str(e.value) == "inference failed: mlx-audio synthesis produced no audio file: no audio this time\n"


def test_output_path_replaces_the_previous_file_whole(ready):
    dest = ready["path"] / "new" / "folders" / "voice"  # no extension: used as is
    rt = QelRuntime()
    first = json.loads(rt.synthesize("hello", model="Kokoro-82M-bf16", output_path=str(dest)))
    assert first["audio_path"] == str(dest)
    before = dest.read_bytes()
    old_inode = dest.stat().st_ino
    rt.synthesize("hello world hello world", model="Kokoro-82M-bf16", output_path=str(dest))
    after = dest.read_bytes()
    assert after != before and after.startswith(b"RIFF")
    assert dest.stat().st_ino != old_inode  # a new file renamed over the old one, never rewritten in place
    assert [p.name for p in dest.parent.iterdir()] == ["voice"]


def test_audio_path_that_is_not_a_regular_file_is_refused(ready):
    fifo = ready["path"] / "audio.wav"
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError) as e:
        QelRuntime().transcribe(str(fifo), model="Parakeet-TDT-0.6B-v3-MLX")
    assert str(e.value) == "io error: %s: not a regular file" % fifo
    assert entry_runs(ready) == []


def test_named_model_without_the_capability(ready):
    with pytest.raises(RuntimeError) as e:
        QelRuntime().transcribe("a.wav", model="kokoro-82m-bf16")
    assert str(e.value) == "inference failed: model Kokoro-82M-bf16 does not support SpeechToText"
    with pytest.raises(RuntimeError) as e:
        QelRuntime().synthesize("t", model="nope")
    assert str(e.value) == "model not found: nope"


# ---------------------------------------------------------------------------
# The hosted provider on 127.0.0.1


class Provider:
    """Records each request whole and answers from a script: path prefix -> (status, reason, body, type)."""

    def __init__(self):
        self.requests = []
        self.replies = {}
        provider = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                provider.requests.append({"path": self.path, "headers": list(self.headers.items()), "body": body})
                prefix = next((p for p in provider.replies if self.path.startswith(p)), None)
                status, reason, reply, ctype = provider.replies.get(prefix, (404, "Nope", b"no script", "text/plain"))
                self.send_response(status, reason)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def provider():
    p = Provider()
    yield p
    p.stop()


def register_hosted(env, provider, key_var="QEL_TEST_XI_KEY"):
    """Two hosted models of provider elevenlabs on the loopback server (endpoint with two trailing slashes)."""
    source = {"type": "proprietary", "provider": "elevenlabs", "endpoint": provider.url + "//",
              "auth": {"type": "api_key_env", "env_var": key_var}, "protocol": {}}
    models = [
        {"id": "loop/stt:latest", "name": "loop_stt", "provider": "elevenlabs", "family": "loop",
         "capabilities": ["speech_to_text"], "context_length": 0, "source": source},
        {"id": "loop/tts:latest", "name": "loop_tts", "provider": "elevenlabs", "family": "loop",
         "capabilities": ["text_to_speech"], "context_length": 0, "source": source},
    ]
    (env["home"] / ".qel" / "models.json").write_text(json.dumps(models))


def header_list(request, *names):
    return [(k.lower(), v) for k, v in request["headers"] if k.lower() in names]


def multipart_parts(request):
    ctype = dict((k.lower(), v) for k, v in request["headers"])["content-type"]
    assert ctype.startswith("multipart/form-data; boundary=")
    boundary = ctype.split("boundary=", 1)[1].encode()
    body = request["body"]
    assert body.endswith(b"--" + boundary + b"--\r\n")
    parts = []
    for chunk in body.split(b"--" + boundary)[1:-1]:
        head, _, data = chunk[2:].partition(b"\r\n\r\n")
        parts.append((head.decode().split("\r\n"), data[:-2]))
    return parts


def test_hosted_transcription_request(env, provider, monkeypatch):
    register_hosted(env, provider)
    monkeypatch.setenv("QEL_TEST_XI_KEY", "")  # set but empty: sent as an empty header
    provider.replies["/v1/speech-to-text"] = (200, "OK", b'{"text":"bonjour","language_code":"fr"}',
                                              "application/json")
    audio = env["path"] / "clip one.wav"
    audio.write_bytes(b"RIFF\x00\x01binary\r\n--")
    got = QelRuntime().transcribe(str(audio), model="loop/stt:latest", language="French", prompt="p",
                                  timestamps=True)
    assert got == '{"text":"bonjour","model_used":"loop_stt","language":"fr"}'
    [req] = provider.requests
    assert req["path"] == "/v1/speech-to-text"
    assert header_list(req, "xi-api-key") == [("xi-api-key", "")]
    assert multipart_parts(req) == [
        (['Content-Disposition: form-data; name="model_id"'], b"loop_stt"),
        (['Content-Disposition: form-data; name="file"; filename="clip one.wav"'], audio.read_bytes()),
        (['Content-Disposition: form-data; name="language_code"'], b"French"),
    ]


@pytest.mark.parametrize("status, reason, body, want", [
    (401, "Nope", b"bad key", "inference failed: ElevenLabs STT returned 401 Unauthorized: bad key"),
    (300, "Many", b"x", "inference failed: ElevenLabs STT returned 300 Multiple Choices: x"),
    (599, "Odd", b"y", "inference failed: ElevenLabs STT returned 599 <unknown status code>: y"),
    (299, "Fine", b'{"text":"ok"}', None),
    (200, "OK", b'{"language_code":"en"}', "inference failed: ElevenLabs STT response missing text"),
    (200, "OK", b"not json", "inference failed: parse ElevenLabs STT response: expected ident at line 1 column 2"),
])
def test_hosted_transcription_statuses(env, provider, monkeypatch, status, reason, body, want):
    register_hosted(env, provider)
    monkeypatch.setenv("QEL_TEST_XI_KEY", "k1")
    provider.replies["/v1/"] = (status, reason, body, "application/json")
    audio = env["path"] / "a.wav"
    audio.write_bytes(b"x")
    rt = QelRuntime()
    if want is None:
        assert json.loads(rt.transcribe(str(audio), model="loop_stt", language="de")) == {
            "text": "ok", "model_used": "loop_stt"}
    else:
        with pytest.raises(RuntimeError) as e:
            rt.transcribe(str(audio), model="loop_stt")
        assert str(e.value) == want


def test_hosted_synthesis_request(env, provider, monkeypatch):
    register_hosted(env, provider)
    monkeypatch.setenv("QEL_TEST_XI_KEY", "sk-1")
    provider.replies["/v1/text-to-speech/"] = (200, "OK", b"ID3-audio-bytes", "audio/mpeg")
    rt = QelRuntime()
    out = json.loads(rt.synthesize("Bonjour", model="loop_tts", voice="a/b c?d", language="French", speed=2.0,
                                   format="MP3"))
    assert out["media_type"] == "audio/mpeg" and out["model_used"] == "loop_tts" and out["voice_used"] == "a/b c?d"
    assert Path(out["audio_path"]).name == "speech.MP3"
    run_folder(Path(out["audio_path"]).parent, "audio-out")
    assert Path(out["audio_path"]).read_bytes() == b"ID3-audio-bytes"
    [req] = provider.requests
    # The voice id is one path segment, whatever it holds.
    assert req["path"] == "/v1/text-to-speech/a%2Fb%20c%3Fd?output_format=mp3_44100_128"
    assert header_list(req, "xi-api-key", "content-type") == [("xi-api-key", "sk-1"),
                                                               ("content-type", "application/json")]
    assert req["body"] == b'{"language_code":"French","model_id":"loop_tts","text":"Bonjour"}'

    dest = env["path"] / "out" / "x.flac"
    out = json.loads(rt.synthesize("", model="loop_tts", output_path=str(dest), format="flac",
                                   voice_instruction="calm"))
    assert out == {"audio_path": str(dest), "media_type": "audio/flac", "model_used": "loop_tts",
                   "voice_used": "21m00Tcm4TlvDq8ikWAM"}
    req = provider.requests[1]
    assert req["path"] == "/v1/text-to-speech/21m00Tcm4TlvDq8ikWAM?output_format=wav_44100"
    assert req["body"] == b'{"model_id":"loop_tts","text":""}'


def test_hosted_synthesis_failure_keeps_the_previous_file(env, provider, monkeypatch):
    register_hosted(env, provider)
    monkeypatch.setenv("QEL_TEST_XI_KEY", "k")
    provider.replies["/v1/"] = (401, "No", b"denied \xff", "text/plain")
    dest = env["path"] / "keep.wav"
    dest.write_bytes(b"previous")
    with pytest.raises(RuntimeError) as e:
        QelRuntime().synthesize("t", model="loop_tts", output_path=str(dest))
    assert str(e.value) == "inference failed: ElevenLabs TTS returned 401 Unauthorized: denied \ufffd"
    assert dest.read_bytes() == b"previous"


def test_an_output_path_that_would_wait_for_a_reader_is_refused(env, ready, provider, monkeypatch):
    # Opened for writing, a named pipe without a reader blocks for ever.
    fifo = env["path"] / "out.wav"
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError) as e:
        QelRuntime().synthesize("hello", model="Kokoro-82M-bf16", output_path=str(fifo))
    assert str(e.value) == "io error: %s: not a regular file" % fifo
    register_hosted(env, provider)
    monkeypatch.setenv("QEL_TEST_XI_KEY", "k")
    provider.replies["/v1/"] = (200, "OK", b"RIFF-audio", "audio/wav")
    with pytest.raises(RuntimeError) as e:
        QelRuntime().synthesize("t", model="loop_tts", output_path=str(fifo))
    assert str(e.value) == "io error: %s: not a regular file" % fifo
    assert os.path.exists(fifo) and not os.path.isfile(fifo)


@pytest.mark.parametrize("key", ["k\r\nX-Injected: 1", "k\n", "a\x7fb\rc"])
def test_key_with_line_breaks_is_refused_before_sending(env, provider, monkeypatch, key):
    register_hosted(env, provider)
    monkeypatch.setenv("QEL_TEST_XI_KEY", key)
    audio = env["path"] / "a.wav"
    audio.write_bytes(b"x")
    for call in (lambda rt: rt.transcribe(str(audio), model="loop_stt"),
                 lambda rt: rt.synthesize("t", model="loop_tts")):
        with pytest.raises(RuntimeError) as e:
            call(QelRuntime())
        assert str(e.value) == ("inference failed: the value of QEL_TEST_XI_KEY holds a carriage return, line "
                                "feed or NUL and cannot be sent as a header")
    assert provider.requests == []


def test_missing_key_fails_before_the_audio_is_read(env, provider):
    register_hosted(env, provider, key_var="QEL_TEST_UNSET_KEY")
    with pytest.raises(RuntimeError) as e:
        QelRuntime().transcribe(str(env["path"] / "missing.wav"), model="loop_stt")
    assert str(e.value) == "inference failed: missing environment variable QEL_TEST_UNSET_KEY"
    fifo = env["path"] / "fifo.wav"
    os.mkfifo(fifo)
    register_hosted(env, provider)
    os.environ["QEL_TEST_XI_KEY"] = "k"
    try:
        with pytest.raises(RuntimeError) as e:
            QelRuntime().transcribe(str(fifo), model="loop_stt")
    finally:
        del os.environ["QEL_TEST_XI_KEY"]
    assert str(e.value) == "io error: %s: not a regular file" % fifo
    assert provider.requests == []


def test_hosted_models_come_before_local_ones(ready, provider, monkeypatch):
    """Without a model, hosted candidates are tried first; a failure moves on to the next
    candidate, and when all fail the last one's error is reported."""
    register_hosted(ready, provider)
    monkeypatch.setenv("QEL_TEST_XI_KEY", "k")
    provider.replies["/v1/"] = (500, "x", b"down", "text/plain")
    rt = QelRuntime()
    spoken = json.loads(rt.synthesize("hello world"))
    assert spoken["model_used"] == "Qwen3-TTS-12Hz-1.7B-Base-5bit"
    heard = json.loads(rt.transcribe(spoken["audio_path"]))
    assert heard == {"text": "hello world", "model_used": "Parakeet-TDT-0.6B-v3-MLX"}
    assert [r["path"].split("?")[0] for r in provider.requests] == [
        "/v1/text-to-speech/21m00Tcm4TlvDq8ikWAM", "/v1/speech-to-text"]
    assert entry_models(ready) == [QWEN_TTS, PARAKEET]

    # Every local model fails too: the error is the last candidate's.
    monkeypatch.setenv("QEL_TEST_FAIL_REPOS", ",".join([QWEN_TTS, KOKORO_BF16, KOKORO_6, PARAKEET]))
    monkeypatch.setenv("QEL_SPEECH_KOKORO_FALLBACK", "off")
    with pytest.raises(RuntimeError) as e:
        rt.transcribe(spoken["audio_path"])
    assert str(e.value).endswith("stand-in failure for %s\n" % PARAKEET)
    with pytest.raises(RuntimeError) as e:
        rt.synthesize("hello")
    assert str(e.value).endswith("stand-in failure for %s\n" % KOKORO_6)
    assert entry_models(ready)[2:] == [PARAKEET, QWEN_TTS, KOKORO_BF16, KOKORO_6]
    assert len(provider.requests) == 4
