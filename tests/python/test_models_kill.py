"""register_model, remove_model and pull_model killed (SIGKILL) at each change
they make to the file system in turn: every write, rename, removal, flush
and folder they make, counted by a preloaded shim (kill_shim.c). Whatever a
kill leaves, models.json still reads, and a model given a name afterwards,
like every other, gets its own files: never those of another model."""
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import SANITIZE, read_line

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(bool(SANITIZE), reason="a preloaded shim does not go with the sanitizers' runtime")


def source(repo):
    return {"type": "local", "hf_repo": repo, "hf_filename": "w.gguf", "tokenizer_repo": repo}


def schema(id_, name, repo):
    return {"id": id_, "name": name, "provider": "p", "family": "f", "capabilities": ["generate"],
            "context_length": 7, "source": source(repo)}


def weights(repo):
    return (repo.encode() + b"|") * 5000


def tokenizer(repo):
    return json.dumps({"repo": repo})


# Each model has a repository, weights and tokenizer of its own.
X = schema("t/x", "alpha", "org/x")
NAMES = ["alpha", "beta"]
# The models given a name that no model has after the call.
NEXT = {name: "org/next-" + name for name in NAMES}

# Run before the call, without the shim: (id, name) registered, then pulled.
SETUP = {
    # Registered again under a new name: its folder moves before models.json is written.
    "register": ([X], ["t/x"], ("register_model", json.dumps(dict(X, name="beta")))),
    "remove": ([X], ["t/x"], ("remove_model", "t/x")),
    "pull": ([X], [], ("pull_model", "t/x")),
}

PREPARE = """
import json, sys
from qel_native import QelRuntime
models, pulls = json.loads(sys.argv[1]), json.loads(sys.argv[2])
for m in models:
    QelRuntime().register_model(json.dumps(m))
for id_ in pulls:
    QelRuntime().pull_model(id_)
"""

# Arms the shim only for the call itself.
KILLED = """
import ctypes, json, sys
from qel_native import QelRuntime
shim = ctypes.CDLL(None)
shim.qel_kill_count.restype = ctypes.c_long
rt = QelRuntime()
rt.list_models_unified()  # the engine is built before the count starts
method, arg, at = sys.argv[1], sys.argv[2], int(sys.argv[3])
shim.qel_kill_arm(ctypes.c_long(at))
try:
    getattr(rt, method)(arg)
    outcome = "done"
except Exception as e:
    outcome = "failed: %s" % e
counted = shim.qel_kill_count()
shim.qel_kill_arm(ctypes.c_long(0))
print(json.dumps([outcome, counted]), flush=True)
"""

# After the kill, in a fresh process: the list reads, a new model takes each
# name no model has, and every model is pulled; prints what each pull gave.
CHECK = """
import json, os, sys
from pathlib import Path
from qel_native import QelRuntime
home, next_repos = Path(sys.argv[1]), json.loads(sys.argv[2])
listed = json.loads((home / ".qel" / "models.json").read_text())
assert isinstance(listed, list), listed
for name, repo in next_repos.items():
    if not any(m["name"] == name for m in listed):
        QelRuntime().register_model(json.dumps({
            "id": "t/" + repo, "name": name, "provider": "p", "family": "f", "capabilities": ["generate"],
            "context_length": 7,
            "source": {"type": "local", "hf_repo": repo, "hf_filename": "w.gguf", "tokenizer_repo": repo}}))
listed = json.loads((home / ".qel" / "models.json").read_text())
rt = QelRuntime()
got = {}
for m in listed:
    folder = Path(rt.pull_model(m["id"]))
    got[m["id"]] = [m["source"]["hf_repo"], folder.name, (folder / "model.gguf").read_bytes().decode(),
                    (folder / "tokenizer.json").read_text()]
print(json.dumps(got), flush=True)
"""


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    out = tmp_path_factory.mktemp("shim") / "kill_shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(out), str(Path(__file__).with_name("kill_shim.c")),
                    "-ldl"], check=True)
    return out


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    files = tmp_path_factory.mktemp("hubfiles")
    for repo in ["org/x"] + list(NEXT.values()):
        (files / repo).mkdir(parents=True)
        (files / repo / "w.gguf").write_bytes(weights(repo))
        (files / repo / "tokenizer.json").write_text(tokenizer(repo))
    proc = subprocess.Popen([sys.executable, str(ROOT / "qel-inference" / "tests" / "hub_server.py"), str(files)],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(read_line(proc.stdout))
        yield "http://127.0.0.1:%d" % port
    finally:
        proc.kill()
        proc.wait(timeout=30)


def env_for(home, hub, preload=None):
    env = dict(os.environ, HOME=str(home), HF_HOME=str(home / "hf"), HF_ENDPOINT=hub)
    env.pop("QEL_BENCHMARK_PRIORS_PATH", None)
    if preload:
        env["LD_PRELOAD"] = str(preload)
    return env


def run_python(code, args, env, check=True):
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True, timeout=300,
                          check=check)


def kill_table(tmp_path, shim, hub, op):
    """Runs the call of `op` killed at its 1st, 2nd, ... change until it ends
    without reaching the next; what went wrong after each kill."""
    models, pulls, (method, arg) = SETUP[op]
    template = tmp_path / op / "template"
    (template / ".qel" / "models").mkdir(parents=True)
    run_python(PREPARE, [json.dumps(models), json.dumps(pulls)], env_for(template, hub))
    wrong = []
    at = 0
    while True:
        at += 1
        where = "%s killed at change %d" % (op, at)
        home = tmp_path / op / ("at-%d" % at)
        shutil.copytree(template, home, symlinks=True)
        killed = run_python(KILLED, [method, arg, str(at)], env_for(home, hub, shim), check=False)
        if killed.returncode != -signal.SIGKILL:
            assert killed.returncode == 0, killed.stderr
            outcome, counted = json.loads(killed.stdout)
            assert outcome == "done", outcome
            assert counted < at
            where = "%s not killed (%d changes)" % (op, counted)
        checked = run_python(CHECK, [str(home), json.dumps(NEXT)], env_for(home, hub), check=False)
        if checked.returncode != 0:
            wrong.append("%s: %s" % (where, checked.stderr.strip().splitlines()[-1:]))
        else:
            for id_, (repo, folder, got_weights, got_tokenizer) in json.loads(checked.stdout).items():
                if (got_weights, got_tokenizer) != (weights(repo).decode(), tokenizer(repo)):
                    wrong.append("%s: the model %s pulled into %s got the files of %s" % (
                        where, id_, folder, got_weights.split("|")[0]))
            # Nothing left over: each folder is that of a listed model, and
            # no removal's remains stay.
            listed = json.loads((home / ".qel" / "models.json").read_text())
            entries = sorted(p.name for p in (home / ".qel" / "models").iterdir())
            if entries != sorted([".locks"] + [m["name"] for m in listed]):
                wrong.append("%s: the models folder holds %s" % (where, entries))
        shutil.rmtree(home)
        if killed.returncode == 0:
            return at, wrong


def test_a_kill_at_any_point_hands_no_model_another_models_files(tmp_path, shim, hub):
    wrong = []
    for op in SETUP:
        points, found = kill_table(tmp_path, shim, hub, op)
        assert points > 2, op  # the call was killed at some change at least
        wrong += found
    assert not wrong, "\n".join(wrong)
