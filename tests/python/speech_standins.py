"""Stand-ins for the managed speech runtime's outside world.

The real speech library needs an Apple-oriented stack and model weights from
a hub that this machine cannot reach. The tests therefore install, with the
real `uv`, offline, from wheels built here:

- "mlx-audio" whose console entry points mlx_audio.stt.generate and
  mlx_audio.tts.generate honour the same arguments, backed by real engines:
  espeak-ng writes the WAV file, pocketsphinx recognises it;
- "misaki" (with its "en" extra) and "en-core-web-sm", empty packages with the
  pinned versions.

A `uv` wrapper put first on PATH records each call (arguments and the
environment the call received) before handing over to the real uv, and can
hold a call at a gate file until the test opens it. The entry points record
their arguments and environment the same way.
"""
import base64
import hashlib
import io
import json
import os
import stat
import sys
import zipfile
from pathlib import Path

MLX_AUDIO_VERSION = "0.4.2"
MISAKI_VERSION = "0.9.4"
SPACY_MODEL_VERSION = "3.8.0"

# The entry points. They log to $QEL_TEST_SPEECH_LOG (one JSON line per run)
# and obey a few switches of the test: QEL_TEST_FAIL_REPOS (comma-separated
# repositories whose runs exit 1), QEL_TEST_NO_AUDIO (tts writes nothing).
ENTRY_MODULE = r'''
import json, os, subprocess, sys, tempfile, wave, array

VOCABULARY = ("zero one two three four five six seven eight nine hello world speech test quick brown fox").split()


def _log(kind, args):
    path = os.environ.get("QEL_TEST_SPEECH_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"kind": kind, "argv": args, "env": dict(os.environ)}) + "\n")


def _opts(args):
    out = {}
    i = 0
    while i < len(args):
        if args[i].startswith("--") and i + 1 < len(args) and not args[i + 1].startswith("--"):
            out[args[i]] = args[i + 1]
            i += 2
        else:
            out[args[i]] = True
            i += 1
    return out


def _maybe_fail(repo):
    if repo in os.environ.get("QEL_TEST_FAIL_REPOS", "").split(","):
        sys.stderr.write("stand-in failure for %s\n" % repo)
        sys.exit(1)


def _resample_16k(src, dst):
    # pocketsphinx's English model wants 16 kHz mono 16-bit samples.
    with wave.open(src) as w:
        rate, width, channels = w.getframerate(), w.getsampwidth(), w.getnchannels()
        frames = w.readframes(w.getnframes())
    samples = array.array("h", frames)[::channels]
    n = int(len(samples) * 16000 / rate)
    out = array.array("h", (samples[min(int(i * rate / 16000), len(samples) - 1)] for i in range(n)))
    with wave.open(dst, "wb") as o:
        o.setnchannels(1)
        o.setsampwidth(2)
        o.setframerate(16000)
        o.writeframes(out.tobytes())


def stt():
    args = sys.argv[1:]
    _log("stt", args)
    o = _opts(args)
    _maybe_fail(o["--model"])
    with tempfile.TemporaryDirectory() as tmp:
        pcm = os.path.join(tmp, "in16k.wav")
        _resample_16k(o["--audio"], pcm)
        grammar = os.path.join(tmp, "words.gram")
        with open(grammar, "w") as g:
            g.write("#JSGF V1.0;\ngrammar words;\npublic <utt> = ( %s )+ ;\n" % " | ".join(VOCABULARY))
        heard = subprocess.run(["pocketsphinx_continuous", "-infile", pcm, "-jsgf", grammar, "-logfn", "/dev/null"],
                               check=True, capture_output=True, text=True, timeout=120).stdout.strip()
    with open(o["--output-path"] + ".json", "w") as f:
        json.dump({"text": heard}, f)


def tts():
    args = sys.argv[1:]
    _log("tts", args)
    o = _opts(args)
    _maybe_fail(o["--model"])
    if os.environ.get("QEL_TEST_NO_AUDIO"):
        sys.stderr.write("no audio this time\n")
        return
    subprocess.run(["espeak-ng", "-w", os.path.join(o["--output_path"], "audio_000.wav"), o["--text"]], check=True, timeout=120)
'''

UV_WRAPPER = r'''#!{python}
import json, os, sys, time
log = os.environ.get("QEL_TEST_UV_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps({{"argv": sys.argv[1:], "env": dict(os.environ)}}) + "\n")
gate = os.environ.get("QEL_TEST_UV_GATE")
if gate and sys.argv[1:2] == ["venv"]:
    open(gate + ".waiting", "w").close()
    while not os.path.exists(gate):
        time.sleep(0.01)
fail = os.environ.get("QEL_TEST_UV_FAIL")
if fail and sys.argv[1:2] == [fail]:
    sys.stderr.write("uv stand-in: %s refused\n  second line\n" % fail)
    sys.exit(1)
os.execv({uv!r}, [{uv!r}] + sys.argv[1:])
'''


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def build_wheel(folder, dist, version, files, metadata_extra="", entry_points=""):
    """Writes a pure-Python wheel of `files` (path -> text) into `folder`."""
    norm = dist.replace("-", "_")
    name = "%s-%s-py3-none-any.whl" % (norm, version)
    info = "%s-%s.dist-info" % (norm, version)
    contents = dict(files)
    contents[info + "/METADATA"] = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n%s" %
                                    (dist, version, metadata_extra))
    contents[info + "/WHEEL"] = "Wheel-Version: 1.0\nGenerator: qel-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    if entry_points:
        contents[info + "/entry_points.txt"] = entry_points
    records = []
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for path, text in contents.items():
            data = text.encode()
            z.writestr(path, data)
            records.append(_record_line(path, data))
        records.append(info + "/RECORD,,")
        z.writestr(info + "/RECORD", "\n".join(records) + "\n")
    (Path(folder) / name).write_bytes(buf.getvalue())


def build_wheels(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    build_wheel(folder, "mlx-audio", MLX_AUDIO_VERSION, {"mlx_audio_standin.py": ENTRY_MODULE},
                entry_points="[console_scripts]\nmlx_audio.stt.generate = mlx_audio_standin:stt\n"
                             "mlx_audio.tts.generate = mlx_audio_standin:tts\n")
    build_wheel(folder, "misaki", MISAKI_VERSION, {"misaki/__init__.py": ""}, metadata_extra="Provides-Extra: en\n")
    build_wheel(folder, "en-core-web-sm", SPACY_MODEL_VERSION, {"en_core_web_sm/__init__.py": ""})
    return folder


def install_uv_wrapper(bin_dir):
    """A `uv` that records its calls, then runs the real one from this venv."""
    bin_dir = Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    real = str(Path(sys.executable).parent / "uv")
    wrapper = bin_dir / "uv"
    wrapper.write_text(UV_WRAPPER.format(python=sys.executable, uv=real))
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return wrapper


def offline_uv_environment(wheels, cache):
    """uv settings that keep every install on this machine."""
    return {
        "UV_FIND_LINKS": str(wheels),
        "UV_NO_INDEX": "1",
        "UV_OFFLINE": "1",
        "UV_PYTHON_DOWNLOADS": "never",
        "UV_NO_CONFIG": "1",
        "UV_CACHE_DIR": str(cache),
        "QEL_SPEECH_RUNTIME_SPACY_MODEL_SPEC": "en-core-web-sm==%s" % SPACY_MODEL_VERSION,
    }


def read_log(path):
    path = Path(path)
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line]
