"""The model management methods of QelRuntime, over a private HOME and a
model hub served on 127.0.0.1."""
import fcntl
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from qel_native import QelRuntime

from helpers import read_line

ROOT = Path(__file__).resolve().parents[2]

SIGNATURES = [
    ("list_models", "($self)", "List available models."),
    ("pull_model", "($self, name)", "Download a model."),
    ("remove_model", "($self, name)", "Remove a downloaded model."),
    ("list_models_unified", "($self)",
     "List all models from the unified registry (local + remote). Returns JSON array."),
    ("register_model", "($self, schema_json)",
     "Register a model by persisting its schema to ~/.qel/models.json."),
    ("route_model", "($self, prompt)", "Route a prompt and return the routing decision as JSON."),
    ("model_stats", "($self)", "Get model performance stats as JSON."),
]


def schema(id_, name="N", source=None):
    return json.dumps({
        "id": id_, "name": name, "provider": "p", "family": "f", "capabilities": ["generate"],
        "context_length": 7, "source": source or {"type": "ollama", "model_tag": "t"},
    })


def local_source(repo="org/gguf"):
    return {"type": "local", "hf_repo": repo, "hf_filename": "w.gguf", "tokenizer_repo": "org/tok"}


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.delenv("QEL_BENCHMARK_PRIORS_PATH", raising=False)
    (tmp_path / ".qel" / "models").mkdir(parents=True)
    return tmp_path


@pytest.fixture
def hub(tmp_path, monkeypatch):
    files = tmp_path / "hubfiles"
    (files / "org" / "gguf").mkdir(parents=True)
    (files / "org" / "gguf" / "w.gguf").write_bytes(b"w" * 100000)
    (files / "org" / "tok").mkdir(parents=True)
    (files / "org" / "tok" / "tokenizer.json").write_text('{"t":1}')
    proc = subprocess.Popen([sys.executable, str(ROOT / "qel-inference" / "tests" / "hub_server.py"), str(files)],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(read_line(proc.stdout))
    except BaseException:
        proc.kill()
        proc.wait(timeout=30)
        raise
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:%d" % port)
    yield port
    proc.kill()
    proc.wait(timeout=30)


@pytest.mark.parametrize("name, signature, doc", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(QelRuntime, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize("name, call", [
    ("name", lambda rt: rt.pull_model(5)),
    ("name", lambda rt: rt.remove_model(b"x")),
    ("schema_json", lambda rt: rt.register_model({"id": "x"})),
    ("prompt", lambda rt: rt.route_model(None)),
])
def test_argument_of_wrong_type_names_it(home, name, call):
    with pytest.raises(TypeError) as e:
        call(QelRuntime())
    assert name in str(e.value)


@pytest.mark.parametrize("call", [
    lambda rt: rt.pull_model(),
    lambda rt: rt.route_model("a", "b"),
    lambda rt: rt.list_models(1),
    lambda rt: rt.model_stats(x=1),
])
def test_wrong_argument_counts(home, call):
    with pytest.raises(TypeError):
        call(QelRuntime())


def test_list_models_follows_the_disk(home):
    rt = QelRuntime()
    models = json.loads(rt.list_models())
    assert [m["name"] for m in models] == ["Qwen3-Embedding-0.6B", "Qwen3-0.6B", "Qwen3-1.7B", "Qwen3-4B",
                                           "Qwen3-8B", "Qwen3-30B-A3B"]
    assert list(models[0]) == ["name", "hf_repo", "hf_filename", "tokenizer_repo", "role", "param_count",
                               "quantized_size_mb", "downloaded"]
    assert not any(m["downloaded"] for m in models)
    (home / ".qel" / "models" / "Qwen3-4B").mkdir()
    (home / ".qel" / "models" / "Qwen3-4B" / "model.gguf").write_bytes(b"x")
    assert json.loads(rt.list_models())[3]["downloaded"] is True


def test_list_models_unified(home):
    text = QelRuntime().list_models_unified()
    models = json.loads(text)
    assert text == json.dumps(models, separators=(",", ":"), ensure_ascii=False)  # compact
    assert len(models) == 39
    assert [m["id"] for m in models] == sorted(m["id"] for m in models)
    assert list(models[0]) == ["id", "name", "provider", "capabilities", "param_count", "size_mb",
                               "context_length", "available", "is_local"]


def test_register_model(home):
    rt = QelRuntime()
    assert rt.register_model(schema("a", "first")) is None
    rt.register_model(schema("b"))
    rt.register_model(schema("a", "second"))
    path = home / ".qel" / "models.json"
    entries = json.loads(path.read_text())
    assert [e["id"] for e in entries] == ["b", "a"]
    assert entries[1]["name"] == "second"
    assert path.read_text().startswith("[\n  {\n    \"id\": \"b\",")
    assert len(json.loads(rt.list_models_unified())) == 39
    assert len(json.loads(QelRuntime().list_models_unified())) == 41

    with pytest.raises(ValueError) as e:
        rt.register_model('{"id":"x","name":"n","provider":"p","family":"f","capabilities":[],'
                          '"source":{"type":"ollama","model_tag":"t"}}')
    assert str(e.value).startswith("invalid model schema: ")
    assert "context_length" in str(e.value)


# A model's files live in the models folder under its name: a second model of
# a name that another model (a registered or a built-in one) already has is
# refused, naming that model, so that neither fetches nor deletes the other's
# files. The same id registered again still replaces its entry.
def test_a_name_another_model_has_is_refused(home, hub):
    rt = QelRuntime()
    rt.register_model(schema("a/dup", "dup", local_source()))
    path = home / ".qel" / "models.json"
    before = path.read_text()
    cases = [(schema("b/dup", "dup", local_source("org/other")), "a/dup"),
             (schema("b/dup", "dup"), "a/dup"),
             (schema("mine/qwen", "Qwen3-0.6B"), "qwen/qwen3-0.6b:q8_0")]
    for text, other in cases:
        with pytest.raises(ValueError) as e:
            rt.register_model(text)
        assert str(e.value) == (
            'invalid model schema: the name "%s" is taken by the model "%s" (a model\'s files are kept in the models '
            'folder under its name); choose another name, or give the id "%s" to replace that model'
            % (json.loads(text)["name"], other, other))
        assert path.read_text() == before
    folder = Path(QelRuntime().pull_model("dup"))
    assert folder == home / ".qel" / "models" / "dup"
    with pytest.raises(RuntimeError, match="model not found: b/dup"):
        QelRuntime().remove_model("b/dup")
    assert (folder / "model.gguf").read_bytes() == b"w" * 100000
    # The same id again replaces its entry; a name in another case is another folder.
    rt.register_model(schema("a/dup", "dup", local_source("org/gguf2")))
    rt.register_model(schema("b/dup", "Dup"))
    rt.register_model(schema("qwen/qwen3-0.6b:q8_0", "Qwen3-0.6B"))
    entries = json.loads(path.read_text())
    assert [(e["id"], e["name"]) for e in entries] == [("a/dup", "dup"), ("b/dup", "Dup"),
                                                       ("qwen/qwen3-0.6b:q8_0", "Qwen3-0.6B")]
    assert entries[0]["source"]["hf_repo"] == "org/gguf2"
    # A built-in model's entry replaced under its id frees its name.
    rt.register_model(schema("qwen/qwen3-0.6b:q8_0", "my-small"))
    rt.register_model(schema("mine/qwen", "Qwen3-0.6B"))


# A model registered again under a new name takes the folder of its former
# name along (or, when a folder of the new name is there already, that
# folder is the model's and the former one goes): no model given the former
# name later finds these files and takes them for its own.
def test_a_renamed_model_leaves_no_folder_behind(home, hub):
    rt = QelRuntime()
    models = home / ".qel" / "models"
    rt.register_model(schema("a/m", "one", local_source()))
    assert QelRuntime().pull_model("a/m") == str(models / "one")
    rt.register_model(schema("a/m", "two", local_source()))
    assert not (models / "one").exists()
    assert (models / "two" / "model.gguf").read_bytes() == b"w" * 100000
    assert QelRuntime().pull_model("a/m") == str(models / "two")
    # The former name, given to another model: its own folder, its own files.
    rt.register_model(schema("b/x", "one", local_source()))
    QelRuntime().remove_model("b/x")
    assert (models / "two" / "model.gguf").exists()
    # The same name again keeps the folder.
    rt.register_model(schema("a/m", "two", local_source()))
    assert (models / "two" / "model.gguf").exists()
    # A folder of the new name already there, of no registered model: the
    # registration is refused and both folders stay as they are.
    (models / "three").mkdir()
    (models / "three" / "mine.txt").write_text("kept")
    with pytest.raises(RuntimeError) as e:
        rt.register_model(schema("a/m", "three", local_source()))
    assert str(models / "three") + " is already there" in str(e.value)
    assert (models / "two" / "model.gguf").read_bytes() == b"w" * 100000
    assert (models / "three" / "mine.txt").read_text() == "kept"
    assert [e["name"] for e in json.loads((home / ".qel" / "models.json").read_text())] == ["one", "two"]
    # A built-in model registered under a new name takes its downloaded files along.
    builtin = models / "Qwen3-0.6B"
    builtin.mkdir()
    (builtin / "model.gguf").write_bytes(b"built-in weights")
    rt.register_model(schema("qwen/qwen3-0.6b:q8_0", "my-small", local_source()))
    assert not builtin.exists()
    assert (models / "my-small" / "model.gguf").read_bytes() == b"built-in weights"
    rt.register_model(schema("mine/qwen", "Qwen3-0.6B", local_source()))
    assert QelRuntime().pull_model("mine/qwen") == str(builtin)
    assert (builtin / "model.gguf").read_bytes() == b"w" * 100000
    QelRuntime().remove_model("mine/qwen")
    assert (models / "my-small" / "model.gguf").read_bytes() == b"built-in weights"


# A model with files cannot be given a name that is no folder's name: its
# files could not follow, and the next model given its name would take them.
# The model keeps its name and its files; without files it may take the name.
@pytest.mark.parametrize("bad", ["a/b", "", "x/..", "a\nb", "a\tb", "a\x7fb", "a\x01b"])
def test_a_name_no_folder_can_have_is_refused_for_a_model_with_files(home, hub, bad):
    models = home / ".qel" / "models"
    path = home / ".qel" / "models.json"
    rt = QelRuntime()
    rt.register_model(schema("a/x", "foo", local_source()))
    assert QelRuntime().pull_model("a/x") == str(models / "foo")
    before = path.read_text()
    with pytest.raises(ValueError) as e:
        rt.register_model(schema("a/x", bad, local_source()))
    assert str(e.value) == (
        'invalid model schema: the name %s cannot be a folder\'s name, and the files of the model "a/x" are kept in '
        '%s under its name "foo"; choose a name that is not empty and has no "/", "\\" or control character, or '
        'remove the model\'s files first' % (json.dumps(bad), models / "foo"))
    assert path.read_text() == before
    assert QelRuntime().pull_model("a/x") == str(models / "foo")
    # The name is still the model's: no other model takes it, or its files.
    with pytest.raises(ValueError, match='is taken by the model "a/x"'):
        rt.register_model(schema("b/y", "foo", local_source("org/other")))
    assert (models / "foo" / "model.gguf").read_bytes() == b"w" * 100000
    # Without files, nothing is left behind: the name is taken.
    shutil.rmtree(models / "foo")
    rt.register_model(schema("a/x", bad, local_source()))
    assert [e["name"] for e in json.loads(path.read_text())] == [bad]


# The lock file of a name goes once no model has that name: renames, and a
# refused one, leave the lock files of the names models have, not one for
# every name a model ever had.
def test_renames_leave_no_lock_files_of_former_names(home):
    models = home / ".qel" / "models"
    rt = QelRuntime()
    rt.register_model(schema("a/m", "n0", local_source()))
    (models / "n0").mkdir()
    (models / "n0" / "model.gguf").write_bytes(b"mine")
    for i in range(1, 201):
        rt.register_model(schema("a/m", "n%d" % i, local_source()))
    (models / "taken").mkdir()
    with pytest.raises(RuntimeError, match="is already there"):
        rt.register_model(schema("a/m", "taken", local_source()))
    assert sorted(p.name for p in (models / ".locks").iterdir()) == ["n200.lock"]
    assert (models / "n200" / "model.gguf").read_bytes() == b"mine"
    assert [e["name"] for e in json.loads((home / ".qel" / "models.json").read_text())] == ["n200"]


RENAME_IN_A_CHILD = """
import json, sys
from qel_native import QelRuntime
prefix, n = sys.argv[1], int(sys.argv[2])
rt = QelRuntime()
rt.list_models()  # the engine is built before the start
print("ready", flush=True)
sys.stdin.readline()
source = {"type": "local", "hf_repo": "org/gguf", "hf_filename": "w.gguf", "tokenizer_repo": "org/tok"}
for i in range(n):
    rt.register_model(json.dumps({"id": "a/m", "name": "%s%d" % (prefix, i), "provider": "p", "family": "f",
                                  "capabilities": ["generate"], "context_length": 7, "source": source}))
print("done", flush=True)
"""


# Two processes renaming one model in turn: the one that finds it renamed
# meanwhile goes round again, and the lock files of the names it held go
# all the same, so that only the name the model has keeps one.
def test_two_processes_renaming_one_model_leave_the_lock_file_of_its_name_alone(home):
    models = home / ".qel" / "models"
    QelRuntime().register_model(schema("a/m", "first", local_source()))
    (models / "first").mkdir()
    (models / "first" / "model.gguf").write_bytes(b"mine")
    children = [subprocess.Popen([sys.executable, "-c", RENAME_IN_A_CHILD, prefix, "300"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True) for prefix in ("x", "y")]
    try:
        for child in children:
            assert read_line(child.stdout) == "ready\n"
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        for child in children:
            assert read_line(child.stdout) == "done\n"
            assert child.wait(timeout=60) == 0
    finally:
        for child in children:
            child.kill()
            child.wait(timeout=30)
    [entry] = json.loads((home / ".qel" / "models.json").read_text())
    assert entry["name"] in ("x299", "y299")
    assert sorted(p.name for p in (models / ".locks").iterdir()) == [entry["name"] + ".lock"]
    assert (models / entry["name"] / "model.gguf").read_bytes() == b"mine"


def hub_control(port, what, path, **params):
    query = "&".join(["path=" + path] + ["%s=%s" % kv for kv in params.items()])
    with urllib.request.urlopen("http://127.0.0.1:%d/_%s?%s" % (port, what, query), timeout=90) as reply:
        return reply.read().decode()


PULL_IN_A_CHILD = """
import sys
from qel_native import QelRuntime
try:
    print("ok", QelRuntime().pull_model(sys.argv[1]), flush=True)
except Exception as e:
    print("failed", e, flush=True)
"""


def beside_a_held_pull(hub, model, act, meanwhile=None):
    """Runs act() in a thread while another process pulls `model`, its
    download held at the hub halfway through the weights (so it holds the
    model's download lock), then meanwhile() (when given) once act() waits.
    Returns whether act() logged that it waits for a download before it
    ended, the pull's line once the hold is taken off, and what act()
    returned or raised."""
    weights = "/org/gguf/resolve/main/w.gguf"
    hub_control(hub, "hold", weights, on=1)
    pull = subprocess.Popen([sys.executable, "-c", PULL_IN_A_CHILD, model], stdout=subprocess.PIPE, text=True)
    try:
        assert hub_control(hub, "held", weights) == "ok"  # the pull holds its lock and waits at the hub
        # Settled once act() waits for the pull, or (the fault) once it is done.
        settled = threading.Event()

        class Waiting(logging.Handler):
            def emit(self, record):
                if record.getMessage().startswith("waiting for a download to end"):
                    settled.set()

        logger = logging.getLogger("qel.inference")
        handler = Waiting()
        logger.addHandler(handler)
        level = logger.level
        logger.setLevel(logging.INFO)
        outcome = []

        def run():
            try:
                outcome.append(act())
            except Exception as e:
                outcome.append(e)
            settled.set()

        acting = threading.Thread(target=run)
        try:
            acting.start()
            assert settled.wait(60)
            waited = outcome == []
            if meanwhile:
                meanwhile()
        finally:
            hub_control(hub, "hold", weights, on=0)
            acting.join(60)
            logger.removeHandler(handler)
            logger.setLevel(level)
        return waited, read_line(pull.stdout), outcome
    finally:
        hub_control(hub, "hold", weights, on=0)
        pull.kill()
        pull.wait(timeout=30)


# A rename that waited for a pull of its former name in another process
# removes that name's lock file once the pull let it go; a pull or a removal
# that comes afterwards under the former name (a runtime that read the models
# before) takes the lock on a file made anew, refuses, naming the new name,
# and removes that file again.
def test_a_rename_after_a_running_pull_removes_the_former_names_lock_file(home, hub):
    models = home / ".qel" / "models"
    QelRuntime().register_model(schema("a/m", "one", local_source()))
    earlier = QelRuntime()
    earlier.list_models_unified()  # its models are read now
    waited, pulled, outcome = beside_a_held_pull(
        hub, "a/m", lambda: QelRuntime().register_model(schema("a/m", "two", local_source())))
    assert waited and outcome == [None], outcome
    assert pulled == "ok %s\n" % (models / "one")
    assert sorted(p.name for p in (models / ".locks").iterdir()) == ["two.lock"]
    for call in (earlier.pull_model, earlier.remove_model):
        with pytest.raises(RuntimeError, match='registered again under the name "two"'):
            call("one")
    # Refused under the lock of a name no model has now: its file goes again.
    assert sorted(p.name for p in (models / ".locks").iterdir()) == ["two.lock"]
    assert (models / "two" / "model.gguf").read_bytes() == b"w" * 100000
    assert not (models / "one").exists()


# A rename whose write of models.json fails moves the files back under the
# former name, which the file still holds: the lock file of that name stays,
# and that of the new name, which no model has, goes. (The write fails here
# because models.json leads to a name of the temporaries' form.)
def test_a_rename_whose_write_fails_keeps_the_lock_file_of_the_name_still_listed(home):
    models = home / ".qel" / "models"
    QelRuntime().register_model(schema("a/m", "one", local_source()))
    (models / "one").mkdir()
    (models / "one" / "model.gguf").write_bytes(b"w")
    listed = home / ".qel" / "models.json"
    held = home / ".qel" / ".models.json.tmp-locked-0123456789ab"
    os.rename(listed, held)
    os.symlink(held.name, listed)
    with pytest.raises(RuntimeError, match="a name of the form of this system's temporary files"):
        QelRuntime().register_model(schema("a/m", "two", local_source()))
    assert [m["name"] for m in json.loads(held.read_text())] == ["one"]
    assert (models / "one" / "model.gguf").read_bytes() == b"w"
    assert not (models / "two").exists()
    assert sorted(p.name for p in (models / ".locks").iterdir()) == ["one.lock"]


# A registration that moves a model's folder to its new name waits for a
# download of its former name running in another process, then moves the
# finished folder; the download never has its folder taken from under it.
def test_a_rename_waits_for_a_running_pull_of_its_former_name(home, hub):
    models = home / ".qel" / "models"
    QelRuntime().register_model(schema("a/m", "one", local_source()))
    waited, pulled, outcome = beside_a_held_pull(
        hub, "a/m", lambda: QelRuntime().register_model(schema("a/m", "two", local_source())))
    assert waited, "the registration did not wait for the running pull"
    assert pulled == "ok %s\n" % (models / "one")
    assert outcome == [None]
    assert not (models / "one").exists()
    assert (models / "two" / "model.gguf").read_bytes() == b"w" * 100000
    assert (models / "two" / "tokenizer.json").read_text() == '{"t":1}'
    assert [e["name"] for e in json.loads((home / ".qel" / "models.json").read_text())] == ["two"]


REGISTER_IN_A_CHILD = """
import sys
from qel_native import QelRuntime
try:
    QelRuntime().register_model(sys.argv[1])
    print("ok", flush=True)
except Exception as e:
    print("failed", e, flush=True)
"""


# A registration that waits for a download before it moves a model's folder
# holds nothing the other registrations wait for: another process registers
# an unrelated model meanwhile, at once, and the waiting one goes on.
def test_a_rename_waiting_for_a_pull_keeps_no_registration_waiting(home, hub):
    models = home / ".qel" / "models"
    QelRuntime().register_model(schema("a/m", "one", local_source()))
    unrelated = []

    def register_another():
        child = subprocess.run([sys.executable, "-c", REGISTER_IN_A_CHILD, schema("b/x", "other")],
                               stdout=subprocess.PIPE, text=True, timeout=60)
        unrelated.append(child.stdout)

    waited, pulled, outcome = beside_a_held_pull(
        hub, "a/m", lambda: QelRuntime().register_model(schema("a/m", "two", local_source())),
        meanwhile=register_another)
    assert waited, "the registration did not wait for the running pull"
    assert unrelated == ["ok\n"]
    assert pulled == "ok %s\n" % (models / "one")
    assert outcome == [None]
    assert (models / "two" / "model.gguf").read_bytes() == b"w" * 100000
    assert [(e["id"], e["name"]) for e in json.loads((home / ".qel" / "models.json").read_text())] == [
        ("b/x", "other"), ("a/m", "two")]


# A removal waits for a download of the model running in another process,
# then removes the finished folder: the download never loses its folder or
# a file under it, and no removal reports success while a download goes on
# filling the folder. A pull after the removal downloads the model afresh.
def test_a_removal_waits_for_a_running_pull_of_the_model(home, hub):
    models = home / ".qel" / "models"
    QelRuntime().register_model(schema("a/m", "one", local_source()))
    waited, pulled, outcome = beside_a_held_pull(hub, "one", lambda: QelRuntime().remove_model("a/m"))
    assert waited, "the removal did not wait for the running pull"
    assert pulled == "ok %s\n" % (models / "one")
    assert outcome == [None]
    assert not (models / "one").exists()
    assert sorted(p.name for p in models.iterdir()) == [".locks"]
    assert QelRuntime().pull_model("a/m") == str(models / "one")
    assert (models / "one" / "model.gguf").read_bytes() == b"w" * 100000
    assert (models / "one" / "tokenizer.json").read_text() == '{"t":1}'


# A model name may take a file name's whole 255 bytes: such a model is pulled,
# renamed from and to, and removed (each takes the name's download lock), and
# a removal still waits for a running pull of it: both take the same lock.
@pytest.mark.parametrize("act", ["pull", "rename from", "rename to", "remove"])
def test_a_name_of_255_bytes_is_pulled_renamed_and_removed(home, hub, act):
    models = home / ".qel" / "models"
    long_name = "\u00e9" * 127 + "b"  # 255 bytes in UTF-8
    weights = b"w" * 100000
    rt = QelRuntime()
    if act == "pull":
        rt.register_model(schema("a/m", long_name, local_source()))
        assert QelRuntime().pull_model("a/m") == str(models / long_name)
        assert (models / long_name / "model.gguf").read_bytes() == weights
    elif act == "rename from":
        rt.register_model(schema("a/m", long_name, local_source()))
        (models / long_name).mkdir()
        (models / long_name / "model.gguf").write_bytes(b"mine")
        rt.register_model(schema("a/m", "short", local_source()))
        assert not (models / long_name).exists()
        assert (models / "short" / "model.gguf").read_bytes() == b"mine"
    elif act == "rename to":
        rt.register_model(schema("a/m", "short", local_source()))
        (models / "short").mkdir()
        (models / "short" / "model.gguf").write_bytes(b"mine")
        rt.register_model(schema("a/m", long_name, local_source()))
        assert not (models / "short").exists()
        assert (models / long_name / "model.gguf").read_bytes() == b"mine"
    else:
        rt.register_model(schema("a/m", long_name, local_source()))
        (models / long_name).mkdir()
        (models / long_name / "model.gguf").write_bytes(b"mine")
        assert QelRuntime().remove_model("a/m") is None
        assert not (models / long_name).exists()
        waited, pulled, outcome = beside_a_held_pull(hub, long_name, lambda: QelRuntime().remove_model("a/m"))
        assert waited, "the removal did not wait for the running pull"
        assert pulled == "ok %s\n" % (models / long_name)
        assert outcome == [None]
        assert not (models / long_name).exists()
    locks = [p.name for p in (models / ".locks").iterdir()]
    assert locks and all(len(n.encode()) <= 255 for n in locks), locks
    # The lock of the name the model has now stays; that of its former name goes.
    if act == "rename from":
        assert locks == ["short.lock"]
    if act == "rename to":
        assert len(locks) == 1 and locks[0].startswith(".") and locks[0].endswith(".lock"), locks


# A hub file whose name takes a file name's whole 255 bytes is pulled: the
# cache's own lock for it fits a file name as well.
def test_a_hub_file_named_with_255_bytes_is_pulled(home, hub, tmp_path):
    models = home / ".qel" / "models"
    long_file = "w" * 250 + ".gguf"
    (tmp_path / "hubfiles" / "org" / "gguf" / long_file).write_bytes(b"long" * 1000)
    QelRuntime().register_model(schema("a/l", "long", {"type": "local", "hf_repo": "org/gguf",
                                                       "hf_filename": long_file, "tokenizer_repo": "org/tok"}))
    assert QelRuntime().pull_model("long") == str(models / "long")
    assert (models / "long" / "model.gguf").read_bytes() == b"long" * 1000
    locks = [p.name for p in (home / "hf" / "hub" / "models--org--gguf" / ".locks").iterdir()]
    assert locks and all(len(n.encode()) <= 255 for n in locks), locks


# A runtime that read the models before a registration gave one of them a new
# name (and moved its files) does not download under the former name: under
# the model's download lock it finds the name gone and says so.
def test_a_pull_under_a_name_registered_away_since_is_refused(home, hub):
    models = home / ".qel" / "models"
    QelRuntime().register_model(schema("a/m", "one", local_source()))
    earlier = QelRuntime()
    earlier.list_models_unified()  # its models are read now
    QelRuntime().register_model(schema("a/m", "two", local_source()))
    with pytest.raises(RuntimeError) as e:
        earlier.pull_model("one")
    assert str(e.value) == (
        'invalid request: the model "a/m" was registered again under the name "two" after this runtime read %s, '
        'and its files are kept under that name now; use a runtime created since' % (home / ".qel" / "models.json"))
    assert not (models / "one").exists()
    assert QelRuntime().pull_model("two") == str(models / "two")


# A runtime that read the models before another process registered one of
# them again under a new name (its files moved there) acts on the names as
# they are now: the folder of the former name holds nothing of the model's,
# or another model's files by now, and is neither removed nor handed back.
@pytest.mark.parametrize("call, source, files, taken_over", [
    ("remove_model", local_source(), ["model.gguf", "tokenizer.json"], False),
    ("remove_model", local_source(), ["model.gguf", "tokenizer.json"], True),
    ("pull_model", local_source(), ["model.gguf", "tokenizer.json"], True),
    ("pull_model", {"type": "mlx", "hf_repo": "org/mlx"}, ["config.json"], True),
], ids=["remove-renamed", "remove-name-taken-over", "pull-gguf-name-taken-over", "pull-mlx-name-taken-over"])
def test_a_runtime_that_read_the_models_before_a_rename_acts_on_the_names_now(home, hub, call, source, files,
                                                                               taken_over):
    models = home / ".qel" / "models"

    def place(name, text):
        (models / name).mkdir()
        for f in files:
            (models / name / f).write_text(text)

    QelRuntime().register_model(schema("a/m", "one", source))
    place("one", "a's")
    earlier = QelRuntime()
    earlier.list_models_unified()  # its models are read now
    QelRuntime().register_model(schema("a/m", "two", source))
    if taken_over:
        QelRuntime().register_model(schema("b/x", "one", source))
        place("one", "b's")
    with pytest.raises(RuntimeError) as e:
        getattr(earlier, call)("a/m")
    assert str(e.value) == (
        'invalid request: the model "a/m" was registered again under the name "two" after this runtime read %s, '
        'and its files are kept under that name now; use a runtime created since' % (home / ".qel" / "models.json"))
    assert {f: (models / "two" / f).read_text() for f in files} == {f: "a's" for f in files}
    if taken_over:
        assert {f: (models / "one" / f).read_text() for f in files} == {f: "b's" for f in files}
    else:
        assert not (models / "one").exists()
    assert QelRuntime().pull_model("a/m") == str(models / "two")


# A models.json written before taken names were refused can hold two models
# of one name: pull_model, remove_model and infer of either are refused,
# naming the other, and the shared folder is left as it is.
def test_two_models_of_one_name_in_models_json_are_refused(home, hub):
    (home / ".qel" / "models.json").write_text(json.dumps([
        json.loads(schema("a/dup", "dup", local_source())), json.loads(schema("b/dup", "dup", local_source()))]))
    folder = home / ".qel" / "models" / "dup"
    folder.mkdir()
    (folder / "model.gguf").write_bytes(b"a's weights")
    rt = QelRuntime()
    for id_, other in (("a/dup", "b/dup"), ("b/dup", "a/dup")):
        want = ('invalid request: the model "%s" shares its name "dup" with the model "%s", and a model\'s files are '
                'kept in the models folder under its name; register one of them under another name first' % (id_, other))
        for call in (rt.pull_model, rt.remove_model):
            with pytest.raises(RuntimeError) as e:
                call(id_)
            assert str(e.value) == want
        with pytest.raises(ValueError) as e:
            rt.infer("x", id_, 4)
        assert str(e.value) == want
    assert sorted(p.name for p in folder.iterdir()) == ["model.gguf"]
    assert (folder / "model.gguf").read_bytes() == b"a's weights"


def test_register_model_keeps_an_unreadable_registry(home):
    path = home / ".qel" / "models.json"
    path.write_text("[{ broken")
    with pytest.raises(RuntimeError) as e:
        QelRuntime().register_model(schema("a"))
    assert str(path) in str(e.value)
    assert path.read_text() == "[{ broken"


@pytest.fixture
def empty_home(tmp_path, monkeypatch):
    """A HOME with nothing in it, as on a new machine: no ~/.qel yet."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.delenv("QEL_BENCHMARK_PRIORS_PATH", raising=False)
    return home


def mode(path):
    return os.lstat(path).st_mode & 0o7777


def test_register_model_on_an_empty_home(empty_home):
    QelRuntime().register_model(schema("a"))
    path = empty_home / ".qel" / "models.json"
    assert [e["id"] for e in json.loads(path.read_text())] == ["a"]
    assert mode(empty_home / ".qel") == 0o700
    assert mode(path) == 0o600
    assert len(json.loads(QelRuntime().list_models_unified())) == 40


def test_register_model_keeps_mode_and_link_of_models_json(home):
    real = home / "elsewhere" / "models.json"
    real.parent.mkdir()
    real.write_text("[]")
    os.chmod(real, 0o640)
    link = home / ".qel" / "models.json"
    link.symlink_to(real)
    QelRuntime().register_model(schema("a"))
    assert link.is_symlink()
    assert [e["id"] for e in json.loads(real.read_text())] == ["a"]
    assert mode(real) == 0o640


def test_register_model_errors_name_the_path(home, tmp_path, monkeypatch):
    path = home / ".qel" / "models.json"
    path.mkdir()
    with pytest.raises(RuntimeError) as e:
        QelRuntime().register_model(schema("a"))
    assert str(path) in str(e.value) and "Is a directory" in str(e.value)
    path.rmdir()
    # A HOME where ~/.qel cannot be made: a file is in its place.
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    (blocked / ".qel").write_text("not a folder")
    monkeypatch.setenv("HOME", str(blocked))
    with pytest.raises(RuntimeError) as e:
        QelRuntime().register_model(schema("a"))
    assert str(blocked / ".qel") in str(e.value)


def test_pull_model_on_an_empty_home(empty_home, hub):
    rt = QelRuntime()
    rt.register_model(schema(
        "t/g", "G", {"type": "local", "hf_repo": "org/gguf", "hf_filename": "w.gguf", "tokenizer_repo": "org/tok"}))
    path = QelRuntime().pull_model("g")
    assert path == str(empty_home / ".qel" / "models" / "G")
    assert (Path(path) / "model.gguf").read_bytes() == b"w" * 100000
    assert mode(empty_home / ".qel" / "models") == 0o700


def test_remove_model(home):
    rt = QelRuntime()
    folder = home / ".qel" / "models" / "Qwen3-4B"
    folder.mkdir()
    (folder / "model.gguf").write_bytes(b"x")
    assert rt.remove_model("QWEN3-4B") is None
    assert not folder.exists()
    assert rt.remove_model("Qwen3-8B") is None  # known, never downloaded
    with pytest.raises(RuntimeError) as e:
        rt.remove_model("no-such-model")
    assert str(e.value) == "model not found: no-such-model"
    with pytest.raises(RuntimeError):
        rt.remove_model("")


def test_route_model(home):
    d = json.loads(QelRuntime().route_model("what is the capital of France?"))
    assert list(d) == ["model_id", "model_name", "task", "complexity", "reason", "strategy",
                       "predicted_quality", "fallbacks", "context_length", "needs_compaction"]
    assert d["complexity"] == "simple"
    assert d["task"] == "generate"
    assert d["strategy"] == "schema_based"
    complex_ = json.loads(QelRuntime().route_model("explain why the sky is blue"))
    assert (complex_["task"], complex_["complexity"]) == ("reasoning", "complex")


def test_model_stats(home):
    assert QelRuntime().model_stats() == "[]"
    profile = {"model_id": "m", "total_calls": 3, "success_count": 3, "fail_count": 0, "total_latency_ms": 30,
               "task_stats": {}, "ema_quality": 0.75, "updated_at": 5}
    (home / ".qel" / "models" / "outcome_profiles.json").write_text(json.dumps([profile]))
    stats = json.loads(QelRuntime().model_stats())
    assert stats == [dict(profile, total_input_tokens=0, total_output_tokens=0, quality_per_1k_tokens=0.0)]
    assert list(stats[0])[5] == "total_input_tokens"


def test_pull_model_from_the_loopback_hub(home, hub):
    (home / ".qel" / "models.json").write_text(json.dumps([json.loads(schema(
        "t/g", "G", {"type": "local", "hf_repo": "org/gguf", "hf_filename": "w.gguf", "tokenizer_repo": "org/tok"}))]))
    rt = QelRuntime()
    path = rt.pull_model("g")
    assert path == str(home / ".qel" / "models" / "G")
    assert (Path(path) / "model.gguf").read_bytes() == b"w" * 100000
    assert (Path(path) / "tokenizer.json").read_text() == '{"t":1}'
    with pytest.raises(RuntimeError) as e:
        rt.pull_model("nothing")
    assert str(e.value) == "model not found: nothing"
    with pytest.raises(RuntimeError) as e:
        rt.pull_model("claude-opus-4-6")
    assert str(e.value) == "inference failed: model anthropic/claude-opus-4-6:latest is not local"


# One rule for every entry: the id "foo" is model X, the exact name "FOO" is
# model Y; pull_model and remove_model agree with each other and with infer.
def test_pull_and_remove_take_the_model_the_text_resolves_to(home, hub):
    (home / ".qel" / "models.json").write_text(json.dumps([
        json.loads(schema("foo", "X", local_source())), json.loads(schema("y", "FOO", local_source())),
        json.loads(schema("a/Tiny", "Tiny", local_source())), json.loads(schema("b/tiny", "tiny", local_source()))]))
    rt = QelRuntime()
    models = home / ".qel" / "models"
    assert rt.pull_model("foo") == str(models / "X")
    assert rt.pull_model("FOO") == str(models / "FOO")
    assert rt.pull_model("Foo") == str(models / "FOO")  # only names fold, and only one does
    assert rt.pull_model("tiny") == str(models / "tiny")
    for call in (rt.pull_model, rt.remove_model):
        with pytest.raises(RuntimeError) as e:
            call("TINY")
        assert str(e.value) == ('invalid request: "TINY" names more than one model when case is ignored: '
                                '"a/Tiny" (named "Tiny"), "b/tiny" (named "tiny"); give the model\'s id')
    assert rt.remove_model("foo") is None
    assert not (models / "X").exists() and (models / "FOO" / "model.gguf").exists()
    assert rt.remove_model("FOO") is None
    assert not (models / "FOO").exists() and (models / "tiny").exists()


OWN_NAMES = ["outcome_profiles.json", "key_pool_stats.json", "benchmark_priors.json", ".locks",
             "outcome_profiles.json.lock", "Outcome_Profiles.JSON"]


@pytest.mark.parametrize("name", OWN_NAMES)
def test_names_of_the_runtimes_own_files_are_refused(home, name):
    models = home / ".qel" / "models"
    (models / "outcome_profiles.json").write_text("[]")
    (models / "key_pool_stats.json").write_text("{}")
    (models / ".locks").mkdir()
    (models / ".locks" / "G.lock").write_text("")
    with pytest.raises(ValueError) as e:
        QelRuntime().register_model(schema("mine", name))
    assert str(e.value) == ('invalid model schema: the name %s is taken by the runtime\'s own files in the models '
                            'folder (its statistics, locks or temporary files); choose another name' % json.dumps(name))
    assert not (home / ".qel" / "models.json").exists()
    # An entry written into models.json by other means is never removed as a folder.
    (home / ".qel" / "models.json").write_text("[%s]" % schema("mine", name))
    with pytest.raises(RuntimeError) as e:
        QelRuntime().remove_model("mine")
    assert str(e.value) == ('inference failed: refusing to remove "mine": the model\'s name is that of the '
                            'runtime\'s own files in the models folder')
    assert (models / "outcome_profiles.json").read_text() == "[]"
    assert (models / "key_pool_stats.json").read_text() == "{}"
    assert (models / ".locks" / "G.lock").exists()


def test_a_link_in_place_of_the_lock_folder_is_refused(home, hub, tmp_path):
    (home / ".qel" / "models.json").write_text("[%s]" % schema("t/g", "G", local_source()))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    locks = home / ".qel" / "models" / ".locks"
    locks.symlink_to(elsewhere)
    rt = QelRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.pull_model("G")
    assert ("'%s' is not a folder (a symbolic link or a file is in its place); the download locks are kept there "
            "and never follow a link: remove it" % locks) in str(e.value)
    assert list(elsewhere.iterdir()) == []
    assert not (home / ".qel" / "models" / "G").exists()
    # Nor is a model's folder removed without its download lock.
    (home / ".qel" / "models" / "G").mkdir()
    (home / ".qel" / "models" / "G" / "model.gguf").write_bytes(b"kept")
    with pytest.raises(RuntimeError) as e:
        rt.remove_model("G")
    assert str(e.value) == (
        "inference failed: cannot remove \"t/g\": '%s' is not a folder (a symbolic link or a file is in its place); "
        "the download locks are kept there and never follow a link: remove it" % locks)
    assert (home / ".qel" / "models" / "G" / "model.gguf").read_bytes() == b"kept"
    assert list(elsewhere.iterdir()) == []
    shutil.rmtree(home / ".qel" / "models" / "G")
    locks.unlink()
    assert rt.pull_model("G") == str(home / ".qel" / "models" / "G")
    assert (locks / "G.lock").exists() and not locks.is_symlink()
    assert list(elsewhere.iterdir()) == []


REGISTER_SAYING_WHEN_IT_WAITS = """
import logging, sys
from qel_native import QelRuntime
class Say(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("waiting for a download to end"):
            print("waiting", flush=True)
logging.getLogger("qel.inference").addHandler(Say())
logging.getLogger("qel.inference").setLevel(logging.INFO)
try:
    QelRuntime().register_model(sys.argv[1])
    print("ok", flush=True)
except Exception as e:
    print("failed", e, flush=True)
"""


# A registration that finds its model renamed by another process meanwhile
# goes round again, and removes the lock files of the names it locked that no
# model has now. The locks it held on those files guard nothing after that:
# when the model is renamed back to the same former name before the next
# round, the registration must lock that name afresh, or it moves the folder
# while another process downloads into it.
def test_a_registration_going_round_again_locks_the_former_name_afresh(home, hub, tmp_path):
    shim = tmp_path / "stop_at_open.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(Path(__file__).parent / "stop_at_open.c"), "-ldl"],
                   check=True)
    models = home / ".qel" / "models"
    listing = home / ".qel" / "models.json"
    QelRuntime().register_model(schema("a/m", "a", local_source()))

    def rename_by_hand(name):  # as another process would, under the list's lock
        entries = json.loads(listing.read_text())
        entries[0]["name"] = name
        listing.write_text(json.dumps(entries))

    arm = tmp_path / "arm"
    lock = open(str(listing) + ".lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    registering = subprocess.Popen(
        [sys.executable, "-c", REGISTER_SAYING_WHEN_IT_WAITS, schema("a/m", "c", local_source())],
        stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, LD_PRELOAD=str(shim), STOP_AT_OPEN_SUFFIX="/.qel/models.json",
                 STOP_AT_OPEN_ARM=str(arm), STOP_AT_OPEN_NTH="2"))
    weights = "/org/gguf/resolve/main/w.gguf"
    pull = None
    try:
        # It holds the download locks of "a" and "c" and waits for the list's lock.
        while not (models / ".locks" / "c.lock").exists():
            assert registering.poll() is None
            time.sleep(0.02)
        arm.touch()
        rename_by_hand("b")
        fcntl.flock(lock, fcntl.LOCK_UN)
        # It reads the list under its lock (the first open), finds the model
        # renamed, goes round again and stops at its next read (the second).
        while open("/proc/%d/stat" % registering.pid).read().rsplit(") ", 1)[1][0] != "T":
            assert registering.poll() is None
            time.sleep(0.02)
        fcntl.flock(lock, fcntl.LOCK_EX)
        rename_by_hand("a")
        fcntl.flock(lock, fcntl.LOCK_UN)
        # A pull of the model under "a" holds that name's download lock now.
        hub_control(hub, "hold", weights, on=1)
        pull = subprocess.Popen([sys.executable, "-c", PULL_IN_A_CHILD, "a/m"], stdout=subprocess.PIPE, text=True)
        assert hub_control(hub, "held", weights) == "ok"
        os.kill(registering.pid, signal.SIGCONT)
        assert registering.stdout.readline() == "waiting\n", "the folder was moved while a download ran in it"
        hub_control(hub, "hold", weights, on=0)
        assert pull.stdout.readline() == "ok %s\n" % (models / "a")
        assert registering.stdout.readline() == "ok\n"
    finally:
        lock.close()
        hub_control(hub, "hold", weights, on=0)
        for child in (registering, pull):
            if child:
                child.kill()
                child.wait(timeout=30)
    assert [e["name"] for e in json.loads(listing.read_text())] == ["c"]
    assert (models / "c" / "model.gguf").read_bytes() == b"w" * 100000
    assert not (models / "a").exists()


# A folder pulled by an earlier version says nothing of its model: it is the
# model's own only under the name models.json gives that model, and is then
# marked so; one under a name no model has holds files of no model, and no
# model given that name takes them.
def test_a_folder_that_says_nothing_of_its_model_is_taken_only_under_that_models_name(home, hub):
    models = home / ".qel" / "models"
    (home / ".qel" / "models.json").write_text(json.dumps([json.loads(schema("a/m", "old", local_source()))]))
    for name in ["old", "stray"]:
        (models / name).mkdir()
        (models / name / "model.gguf").write_bytes(b"pulled before by " + name.encode())
        (models / name / "tokenizer.json").write_text("{}")
    assert QelRuntime().pull_model("a/m") == str(models / "old")
    assert (models / "old" / "model.gguf").read_bytes() == b"pulled before by old"
    assert json.loads((models / "old" / ".qel-model.json").read_text())["id"] == "a/m"
    with pytest.raises(RuntimeError) as e:
        QelRuntime().register_model(schema("b/x", "stray", local_source()))
    assert str(e.value) == ('cannot register "b/x" under the name "stray": %s is already there, holding files of '
                            'no registered model; move or remove %s first, or choose another name (files put in a model\'s '
                            'folder by hand go in after its registration)'
                            % (models / "stray", models / "stray"))
    assert (models / "stray" / "model.gguf").read_bytes() == b"pulled before by stray"
    assert [m["id"] for m in json.loads((home / ".qel" / "models.json").read_text())] == ["a/m"]


# A call killed while it held the download lock of a name that no model has
# leaves that lock file: the next pull, removal or registration removes the
# ones nobody holds, and leaves those in use and those of listed models.
def test_lock_files_a_killed_call_left_go_at_the_next_call(home, hub):
    models = home / ".qel" / "models"
    QelRuntime().register_model(schema("a/m", "kept", local_source()))
    locks = models / ".locks"
    locks.mkdir(exist_ok=True)
    for name in ("left1.lock", "left2.lock", "busy.lock", "kept.lock"):
        (locks / name).touch()
    busy = open(locks / "busy.lock", "r+")
    try:
        fcntl.flock(busy, fcntl.LOCK_EX)  # as a process downloading under that name holds it
        QelRuntime().register_model(schema("b/x", "other", local_source()))
        assert sorted(p.name for p in locks.iterdir()) == ["busy.lock", "kept.lock"]
    finally:
        busy.close()
    QelRuntime().pull_model("a/m")
    assert sorted(p.name for p in locks.iterdir()) == ["kept.lock"]


# What puts right the folders a kill left touches nothing of the user's: a
# copy of a model's folder under another name (a backup: its record was
# written for the folder it was copied from) and a folder of a model not yet
# pulled that holds the user's hidden files stay as they are.
def test_tidying_leaves_the_users_copies_and_files_alone(home, hub):
    models = home / ".qel" / "models"
    QelRuntime().register_model(schema("a/m", "alpha", local_source()))
    QelRuntime().register_model(schema("b/y", "beta", local_source()))
    QelRuntime().pull_model("a/m")
    shutil.copytree(models / "alpha", models / "alpha.bak")
    (models / "beta" / ".git").mkdir(parents=True)
    (models / "beta" / ".notes").write_text("mine")
    QelRuntime().register_model(schema("c/z", "gamma", local_source()))
    assert (models / "alpha.bak" / "model.gguf").read_bytes() == b"w" * 100000
    assert (models / "beta" / ".notes").read_text() == "mine"
    assert (models / "beta" / ".git").is_dir()


# A model's folder may be a link the user made to files kept elsewhere: it is
# that folder. Files already there are the model's; a failed download, and a
# rename, keep the link and what the user keeps behind it.
def test_a_model_folder_that_is_a_link_is_used_and_kept(home, hub, tmp_path):
    models = home / ".qel" / "models"
    disk = tmp_path / "disk"
    for name in ("mine", "empty", "bare"):
        (disk / name).mkdir(parents=True)
    (disk / "mine" / "model.gguf").write_bytes(b"my own weights")
    (disk / "mine" / "tokenizer.json").write_text("{}")
    (disk / "empty" / "keep").mkdir()  # a subfolder of the user's
    QelRuntime().register_model(schema("a/m", "mine", local_source()))
    (models / "mine").symlink_to(disk / "mine")
    assert QelRuntime().pull_model("a/m") == str(models / "mine")
    assert (disk / "mine" / "model.gguf").read_bytes() == b"my own weights"
    # A link is not taken over by a model registered under its name.
    (models / "taken").symlink_to(disk / "empty")
    with pytest.raises(RuntimeError, match="is already there"):
        QelRuntime().register_model(schema("d/z", "taken", local_source()))
    (models / "taken").unlink()
    for id_, name in (("b/x", "other"), ("c/y", "bare")):
        QelRuntime().register_model(schema(id_, name, local_source("org/none")))
        (models / name).symlink_to(disk / ("empty" if name == "other" else "bare"))
        with pytest.raises(RuntimeError, match="404"):
            QelRuntime().pull_model(id_)
        assert (models / name).is_symlink()
    assert (disk / "empty" / "keep").is_dir() and (disk / "bare").is_dir()
    # A rename moves the link, not what is behind it.
    QelRuntime().register_model(schema("c/y", "bare2", local_source("org/none")))
    assert (models / "bare2").is_symlink() and not (models / "bare").exists()
    assert (models / "bare2").resolve() == (disk / "bare").resolve()


# What the user keeps under a model's name and the runtime cannot tell for
# its own stays: a registration over it is refused, and a failed download
# leaves a folder of the user's hidden files.
@pytest.mark.parametrize("shape", ["copy of another folder", "empty record", "record is a folder", "hidden files"])
def test_folders_of_the_users_are_neither_taken_nor_removed(home, hub, shape):
    models = home / ".qel" / "models"
    folder = models / "mine"
    if shape == "hidden files":  # the user's folder, made after the registration
        QelRuntime().register_model(schema("b/x", "mine", local_source("org/none")))
    folder.mkdir()
    (folder / ".notes").write_text("kept")
    if shape == "copy of another folder":
        (folder / ".qel-model.json").write_text(json.dumps({"id": "a/m", "source": local_source(), "placed_as": "a"}))
    elif shape == "empty record":
        (folder / ".qel-model.json").write_text("")
    elif shape == "record is a folder":
        (folder / ".qel-model.json").mkdir()
    if shape != "hidden files":
        (folder / "model.gguf").write_bytes(b"mine")
        with pytest.raises(RuntimeError, match="is already there, holding files of no registered model"):
            QelRuntime().register_model(schema("b/x", "mine", local_source()))
        assert (folder / "model.gguf").read_bytes() == b"mine"
    else:
        with pytest.raises(RuntimeError, match="404"):
            QelRuntime().pull_model("b/x")
    assert (folder / ".notes").read_text() == "kept"


# A model's folder whose name models.json stops giving it by other means
# than a registration (the file removed or emptied, the entry renamed or
# removed by hand) is no leftover of a killed call: the weights of a local
# model, put there by hand, are found nowhere else. No later call removes
# it, nor does another model given its name take or remove it; the model
# registered again under that name has its files back. Only a registration's
# move that never reached models.json leaves a folder the next call removes
# (test_models_kill).
@pytest.mark.parametrize("edit", ["list removed", "list emptied", "entry renamed", "entry removed"])
def test_a_model_folder_outlives_an_edit_of_the_list_by_other_means(home, hub, edit):
    models = home / ".qel" / "models"
    listing = home / ".qel" / "models.json"
    mine = schema("me/tuned", "tuned", local_source("me/none"))
    QelRuntime().register_model(mine)
    (models / "tuned").mkdir()
    (models / "tuned" / "model.gguf").write_bytes(b"my own weights")
    (models / "tuned" / "tokenizer.json").write_text("{}")
    assert QelRuntime().pull_model("me/tuned") == str(models / "tuned")
    assert json.loads((models / "tuned" / ".qel-model.json").read_text())["id"] == "me/tuned"
    if edit == "list removed":
        listing.unlink()
    elif edit == "list emptied":
        listing.write_text("[]")
    elif edit == "entry renamed":
        listing.write_text(json.dumps([dict(json.loads(mine), name="tuned-2")]))
    else:
        listing.write_text(json.dumps([json.loads(schema("o/x", "other", local_source()))]))
    QelRuntime().register_model(schema("b/y", "another", local_source()))
    assert (models / "tuned" / "model.gguf").read_bytes() == b"my own weights"
    with pytest.raises(RuntimeError, match="is already there, holding files of no registered model"):
        QelRuntime().register_model(schema("c/z", "tuned", local_source()))
    assert (models / "tuned" / "model.gguf").read_bytes() == b"my own weights"
    QelRuntime().register_model(mine)
    assert QelRuntime().pull_model("me/tuned") == str(models / "tuned")
    assert (models / "tuned" / "model.gguf").read_bytes() == b"my own weights"
