"""A storm on one models folder: processes registering, pulling and removing
models under shared names and fresh ones, against a model hub on 127.0.0.1,
while one of them, drawn at random, is killed (SIGKILL) every 0.5-3 s and
started again.

    PYTHONPATH=<dir of qel_native> python bench/models_storm.py [--rounds 10] [--seconds 30] [--workers 3]

Each round starts on a fresh home folder with --models models (each with a
repository, weights and tokenizer of its own) and --names shared names. A
worker registers a model under a shared name or a fresh one, pulls a model,
or removes one, at random. Every pull is checked: with the download lock of
the folder's name held (so that no registration moves it and no removal
takes it meanwhile) and the model still given that name by models.json, the
folder's files must be that model's own; a pull that hands back another
model's weights counts as "foreign", files of no model as "damaged". Every
worker reads models.json before each call: one that does not read counts as
"unreadable". After each round: the folders that hold no model's files under
their name (leftovers) and the lock files, before and after one pull by a
fresh process (which puts right what the kills left), and how many folders
a pull took as its own without knowing whose they were ("adopted": the
runtime logs it).
"""
import argparse
import fcntl
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def repo_of(i):
    return "org/m%d" % i


def weights(repo):
    return (repo.encode() + b"|") * 20000


def tokenizer(repo):
    return json.dumps({"repo": repo})


def schema(i, name):
    repo = repo_of(i)
    return {"id": "storm/m%d" % i, "name": name, "provider": "p", "family": "f", "capabilities": ["generate"],
            "context_length": 7,
            "source": {"type": "local", "hf_repo": repo, "hf_filename": "w.gguf", "tokenizer_repo": repo}}


def read_list(home):
    path = os.path.join(home, ".qel", "models.json")
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return json.loads(text)


def verify(home, id_, folder, models):
    """With the name's download lock held and the model still given the
    folder's name: whose files the folder holds ("own", "foreign",
    "damaged"), or "unverified" when the name changed hands since the pull."""
    name = os.path.basename(folder)
    lock_path = os.path.join(home, ".qel", "models", ".locks", name + ".lock")
    try:
        fd = os.open(lock_path, os.O_RDWR | os.O_CLOEXEC | os.O_NOFOLLOW)
    except OSError:
        return "unverified"
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            if os.fstat(fd).st_ino != os.stat(lock_path).st_ino:
                return "unverified"  # removed meanwhile: no model has that name now
        except FileNotFoundError:
            return "unverified"
        entry = [m for m in read_list(home) if m["id"] == id_]
        if not entry or entry[0]["name"] != name:
            return "unverified"
        try:
            with open(os.path.join(folder, "model.gguf"), "rb") as f:
                w = f.read()
            with open(os.path.join(folder, "tokenizer.json")) as f:
                t = f.read()
        except FileNotFoundError:
            return "unverified"
        own = repo_of(models[id_])
        if (w, t) == (weights(own), tokenizer(own)):
            return "own"
        for i in models.values():
            if (w, t) == (weights(repo_of(i)), tokenizer(repo_of(i))) or w == weights(repo_of(i)):
                return "foreign"
        return "damaged"
    finally:
        os.close(fd)


def worker(home, out_path, n_models, n_names, seed):
    import logging

    from qel_native import QelRuntime

    rng = random.Random(seed)
    out = open(out_path, "a", buffering=1)
    models = {"storm/m%d" % i: i for i in range(n_models)}

    class Adopted(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("took a model folder"):
                out.write(json.dumps({"event": "adopted"}) + "\n")

    logger = logging.getLogger("qel")
    logger.addHandler(Adopted())
    logger.setLevel(logging.WARNING)
    fresh = 0
    while True:
        try:
            read_list(home)
        except ValueError:
            out.write(json.dumps({"event": "unreadable"}) + "\n")
            continue
        what = rng.random()
        i = rng.randrange(n_models)
        id_ = "storm/m%d" % i
        try:
            if what < 0.4:
                if rng.random() < 0.75:
                    name = "shared-%d" % rng.randrange(n_names)
                else:
                    fresh += 1
                    name = "fresh-%d-%d" % (os.getpid(), fresh)
                QelRuntime().register_model(json.dumps(schema(i, name)))
                out.write(json.dumps({"event": "registered"}) + "\n")
            elif what < 0.85:
                folder = QelRuntime().pull_model(id_)
                out.write(json.dumps({"event": "pull", "result": verify(home, id_, folder, models)}) + "\n")
            else:
                QelRuntime().remove_model(id_)
                out.write(json.dumps({"event": "removed"}) + "\n")
        except (RuntimeError, ValueError) as e:
            out.write(json.dumps({"event": "refused", "error": str(e)[:200]}) + "\n")


def leftovers(home):
    """Folders of the models folder that hold no model's files under their
    name, as models.json gives the names now; lock files."""
    models_dir = os.path.join(home, ".qel", "models")
    listed = {m["name"]: m["id"] for m in read_list(home)}
    left = []
    for entry in sorted(os.listdir(models_dir)):
        path = os.path.join(models_dir, entry)
        if entry == ".locks" or not os.path.isdir(path) or os.path.islink(path):
            continue
        if entry.startswith("."):
            left.append(entry)
            continue
        record = os.path.join(path, ".qel-model.json")
        try:
            with open(record) as f:
                owner = json.load(f)["id"]
        except (OSError, ValueError, KeyError):
            owner = None
        if listed.get(entry) is None or (owner is not None and owner != listed[entry]):
            left.append(entry)
    locks_dir = os.path.join(models_dir, ".locks")
    locks = len(os.listdir(locks_dir)) if os.path.isdir(locks_dir) else 0
    return left, locks


def one_round(args, base, hub_url, seconds, round_no):
    home = os.path.join(base, "round-%d" % round_no)
    os.makedirs(os.path.join(home, ".qel", "models"))
    env = dict(os.environ, HOME=home, HF_HOME=os.path.join(home, "hf"), HF_ENDPOINT=hub_url)
    env.pop("QEL_BENCHMARK_PRIORS_PATH", None)
    logs = [os.path.join(home, "worker-%d.log" % w) for w in range(args.workers)]

    def start(w):
        return subprocess.Popen([sys.executable, os.path.abspath(__file__), "worker", home, logs[w],
                                 str(args.models), str(args.names), str(random.getrandbits(32))],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    procs = [start(w) for w in range(args.workers)]
    kills = 0
    end = time.monotonic() + seconds
    unreadable_seen = 0
    while time.monotonic() < end:
        pause = min(random.uniform(0.5, 3.0), max(0.0, end - time.monotonic()))
        stop = time.monotonic() + pause
        while time.monotonic() < stop:
            try:
                read_list(home)
            except ValueError:
                unreadable_seen += 1
            time.sleep(0.05)
        if time.monotonic() >= end:
            break
        w = random.randrange(args.workers)
        procs[w].send_signal(signal.SIGKILL)
        procs[w].wait()
        kills += 1
        procs[w] = start(w)
    for p in procs:
        p.send_signal(signal.SIGKILL)
        p.wait()
    counts = {}
    for path in logs:
        with open(path) as f:
            for line in f:
                try:
                    ev = json.loads(line)
                except ValueError:
                    continue  # a line cut by a kill
                key = ev["event"] + ("/" + ev["result"] if "result" in ev else "")
                counts[key] = counts.get(key, 0) + 1
    try:
        read_list(home)
        readable = True
    except ValueError:
        readable = False
    left_before, locks_before = leftovers(home)
    # One access by a fresh process: what the kills left is put right.
    listed = read_list(home)
    subprocess.run([sys.executable, "-c", "import sys\nfrom qel_native import QelRuntime\n"
                    "try:\n    QelRuntime().pull_model(sys.argv[1])\nexcept RuntimeError as e:\n    print(e)\n",
                    listed[0]["id"] if listed else "storm/m0"], env=env, check=True, stdout=subprocess.DEVNULL)
    left_after, locks_after = leftovers(home)
    figures = {
        "round": round_no, "kills": kills, "registered": counts.get("registered", 0),
        "removed": counts.get("removed", 0), "refused": counts.get("refused", 0),
        "pulls_own": counts.get("pull/own", 0), "pulls_unverified": counts.get("pull/unverified", 0),
        "pulls_foreign": counts.get("pull/foreign", 0), "pulls_damaged": counts.get("pull/damaged", 0),
        "adopted": counts.get("adopted", 0), "unreadable": counts.get("unreadable", 0) + unreadable_seen,
        "models_json_readable_at_end": readable, "models": len(listed),
        "leftover_folders": left_before, "leftover_folders_after_a_pull": left_after,
        "lock_files": locks_before, "lock_files_after_a_pull": locks_after,
    }
    print(json.dumps(figures), flush=True)
    if not args.keep:
        shutil.rmtree(home, ignore_errors=True)
    return figures


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        home, out, n_models, n_names, seed = sys.argv[2:7]
        worker(home, out, int(n_models), int(n_names), int(seed))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--models", type=int, default=4)
    ap.add_argument("--names", type=int, default=6)
    ap.add_argument("--keep", action="store_true", help="keep each round's home folder")
    args = ap.parse_args()
    base = tempfile.mkdtemp(prefix="models-storm-")
    files = os.path.join(base, "hub")
    for i in range(args.models):
        repo = os.path.join(files, repo_of(i))
        os.makedirs(repo)
        with open(os.path.join(repo, "w.gguf"), "wb") as f:
            f.write(weights(repo_of(i)))
        with open(os.path.join(repo, "tokenizer.json"), "w") as f:
            f.write(tokenizer(repo_of(i)))
    hub = subprocess.Popen([sys.executable, os.path.join(ROOT, "qel-inference", "tests", "hub_server.py"), files],
                           stdout=subprocess.PIPE, text=True)
    try:
        hub_url = "http://127.0.0.1:%d" % int(hub.stdout.readline())
        totals = {}
        for r in range(1, args.rounds + 1):
            figures = one_round(args, base, hub_url, args.seconds, r)
            for k, v in figures.items():
                if isinstance(v, bool) or k == "round":
                    continue
                if isinstance(v, list):
                    totals["rounds_with_" + k] = totals.get("rounds_with_" + k, 0) + (1 if v else 0)
                else:
                    totals[k] = totals.get(k, 0) + v
        print(json.dumps({"totals": totals}), flush=True)
    finally:
        hub.kill()
        hub.wait()
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
