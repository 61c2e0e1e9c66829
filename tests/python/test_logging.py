"""The engine's warnings and log events in Python's logging: one logger per
target under "qel", levels mapped, fields on the record; a download's start,
size and completion at INFO."""
import json
import logging
import subprocess
import sys
import textwrap
import threading
import time
from http.server import ThreadingHTTPServer
from pathlib import Path

import pytest

import qel_native
from qel_native import QelRuntime
from helpers import read_line
from test_infer import KEY_ENV, Provider, remote

ROOT = Path(__file__).resolve().parents[2]


def records_of(caplog, name, level, message_start, deadline=10.0):
    """The records of `name` at `level` whose message starts so; waits for
    the first one until the deadline, since events of background work are
    handed over by the log thread."""
    end = time.monotonic() + deadline
    while True:
        found = [r for r in caplog.records
                 if r.name == name and r.levelno == level and r.getMessage().startswith(message_start)]
        if found or time.monotonic() > end:
            return found
        time.sleep(0.02)


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    monkeypatch.delenv("QEL_BENCHMARK_PRIORS_PATH", raising=False)
    (tmp_path / ".qel" / "models").mkdir(parents=True)
    return tmp_path


def unreadable_registry(home):
    path = home / ".qel" / "models.json"
    path.write_text("[{ broken")
    QelRuntime().list_models_unified()
    return path


def unreadable_statistics(home):
    path = home / ".qel" / "models" / "outcome_profiles.json"
    path.write_text("garbage")
    QelRuntime().model_stats()
    return path


def corrupt_task_file(home):
    folder = home / ".qel" / "tasks"
    folder.mkdir()
    path = folder / "broken.json"
    path.write_text('{"id": ')
    qel_native.ensure_dream_task()
    return path


@pytest.mark.parametrize("make, logger, message", [
    (unreadable_registry, "qel.inference.registry", "could not load the user model registry"),
    (unreadable_statistics, "qel.inference",
     "could not load persisted model profiles; kept the file aside and starting afresh"),
    (corrupt_task_file, "qel.scheduler.dream", "skipped a task file that does not read as a task"),
], ids=["models.json", "statistics", "task file"])
def test_a_warning_reaches_logging_with_its_logger_and_fields(home, caplog, make, logger, message):
    caplog.set_level(logging.WARNING)
    path = make(home)
    found = records_of(caplog, logger, logging.WARNING, message)
    assert len(found) == 1, [(r.name, r.getMessage()) for r in caplog.records]
    record = found[0]
    assert record.levelname == "WARNING"
    assert record.path == str(path)  # fields become attributes of the record
    assert record.qel_fields["path"] == str(path)
    assert "error" in record.qel_fields
    assert record.getMessage().startswith(message + " path=" + str(path))


def test_a_skipped_save_reaches_logging_at_debug(home, caplog, monkeypatch):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Provider)
    server.bodies = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        monkeypatch.setenv(KEY_ENV, "sk-py")
        url = "http://127.0.0.1:%d" % server.server_port
        (home / ".qel" / "models.json").write_text(json.dumps([remote(url, "t/good", "good")]))
        # A folder where the statistics file belongs cannot be set aside like
        # an unreadable file: every save is skipped instead.
        stats = home / ".qel" / "models" / "outcome_profiles.json"
        stats.mkdir()
        caplog.set_level(logging.DEBUG, logger="qel")
        assert QelRuntime().infer("hi", "t/good") == "fine answer"
        found = records_of(caplog, "qel.inference", logging.DEBUG, "auto-save outcomes failed: ")
        assert len(found) == 1
        assert "not overwriting it" in found[0].getMessage()
        assert stats.is_dir() and not any(stats.iterdir())
    finally:
        server.shutdown()
        server.server_close()


def test_a_disabled_logger_gets_nothing_and_levels_follow_logging(home, caplog):
    caplog.set_level(logging.WARNING)
    logging.getLogger("qel.inference").setLevel(logging.CRITICAL)
    try:
        unreadable_registry(home)
        unreadable_statistics(home)
        # the registry warning is not on qel.inference itself but below it
        assert not [r for r in caplog.records if r.name.startswith("qel.inference")]
    finally:
        logging.getLogger("qel.inference").setLevel(logging.NOTSET)
    (home / ".qel" / "models" / "outcome_profiles.json").write_text("still garbage")
    QelRuntime().model_stats()
    assert records_of(caplog, "qel.inference", logging.WARNING, "could not load persisted model profiles")


def test_info_events_appear_once_info_is_enabled(home, caplog):
    folder = home / ".qel" / "tasks"
    caplog.set_level(logging.WARNING)
    qel_native.ensure_dream_task()
    assert not [r for r in caplog.records if r.name == "qel.scheduler.dream"]
    for p in folder.iterdir():
        p.unlink()
    caplog.set_level(logging.INFO, logger="qel.scheduler")
    qel_native.ensure_dream_task()
    found = records_of(caplog, "qel.scheduler.dream", logging.INFO, "created dream task (1h interval)")
    assert len(found) == 1
    assert found[0].qel_fields["path"].startswith('"' + str(folder))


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


def test_a_download_logs_its_start_size_and_completion_at_info(home, hub, caplog):
    (home / ".qel" / "models.json").write_text(json.dumps([{
        "id": "t/g", "name": "G", "provider": "p", "family": "f", "capabilities": ["generate"],
        "context_length": 7,
        "source": {"type": "local", "hf_repo": "org/gguf", "hf_filename": "w.gguf", "tokenizer_repo": "org/tok"}}]))
    caplog.set_level(logging.INFO, logger="qel")
    QelRuntime().pull_model("g")
    started = records_of(caplog, "qel.inference.hub", logging.INFO, "download started")
    completed = records_of(caplog, "qel.inference.hub", logging.INFO, "download completed")
    by_file = {r.file: r for r in started}
    assert set(by_file) == {"w.gguf", "tokenizer.json"}
    assert by_file["w.gguf"].size == 100000
    assert by_file["w.gguf"].url.startswith("http://127.0.0.1:%d/" % hub)
    done = {r.file: r for r in completed}
    assert done["w.gguf"].size == 100000
    assert done["tokenizer.json"].size == len('{"t":1}')
    assert all(r.levelname == "INFO" for r in started + completed)


def test_records_keep_their_order_and_the_process_exits_cleanly(tmp_path):
    code = textwrap.dedent("""
        import logging, os, qel_native
        logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")
        home = os.environ["HOME"]
        os.makedirs(home + "/.qel/tasks")
        for i in range(3):
            open(home + "/.qel/tasks/b%d.json" % i, "w").write("[")
        qel_native.ensure_dream_task()
    """)
    out = subprocess.run([sys.executable, "-c", code], env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"},
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stderr.splitlines()
    assert [line.split(" path=")[0] for line in lines] == [
        "qel.scheduler.dream WARNING skipped a task file that does not read as a task"] * 3 + [
        "qel.scheduler.dream INFO created dream task (1h interval)"]


# A call's return hands over the records queued until then, not those that other
# threads keep queuing while its handlers run: otherwise a call whose handlers are
# slower than the other threads' logging would never return. Here every record
# handled on the calling thread has another thread make a call that queues one more
# record before the handler returns (that call hands over nothing itself: a delivery
# is running), as often as 50 times.
CHAINED = textwrap.dedent("""
    import logging, os, threading, qel_native
    home = os.environ["HOME"]
    os.makedirs(home + "/.qel/tasks")
    open(home + "/.qel/tasks/broken.json", "w").write("[")  # each look at the folder warns
    ROUNDS = 50
    caller = threading.current_thread()
    on_caller, elsewhere = [0], threading.Event()
    ask, answered = threading.Event(), threading.Event()

    def other_thread():
        while True:
            ask.wait()
            ask.clear()
            qel_native.ensure_dream_task()
            answered.set()

    threading.Thread(target=other_thread, daemon=True).start()

    class Chained(logging.Handler):
        def emit(self, record):
            if threading.current_thread() is not caller:
                elsewhere.set()
            elif on_caller[0] < ROUNDS:
                on_caller[0] += 1
                ask.set()
                answered.wait()
                answered.clear()

    logger = logging.getLogger("qel")
    logger.addHandler(Chained())
    logger.propagate = False
    # The call's own record may go to the log thread instead (it handles what a call
    # leaves for long): call again until one is handled on this thread.
    for _ in range(20):
        qel_native.ensure_dream_task()
        if on_caller[0]:
            break
    print(on_caller[0], on_caller[0] < ROUNDS and elsewhere.wait(60))
""")


def test_a_call_returns_while_other_threads_keep_logging(tmp_path):
    out = subprocess.run([sys.executable, "-c", CHAINED], env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"},
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    # Its own record on the caller's thread; the one it made the other thread queue
    # is handled after it returned, elsewhere.
    assert out.stdout.split() == ["1", "True"], out.stderr


# A handler of the program's that raises (not a signal handler's exception):
# the call that handed it the records goes on, the error is reported as
# unraisable, and the records after the one it met are still delivered.
BREAKING_HANDLER = textwrap.dedent("""
    import json, logging, os, tempfile, threading
    home = tempfile.mkdtemp()
    os.environ["HOME"] = home
    os.makedirs(os.path.join(home, ".qel", "tasks"))
    for n in range(3):
        with open(os.path.join(home, ".qel", "tasks", "broken%d.json" % n), "w") as f:
            f.write('{"id": ')
    import qel_native
    seen, all_seen = [], threading.Event()

    class Breaks(logging.Handler):
        def handle(self, record):
            seen.append(record.getMessage())
            if len(seen) == 6:
                all_seen.set()
            if len(seen) == 1:
                raise ValueError("the handler broke")
            return True

    logging.getLogger("qel").addHandler(Breaks())
    outcomes = []
    for _ in range(2):  # three records each: a task file that does not read as a task
        try:
            qel_native.ensure_dream_task()
            outcomes.append("returned")
        except BaseException as e:
            outcomes.append(type(e).__name__)
    print(json.dumps({"calls": outcomes, "records": all_seen.wait(60) and len(seen)}))
""")


def test_a_handler_that_raises_leaves_the_call_and_the_records_after_it_alone():
    out = subprocess.run([sys.executable, "-c", BREAKING_HANDLER], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {"calls": ["returned", "returned"], "records": 6}, out.stderr
    assert "ValueError: the handler broke" in out.stderr


# One call logs three records (task files that do not read as tasks); a signal
# comes while the handler has the first, on the main thread, and its exception
# leaves the program at top level. The records not yet handed over are handed
# to logging at exit, before the process ends as the signal asks; a second
# Ctrl-C then, at the second record, stops that and the third is left.
SIGNAL_THEN_EXIT = textwrap.dedent("""
    import logging, os, signal, sys, tempfile, threading
    home = tempfile.mkdtemp()
    os.environ["HOME"] = home
    os.makedirs(os.path.join(home, ".qel", "tasks"))
    for n in range(3):
        with open(os.path.join(home, ".qel", "tasks", "broken%d.json" % n), "w") as f:
            f.write('{"id": ')
    import qel_native
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    SIGNAL = getattr(signal, sys.argv[1])
    signal_at = [1] + ([2] if sys.argv[2] == "again" else [])
    seen = []

    class Seen(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())
            sys.__stdout__.write("record %s\\n" % record.getMessage().split(" path=")[0])
            sys.__stdout__.flush()
            if len(seen) in signal_at and threading.current_thread() is threading.main_thread():
                signal.pthread_kill(threading.main_thread().ident, SIGNAL if len(seen) == 1 else signal.SIGINT)

    logging.getLogger("qel").addHandler(Seen())
    logging.getLogger("qel").propagate = False
    qel_native.ensure_dream_task()
    print("returned")
""")


@pytest.mark.parametrize("sig, again, status, records", [
    ("SIGINT", "once", -2, 3),
    ("SIGTERM", "once", 143, 3),
    ("SIGTERM", "again", -2, 2),   # Ctrl-C at exit stops the delivery, and ends the process
])
def test_records_left_by_an_interrupted_delivery_reach_logging_at_exit(sig, again, status, records):
    out = subprocess.run([sys.executable, "-c", SIGNAL_THEN_EXIT, sig, again], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == status, out.stdout + out.stderr
    assert out.stdout.splitlines() == ["record skipped a task file that does not read as a task"] * records, \
        out.stdout + out.stderr
    assert "Exception ignored" not in out.stderr, out.stderr


# The records of a call whose end finds another thread's delivery running (the
# daemon thread's, here in a handler that waits) are left to that thread; the
# program ends at once: they reach logging all the same, at exit.
LEFT_AT_EXIT = textwrap.dedent("""
    import json, logging, os, sys, tempfile, threading
    home = tempfile.mkdtemp()
    os.environ["HOME"] = home
    os.makedirs(os.path.join(home, ".qel", "tasks"))
    import qel_native
    in_handler, go = threading.Event(), threading.Event()

    class Seen(logging.Handler):
        def emit(self, record):
            message = record.getMessage()
            if threading.current_thread().name == "qel-log" and not in_handler.is_set():
                in_handler.set()
                go.wait()
            sys.__stdout__.write("%s\\n" % message.split(" ")[0])
            sys.__stdout__.flush()

    logging.getLogger("qel").addHandler(Seen())
    logging.getLogger("qel").propagate = False
    # A worker inside a task loop whose first run fails (a record, left to the
    # daemon thread while the loop goes on), the next run 30 s later.
    worker = threading.Thread(target=qel_native.run_task_loop, daemon=True,
                              args=(qel_native.create_task("t", "tick", "interval", "30s"), lambda spec, task: 42))
    worker.start()
    in_handler.wait()
    for n in range(3):
        with open(os.path.join(home, ".qel", "tasks", "broken%d.json" % n), "w") as f:
            f.write('{"id": ')
    qel_native.ensure_dream_task()
    go.set()
""")


def test_records_still_queued_when_the_program_ends_reach_logging():
    out = subprocess.run([sys.executable, "-c", LEFT_AT_EXIT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 4 and lines.count("skipped") == 3, out.stdout + out.stderr


# A record factory of the program's that gives every record an attribute of
# its own (task_id), which a field of the engine's event also names: the field
# gets the qel_ prefix, as one a record has anyway, rather than the record
# being refused by logging.
FACTORY_NAME = textwrap.dedent("""
    import json, logging, os, sys, tempfile
    os.environ["HOME"] = tempfile.mkdtemp()
    import qel_native
    made = logging.getLogRecordFactory()

    def factory(*args, **kwargs):
        record = made(*args, **kwargs)
        record.task_id = "the program's"
        return record

    logging.setLogRecordFactory(factory)
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record)

    logging.getLogger("qel").addHandler(Keep())
    task = qel_native.create_task("t", "tick", "interval", "30s")
    try:
        qel_native.run_task(task, lambda spec, task: 42)  # fails: a warning that names the task
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    failed = [r for r in seen if r.getMessage().startswith("task failed")]
    print(json.dumps([outcome, len(failed), failed[0].task_id if failed else None,
                      failed[0].qel_task_id == failed[0].qel_fields["task_id"] if failed else None]))
""")


def test_a_field_named_as_an_attribute_a_record_factory_adds_gets_the_prefix():
    out = subprocess.run([sys.executable, "-c", FACTORY_NAME], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == ["returned", 1, "the program's", True], out.stdout + out.stderr
    assert "Exception ignored" not in out.stderr, out.stderr
