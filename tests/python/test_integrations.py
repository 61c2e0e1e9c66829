"""The personal-data integrations on this platform: golden answers, argument
rules, the table of bad dates, and opening the account settings."""
import json
import os
import stat
import threading

import pytest

from qel_native import QelRuntime
from helpers import join

CALDAV = ("Evolution Data Server + CalDAV backends not yet wired. API shape is stable; downstream apps can "
          "code against it now.")
CARDDAV = CALDAV.replace("CalDAV", "CardDAV")
MAIL = ("Mail requires IMAP/SMTP client + per-OS Mail app inspection, not yet wired. Depends on qel-accounts "
        "(which accounts to use) and qel-secrets (credentials). API shape is stable.")
HEALTH = ("No OS-level wearable registry on this platform. Vendor OAuth clients (Fitbit / Garmin / Oura / Whoop / "
          "Polar) not yet wired. API shape is stable; credentials live in qel-secrets, discovery in qel-accounts.")
GUIDANCE = ("No OS-level wearable API on this platform. Store vendor OAuth tokens (Fitbit / Garmin / Oura / Whoop / "
            "Polar) via `qel secret put` and the adapter will pick them up once it lands.")
ACCOUNTS = ("Linux has no standard OS-level account registry. Use qel-secrets to store credentials and run OAuth "
            "flows from the app layer.")
HINT = ("No standard account settings UI on Linux; open your DE's account manager manually (GNOME Online "
        "Accounts, KDE System Settings, etc.)")
T0, T1 = "2024-05-01T09:30:00Z", "2024-05-02 09:30:00+02:00"
SEND = json.dumps({"account_id": "a", "to": ["x@example.com"], "subject": "s", "body": "b"})

GOLDEN = [
    ("accounts_list", (), '{"accounts":[],"available":false,"provider":"none","reason":"%s"}' % ACCOUNTS),
    ("calendar_list", (), '{"available":false,"backend":"eds","calendars":[],"reason":"%s"}' % CALDAV),
    ("calendar_events", (T0, T1), '{"available":false,"backend":"eds","events":[],"reason":"%s"}' % CALDAV),
    ("contacts_containers", (), '{"available":false,"backend":"eds","containers":[],"reason":"%s"}' % CARDDAV),
    ("contacts_find", ("ann",),
     '{"available":false,"backend":"eds","contacts":[],"reason":"%s","total":0}' % CARDDAV),
    ("mail_accounts", (), '{"accounts":[],"available":false,"backend":"imap_smtp","reason":"%s"}' % MAIL),
    ("mail_inbox", (), '{"available":false,"backend":"imap_smtp","reason":"%s","summaries":[]}' % MAIL),
    ("mail_send", (SEND,),
     '{"available":false,"backend":"imap_smtp","message_id":null,"reason":"%s","sent":false}' % MAIL),
    ("health_status", (),
     '{"available":false,"backend":"vendor","guidance":"%s","paired":false,"reason":"%s"}' % (GUIDANCE, HEALTH)),
    ("health_sleep", (T0, T1), '{"available":false,"backend":"vendor","reason":"%s","windows":[]}' % HEALTH),
    ("health_workouts", (T0, T1), '{"available":false,"backend":"vendor","reason":"%s","workouts":[]}' % HEALTH),
    ("health_activity", ("2024-05-01", "2024-05-07"),
     '{"available":false,"backend":"vendor","days":[],"reason":"%s"}' % HEALTH),
]


@pytest.mark.parametrize("method, args, expected", GOLDEN, ids=[g[0] for g in GOLDEN])
def test_golden_answers(rt, method, args, expected):
    assert getattr(rt, method)(*args) == expected


@pytest.mark.parametrize("method, args", [
    ("calendar_events", (T1, T0)),          # end before start: accepted as it is
    ("calendar_events", (T0, T1, None)),
    ("calendar_events", (T0, T1, [])),
    ("calendar_events", (T0, T1, ("cal-1", "cal-2"))),
    ("contacts_find", ("ann", 0)),
    ("contacts_find", ("ann", 2**64 - 1, ["c"])),
    ("mail_inbox", (None,)),
    ("mail_inbox", ([],)),
    ("mail_inbox", (["acct"],)),
    ("health_sleep", (T1, T0)),
])
def test_arguments_change_nothing(rt, method, args):
    expected = dict((g[0], g[2]) for g in GOLDEN)[method]
    assert getattr(rt, method)(*args) == expected


def test_keywords(rt):
    assert rt.contacts_find(query="q", container_ids=None) == rt.contacts_find("q")
    assert rt.calendar_events(end_rfc3339=T1, start_rfc3339=T0, calendar_ids=[]) == rt.calendar_events(T0, T1)
    assert rt.health_activity(start_ymd="2024-01-01", end_ymd="2024-01-02") == dict(
        (g[0], g[2]) for g in GOLDEN)["health_activity"]


# Bad dates and timestamps: (method, start, end, message).
BAD_DATES = [
    ("calendar_events", "2024-05-01", T1, "parse start: premature end of input"),
    ("calendar_events", "2024-05-01T09:30:00", T1, "parse start: premature end of input"),
    ("calendar_events", T0, "2024-05-01T09:30:00+0200", "parse end: input contains invalid characters"),
    ("calendar_events", "2024-13-01T00:00:00Z", T1, "parse start: input is out of range"),
    ("calendar_events", "2024-02-30T00:00:00Z", T1, "parse start: input is out of range"),
    ("calendar_events", "nonsense", "also nonsense", "parse start: input contains invalid characters"),
    ("calendar_events", T0, T0 + " ", "parse end: trailing input"),
    ("calendar_events", T0, "", "parse end: premature end of input"),
    ("health_sleep", "2024-05-01", T1, "parse start: premature end of input"),
    ("health_sleep", T0, "24-05-01T09:30:00Z", "parse end: input contains invalid characters"),
    ("health_workouts", "2024-05-01", T1, "parse start: premature end of input"),
    ("health_workouts", T0, "2024-05-01T25:00:00Z", "parse end: input is out of range"),
    ("health_activity", "2024-05-01T00:00:00Z", "2024-05-02", "parse start: trailing input"),
    ("health_activity", "2024-05-01", "2024-5-2", "parse end: input contains invalid characters"),
    ("health_activity", "2024-05-01", "2023-02-29", "parse end: input is out of range"),
    ("health_activity", "2024-05", "2024-05-02", "parse start: premature end of input"),
]


@pytest.mark.parametrize("method, start, end, message", BAD_DATES)
def test_bad_dates(rt, method, start, end, message):
    with pytest.raises(ValueError) as e:
        getattr(rt, method)(start, end)
    assert str(e.value) == message


def test_timestamp_forms_accepted(rt):
    for t in ["2024-05-01t09:30:00z", "2024-05-01 09:30:00.123456789-11:30", "2024-02-29T23:59:60Z"]:
        assert json.loads(rt.calendar_events(t, t))["available"] is False


@pytest.mark.parametrize("call, message", [
    (lambda rt: rt.calendar_events(T0, T1, "cal"), "argument 'calendar_ids': Can't extract `str` to `Vec`"),
    (lambda rt: rt.calendar_events("bad", T1, "cal"), "argument 'calendar_ids': Can't extract `str` to `Vec`"),
    (lambda rt: rt.contacts_find("q", 5, "c"), "argument 'container_ids': Can't extract `str` to `Vec`"),
    (lambda rt: rt.mail_inbox("acct"), "argument 'account_ids': Can't extract `str` to `Vec`"),
    (lambda rt: rt.mail_inbox([1]), "argument 'account_ids'"),
    (lambda rt: rt.contacts_find("q", None), "argument 'limit'"),
    (lambda rt: rt.contacts_find("q", limit=None), "argument 'limit'"),
    (lambda rt: rt.contacts_find("q", 1.5), "argument 'limit'"),
    (lambda rt: rt.contacts_find(5), "argument 'query'"),
    (lambda rt: rt.contacts_find(5, None), "argument 'query'"),
    (lambda rt: rt.accounts_open(5), "argument 'account_id'"),
    (lambda rt: rt.mail_send(b"{}"), "argument 'send_request_json'"),
    (lambda rt: rt.health_sleep(T0), "end_rfc3339"),
    (lambda rt: rt.health_activity("2024-01-01", "2024-01-02", "x"), "QelRuntime.health_activity"),
])
def test_type_errors(rt, call, message):
    with pytest.raises(TypeError) as e:
        call(rt)
    assert message in str(e.value)
    if "Vec" in message:
        assert str(e.value) == message


def test_negative_limit_overflows(rt):
    with pytest.raises(OverflowError):
        rt.contacts_find("q", -1)
    with pytest.raises(OverflowError):
        rt.contacts_find("q", 2**64)


# mail_send: requests that are refused, with the reader's description.
def request(**fields):
    base = {"account_id": "a", "to": ["x@example.com"], "subject": "s", "body": "b"}
    base.update(fields)
    return json.dumps({k: v for k, v in base.items() if v is not ...})


@pytest.mark.parametrize("text, start", [
    ("", "parse SendRequest: EOF while parsing a value"),
    ("5", "parse SendRequest: invalid type: integer `5`, expected struct SendRequest"),
    (request(to=...), "parse SendRequest: missing field `to`"),
    (request(cc=None), "parse SendRequest: invalid type: null"),
    (request(draft_only=None), "parse SendRequest: invalid type: null"),
    (request(to="x@example.com"), "parse SendRequest: invalid type: string"),
    ('{"account_id":"a","account_id":"b","to":[],"subject":"s","body":"b"}',
     "parse SendRequest: duplicate field `account_id`"),
    (request() + " x", "parse SendRequest: trailing characters"),
    ('["a",[],[],[],"s"]', "parse SendRequest: invalid length 5"),
])
def test_mail_send_refused(rt, text, start):
    with pytest.raises(RuntimeError) as e:
        rt.mail_send(text)
    error = json.loads(str(e.value))
    assert list(error) == ["code", "message"]
    assert error["code"] == "parse"
    assert error["message"].startswith(start)
    assert " at line " in error["message"] and " column " in error["message"]


@pytest.mark.parametrize("text", [
    request(cc=...), request(to=[]), request(cc=["c"], bcc=[], draft_only=True),
    request(priority="high", reply_to=None),
    '["a",["x"],[],[],"s","b"]', '["a",["x"],[],[],"s","b",true]',
    "  " + request() + "\n",
])
def test_mail_send_accepted(rt, text):
    assert rt.mail_send(text) == dict((g[0], g[2]) for g in GOLDEN)["mail_send"]


def test_missing_to_names_the_field(rt):
    with pytest.raises(RuntimeError) as e:
        rt.mail_send(request(to=...))
    msg = json.loads(str(e.value))["message"]
    assert msg.startswith("parse SendRequest: missing field `to` at line 1 column ")


# accounts_open: a stand-in settings program on a controlled PATH.
def stand_in(tmp_path, body):
    prog = tmp_path / "gnome-control-center"
    prog.write_text("#!/bin/sh\n" + body + "\n")
    prog.chmod(prog.stat().st_mode | stat.S_IXUSR)
    return prog


@pytest.fixture
def settings_path(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", f"{tmp_path}:/usr/bin:/bin")
    return tmp_path


HINT_ERROR = {"code": "backend", "message": "accounts backend failed: " + HINT}


def test_accounts_open_exit_zero_gets_its_argument(rt, settings_path):
    stand_in(settings_path, f'echo "$@" > "{settings_path}/args"; exit 0')
    assert rt.accounts_open() == '{"opened":true}'
    assert (settings_path / "args").read_text() == "online-accounts\n"
    assert rt.accounts_open("any-account") == '{"opened":true}'
    assert (settings_path / "args").read_text() == "online-accounts\n"


@pytest.mark.parametrize("body", ["exit 1", "kill -9 $$", None])
def test_accounts_open_failures(rt, settings_path, monkeypatch, body):
    if body is not None:
        stand_in(settings_path, body)
    else:
        monkeypatch.setenv("PATH", str(settings_path / "nowhere"))
    with pytest.raises(RuntimeError) as e:
        rt.accounts_open()
    assert str(e.value) == json.dumps(HINT_ERROR, separators=(",", ":"))


def test_accounts_open_not_executable(rt, settings_path):
    prog = stand_in(settings_path, "exit 0")
    prog.chmod(0o644)
    with pytest.raises(RuntimeError) as e:
        rt.accounts_open()
    assert json.loads(str(e.value)) == HINT_ERROR


@pytest.mark.parametrize("code", [0, 1])
def test_accounts_open_lets_other_threads_run(rt, settings_path, code):
    # The program announces itself, then waits for a file that only another
    # Python thread writes: it can see it only if that thread runs while the
    # call waits. Should the lock be held, the program gives up after a while
    # and leaves no "seen" mark, so the test fails instead of hanging.
    ready, go, seen = (settings_path / n for n in ("ready", "go", "seen"))
    stand_in(settings_path,
             f': > "{ready}"; i=0\n'
             f'while [ ! -e "{go}" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n'
             f'[ -e "{go}" ] && : > "{seen}"; exit {code}')
    stop = threading.Event()

    def other():
        while not ready.exists() and not stop.is_set():
            stop.wait(0.005)
        go.write_text("")

    t = threading.Thread(target=other)
    t.start()
    try:
        if code == 0:
            assert rt.accounts_open() == '{"opened":true}'
        else:
            with pytest.raises(RuntimeError):
                rt.accounts_open()
    finally:
        stop.set()
        join(t)
    assert seen.exists()
