"""The memory file: persist_memory and load_memory."""
import errno
import json
import os
import subprocess
import sys
import textwrap

import pytest

from qel_native import QelRuntime


def persisted(rt, path):
    rt.persist_memory(str(path))
    return path.read_text(encoding="utf-8")


def test_empty_engine_writes_brackets_and_loading_them_empties(rt, tmp_path):
    path = tmp_path / "m.json"
    assert persisted(rt, path) == "[]"
    rt.add_fact("s", "b", "pattern")
    assert rt.load_memory(str(path)) == 0
    assert rt.fact_count() == 0


def test_text_is_pretty_json_byte_for_byte(rt, tmp_path):
    rt.add_fact("db", 'quote " backslash \\ tab \t line\nend \u00e9\u4e2d', "constraint")
    rt.add_fact("cfg", '{"a": [1, 2]}', "pattern")
    text = persisted(rt, tmp_path / "m.json")
    records = json.loads(text)
    assert text == json.dumps(records, indent=2, ensure_ascii=False)
    assert not text.endswith("\n")
    assert [list(r) for r in records] == [["body", "content_type", "kind", "subject"]] * 2
    assert records[0]["kind"] == "constraint" and records[1]["kind"] == "pattern"


def test_round_trip_is_byte_exact(rt, tmp_path):
    rt.add_fact("db", "postgres on 5432", "constraint")
    rt.add_fact("lang", "fn main() { println!(\"hi\"); }", "pattern")
    rt.ingest_skill("login", "click('#login')", "web", "shopper", "example.com", ["login"], "log in")
    rt.report_outcome("login", "success")
    first = persisted(rt, tmp_path / "a.json")
    other = QelRuntime()
    assert other.load_memory(str(tmp_path / "a.json")) == 4
    assert persisted(other, tmp_path / "b.json") == first


def test_a_skill_comes_back_as_a_skill_with_its_stats(rt, tmp_path):
    rt.ingest_skill("login", "click('#login')", "web", "shopper", "example.com", ["login"], "log in")
    rt.report_outcome("login", "success")
    rt.report_outcome("login", "fail")
    rt.persist_memory(str(tmp_path / "m.json"))
    other = QelRuntime()
    assert other.load_memory(str(tmp_path / "m.json")) == 2  # the skill and its trigger record
    skills = json.loads(other.list_skills())
    assert [s["name"] for s in skills] == ["login"]
    assert skills[0]["stats"]["success_count"] == 1 and skills[0]["stats"]["fail_count"] == 1
    assert other.fact_count() == 1, "the trigger fact is made once, not twice"
    assert json.loads(other.find_skill("shopper", "https://example.com", "login"))[0]["name"] == "login"


def test_user_facts_about_a_skill_trigger_survive_a_round_trip(rt, tmp_path):
    # Only the trigger fact the skill makes itself (same subject, body and
    # kind) is left for the skill to bring back; facts of the user that share
    # its subject are stored like any other.
    rt.add_fact("skill_trigger:login", "remember to clear cookies", "pattern")
    rt.ingest_skill("login", "click('#login')", "web", "shopper", "example.com", ["login"], "log in")
    rt.add_fact("skill_trigger:login", "never on Sundays", "constraint")
    rt.add_fact("skill_trigger:login", "shopper example.com login", "constraint")  # the trigger's body, other kind
    rt.add_fact("skill_trigger:login", "shopper example.com login", "pattern")  # an exact twin of the trigger
    path = tmp_path / "m.json"
    text = persisted(rt, path)
    facts = rt.fact_count()
    assert facts == 5

    other = QelRuntime()
    assert other.load_memory(str(path)) == 6
    assert other.fact_count() == facts
    assert [s["name"] for s in json.loads(other.list_skills())] == ["login"]
    assert persisted(other, tmp_path / "again.json") == text
    context = other.build_context("login")
    assert "never on Sundays" in context and "shopper example.com login" in context


def test_constraint_survives_and_gets_its_position_as_id(rt, tmp_path):
    path = tmp_path / "m.json"
    path.write_text(json.dumps([
        {"subject": "a", "body": "first", "kind": "pattern"},
        {"subject": "b", "body": "must hold", "kind": "constraint"},
    ]))
    assert rt.load_memory(str(path)) == 2
    assert "[loaded-1] b: must hold" in rt.build_context("must hold")
    assert json.loads(persisted(rt, tmp_path / "out.json"))[1]["kind"] == "constraint"


@pytest.mark.parametrize("records, kinds", [
    ([1, "text", None], ["pattern"] * 3),
    ([{"subject": "s", "body": "b", "kind": "Constraint"}], ["pattern"]),
    ([{"subject": "s", "body": "b", "kind": "skill"}], ["pattern"]),  # a body that is no skill record
    ([{"subject": 5, "body": ["x"]}], ["pattern"]),
])
def test_reader_takes_any_array(rt, tmp_path, records, kinds):
    path = tmp_path / "m.json"
    path.write_text(json.dumps(records))
    assert rt.load_memory(str(path)) == len(records)
    assert rt.fact_count() == len(records)
    assert [r["kind"] for r in json.loads(persisted(rt, tmp_path / "o.json"))] == kinds


@pytest.mark.parametrize("given, stored", [
    ("code", "code"),
    ("structured_data", "structured_data"),
    ("natural_language", "natural_language"),
    ("other", "natural_language"),
])
def test_content_type_is_restored(rt, tmp_path, given, stored):
    path = tmp_path / "m.json"
    path.write_text(json.dumps([{"subject": "s", "body": "plain words here", "content_type": given}]))
    rt.load_memory(str(path))
    assert json.loads(persisted(rt, tmp_path / "o.json"))[0]["content_type"] == stored


def test_a_numeric_content_type_keeps_what_ingestion_chose(rt, tmp_path):
    path = tmp_path / "m.json"
    path.write_text(json.dumps([{"subject": "s", "body": "plain words here", "content_type": 3}]))
    rt.load_memory(str(path))
    assert json.loads(persisted(rt, tmp_path / "o.json"))[0]["content_type"] == "natural_language"


@pytest.mark.parametrize("text, start", [
    ('{"a": 1}', "invalid type: map, expected a sequence at line 1 column "),
    ("[1, ", "EOF while parsing a value at line 1 column "),
    ("", "EOF while parsing a value at line 1 column "),
])
def test_unreadable_json_raises_value_error_and_changes_nothing(rt, tmp_path, text, start):
    rt.add_fact("keep", "me", "pattern")
    path = tmp_path / "m.json"
    path.write_text(text)
    with pytest.raises(ValueError) as e:
        rt.load_memory(str(path))
    assert str(e.value).startswith(start)
    assert rt.fact_count() == 1


def test_invalid_utf8_raises_io_error(rt, tmp_path):
    path = tmp_path / "m.json"
    path.write_bytes(b'["\xff"]')
    with pytest.raises(OSError) as e:
        rt.load_memory(str(path))
    assert str(e.value) == "stream did not contain valid UTF-8"


def test_missing_file_and_missing_folder(rt, tmp_path):
    with pytest.raises(OSError) as e:
        rt.load_memory(str(tmp_path / "absent.json"))
    assert str(e.value) == "No such file or directory (os error 2)"
    target = tmp_path / "no" / "such" / "m.json"
    with pytest.raises(OSError) as e:
        rt.persist_memory(str(target))
    assert str(e.value) == "No such file or directory (os error 2)"
    assert not (tmp_path / "no").exists()


def make_fifo(tmp_path):
    path = tmp_path / "pipe.json"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("call, make, cls, err, text", [
    ("load_memory", lambda d: d / "absent.json", FileNotFoundError, errno.ENOENT,
     "No such file or directory (os error 2)"),
    ("persist_memory", lambda d: d / "no" / "m.json", FileNotFoundError, errno.ENOENT,
     "No such file or directory (os error 2)"),
    ("load_memory", lambda d: d, IsADirectoryError, errno.EISDIR, "Is a directory (os error 21)"),
    ("persist_memory", lambda d: d, IsADirectoryError, errno.EISDIR, "Is a directory (os error 21)"),
    ("load_memory", lambda d: d / "absent" / "m.json", FileNotFoundError, errno.ENOENT,
     "No such file or directory (os error 2)"),
    ("load_memory", lambda d: (d / "f").write_text("x") and d / "f" / "m.json", NotADirectoryError, errno.ENOTDIR,
     "Not a directory (os error 20)"),
], ids=["load-missing", "persist-missing-folder", "load-folder", "persist-folder", "load-missing-folder",
        "load-under-a-file"])
def test_file_errors_raise_the_oserror_subclass_of_their_errno(rt, tmp_path, call, make, cls, err, text):
    path = make(tmp_path)
    try:
        getattr(rt, call)(str(path))
    except cls as e:
        assert type(e).__name__ == cls.__name__
        assert isinstance(e, OSError)
        assert (e.errno, e.strerror, e.filename) == (err, os.strerror(err), str(path))
        assert str(e) == text
        assert e.args[:2] == (err, os.strerror(err))
    else:
        pytest.fail("no error")


def test_a_named_pipe_is_refused_without_waiting_for_a_writer(rt, tmp_path):
    path = make_fifo(tmp_path)
    with pytest.raises(OSError) as e:
        rt.load_memory(str(path))
    assert e.value.errno == errno.EINVAL
    assert e.value.filename == str(path)
    assert "not a regular file (a named pipe)" in str(e.value)


def test_path_must_be_str(rt):
    with pytest.raises(TypeError) as e:
        rt.persist_memory(b"/tmp/x")
    assert str(e.value) == "argument 'path': 'bytes' object cannot be converted to 'str'"


def test_write_through_a_link_replaces_the_file_and_keeps_the_link(rt, tmp_path):
    real = tmp_path / "real.json"
    real.write_text("old")
    link = tmp_path / "link.json"
    link.symlink_to(real)
    rt.add_fact("s", "b", "pattern")
    rt.persist_memory(str(link))
    assert link.is_symlink()
    assert json.loads(real.read_text())[0]["body"] == "b"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.json", "real.json"]


def test_a_target_that_is_not_a_regular_file_is_written_in_place(rt):
    rt.add_fact("s", "b", "pattern")
    rt.persist_memory(os.devnull)
    assert os.path.exists(os.devnull) and not os.path.isfile(os.devnull)


def test_a_failed_write_keeps_the_previous_file(tmp_path):
    # A file size limit makes the write fail part-way (root ignores permissions).
    path = tmp_path / "m.json"
    path.write_text("previous contents")
    script = textwrap.dedent(f"""
        import resource, signal
        import qel_native
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        rt = qel_native.QelRuntime()
        for i in range(200):
            rt.add_fact(f"s{{i}}", "x" * 100, "pattern")
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            rt.persist_memory({str(path)!r})
        except OSError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, timeout=120)
    assert out.stdout.strip() == "File too large (os error 27)"
    assert path.read_text() == "previous contents"
    assert [p.name for p in tmp_path.iterdir()] == ["m.json"], "the temporary file is removed"


def test_a_replaced_skill_leaves_no_trigger_in_the_file(rt, tmp_path):
    # A learning agent that replaces its skill, consolidates and keeps its
    # memory in a file from one run to the next: the file holds the current
    # skill and its trigger only, so nothing piles up across the runs.
    path = tmp_path / "m.json"
    for run in range(5):
        rt.ingest_skill("login", f"v{run}", "web", "shopper", "example.com", ["login"], "log in", "login")
        rt.ingest_skill("login", f"v{run}b", "web", "shopper", "example.com", ["login"], "log in", "login")
        rt.consolidate()
        rt.persist_memory(str(path))
        records = json.loads(path.read_text(encoding="utf-8"))
        assert sorted((r["kind"], r["subject"]) for r in records) == [("pattern", "skill_trigger:login"), ("skill", "login")]
        rt = QelRuntime()
        assert rt.load_memory(str(path)) == 2
        assert rt.fact_count() == 1
    assert [s["code"] for s in json.loads(rt.list_skills())] == ["v4b"]
