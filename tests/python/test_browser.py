"""browser_run and browser_close against real Chromium and a login site on
127.0.0.1. Few runtime objects (each launches a browser): one runs the whole
login road across two calls."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from urllib.parse import quote, urlparse

import pytest

from qel_native import QelRuntime

import browser_site
from browser_site import browser_children, renderers_holding, renderers_of, site  # noqa: F401 (site: the fixture)
import keyring_service
from helpers import join


def run(rt, *ops, **script):
    return rt.browser_run(json.dumps(dict(script, operations=list(ops))))


def steady(report):
    """The report with every duration set to 0, after checking it is a whole number."""
    def zero(m):
        return '"duration_ms":0'
    assert all(int(d) >= 0 for d in re.findall(r'"duration_ms":(\d+)', report))
    return re.sub(r'"duration_ms":\d+', zero, report)


def step(op, data=None, error=None):
    return {"data": data, "duration_ms": 0, "error": error, "op": op, "status": "error" if error else "ok"}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def test_login_road_across_two_calls_with_exact_reports(site):
    rt = QelRuntime()
    try:
        first = run(rt, {"op": "navigate", "url": site.url("/login")}, {"op": "observe"})
        login_summary = (
            "\n## Visible Text\n  (text_input) Username\n  (text_input) Password\n  (button) Sign in\n"
            "  (text) Sign in to the fixture\n\n## Interactive Elements\n"
            '[el_0] text_input "Username"\n[el_1] text_input "Password"\n[el_2] button "Sign in"\n'
        )
        element_count = json.loads(first)["steps"][1]["data"]["element_count"]
        assert steady(first) == compact({"steps": [
            step("navigate", {"url": site.url("/login")}),
            step("observe", {"element_count": element_count, "summary": login_summary, "title": "Sign in",
                             "url": site.url("/login")}),
        ]})
        # Ids from the summary of the first call resolve in the second.
        user = re.search(r'\[(el_\d+)\] text_input "Username"', login_summary).group(1)
        password = re.search(r'\[(el_\d+)\] text_input "Password"', login_summary).group(1)
        second = run(
            rt,
            {"op": "click", "element_id": user},
            {"op": "type", "element_id": user, "text": "alice"},
            {"op": "type", "element_id": password, "text": "pw-1"},
            {"op": "keypress", "key": "Enter"},
            {"op": "wait", "condition": "a11y_contains_text:Welcome, alice", "timeout_ms": 20000},
            {"op": "observe"},
            {"op": "click", "element_id": "el_99"},
            {"op": "observe"},
        )
        steps = json.loads(second)["steps"]
        ax_user, ax_password = steps[0]["data"]["resolved_to"], steps[2]["data"]["resolved_to"]
        assert re.fullmatch(r"ax_\d+", ax_user) and re.fullmatch(r"ax_\d+", ax_password) and ax_user != ax_password
        welcome = steps[5]["data"]
        assert "  (text) Welcome, alice\n" in welcome["summary"]
        assert welcome["summary"].endswith("\n## Interactive Elements\n")
        assert steady(second) == compact({"steps": [
            step("click", {"element_id": user, "resolved_to": ax_user}),
            step("type", {"element_id": user, "resolved_to": ax_user}),
            step("type", {"element_id": password, "resolved_to": ax_password}),
            step("keypress", {"key": "Enter", "modifiers": []}),
            step("wait", {"condition": "a11y_contains_text:Welcome, alice", "success": True}),
            step("observe", {"element_count": welcome["element_count"], "summary": welcome["summary"],
                             "title": "Welcome", "url": site.url("/welcome?user=alice&pw=pw-1")}),
            # The last observe knows no el_99: the id goes to the browser as it is, and the run stops here.
            step("click", error="Element not found: No cached BackendNodeId for 'el_99'. Call get_accessibility_tree() first."),
        ]})
        # The report is compact, with each step's keys in sorted order.
        assert second.startswith('{"steps":[{"data":{"element_id":')
        assert '"error":null,"op":"click","status":"ok"}' in second
    finally:
        rt.browser_close()


def test_unreadable_script_close_twice_and_no_relaunch():
    rt = QelRuntime()
    assert rt.browser_close() is None  # nothing launched: nothing to do
    before = browser_children()
    with pytest.raises(RuntimeError) as e:
        rt.browser_run('{"operations": [{"op": "Navigate", "url": "u"}]}')
    assert str(e.value) == (
        "parse script: unknown variant `Navigate`, expected one of `navigate`, `observe`, `click`, `type`, `scroll`, "
        "`keypress`, `wait`, `set_cookies`, `set_extra_headers`, `set_local_storage` at line 1 column 33"
    )
    with pytest.raises(RuntimeError) as e:
        rt.browser_run("{")
    assert str(e.value) == "parse script: EOF while parsing an object at line 1 column 1"
    # The unreadable scripts launched the browser; the next call reuses it.
    launched = browser_children() - before
    assert len(launched) == 1
    assert rt.browser_run('{"operations": []}', 1024, 768) == '{"steps":[]}'
    assert browser_children() - before == launched
    with pytest.raises(TypeError, match="argument 'width'"):
        rt.browser_run('{"operations": []}', "wide")
    with pytest.raises(OverflowError):
        rt.browser_run('{"operations": []}', None, -1)
    with pytest.raises(TypeError, match="argument 'width'"):
        rt.browser_run('{"operations": []}', True)
    with pytest.raises(TypeError, match="argument 'height'"):
        rt.browser_run('{"operations": []}', 800, False)
    assert rt.browser_close() is None
    assert rt.browser_close() is None
    assert browser_children() - before == set()
    # A closed session stays closed: nothing is relaunched, and the run ends at its first operation,
    # with or without a size (a closed browser has no window to resize).
    closed = compact({"steps": [step("observe", error="Browser not available: Page closed")]})
    assert steady(run(rt, {"op": "observe"}, {"op": "navigate", "url": "about:blank"})) == closed
    script = json.dumps({"operations": [{"op": "observe"}]})
    for size in [(800, 600), (900, None), (None, 500)]:
        assert steady(rt.browser_run(script, *size)) == closed, size
    assert browser_children() - before == set()


def test_two_threads_first_call_launch_one_browser():
    rt = QelRuntime()
    before = browser_children()
    barrier = threading.Barrier(2, timeout=60)
    reports = []

    def first_call():
        barrier.wait()
        reports.append(rt.browser_run('{"operations": [{"op": "wait", "condition": "url_changed", "timeout_ms": 0}]}'))

    threads = [threading.Thread(target=first_call) for _ in range(2)]
    for t in threads:
        t.start()
    join(*threads, timeout=300)
    assert len(reports) == 2
    assert len(browser_children() - before) == 1
    rt.browser_close()


@pytest.fixture
def keyring(tmp_path, monkeypatch):
    if not keyring_service.tools_present():
        pytest.fail("gnome-keyring, dbus and libsecret-tools are needed (scripts/setup.sh installs them)")
    k = keyring_service.Keyring(tmp_path)
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", k.address)
    try:
        yield k
    finally:
        k.stop()


def test_stored_session_from_the_secret_store_works_on_a_fresh_browser(site, keyring):
    rt = QelRuntime()
    try:
        bundle = {
            "cookies": [{"name": "sid", "value": browser_site.COOKIE, "domain": "127.0.0.1"}],
            "headers": {"X-Token": browser_site.HEADER},
            "local_storage": {site.origin: {"token": browser_site.TOKEN}},
        }
        rt.secret_put("site", json.dumps(bundle))
        report = run(rt, {"op": "navigate", "url": site.url("/account")}, {"op": "observe"},
                     session_ref={"key": "site"})
        steps = json.loads(report)["steps"]
        assert [s["op"] for s in steps] == ["set_cookies", "set_extra_headers", "set_local_storage", "navigate", "observe"]
        # The storage step ran before the page reached its origin: it says it was deferred, not done.
        assert [s["data"] for s in steps[:4]] == [
            {"cookies_set": 1}, {"headers_set": 1},
            {"deferred": "deferred until %s loads" % site.origin, "items_deferred": 1, "items_set": 0,
             "origin": site.origin},
            {"url": site.url("/account")}]
        assert "  (text) cookie=ok header=ok\n" in steps[4]["data"]["summary"]
        assert "  (text) storage=ok\n" in steps[4]["data"]["summary"]
        for secret in (browser_site.COOKIE, browser_site.HEADER, browser_site.TOKEN):
            assert secret not in report
        # The stored header goes to the bundle's origin only: the same server
        # under another name (another origin) does not get it.
        elsewhere = site.url("/account").replace("127.0.0.1", "localhost")
        seen = len(site.server.tokens)
        steps = steps_of(rt, {"op": "navigate", "url": elsewhere}, {"op": "observe"})
        assert "  (text) cookie=missing header=missing\n" in steps[1]["data"]["summary"]
        # (A late request of the page before, its icon say, may come in meanwhile.)
        there = [t for h, t in zip(site.server.hosts[seen:], site.server.tokens[seen:]) if h.startswith("localhost")]
        assert there and set(there) == {None}
        steps = steps_of(rt, {"op": "navigate", "url": site.url("/account")}, {"op": "observe"})
        assert "  (text) cookie=ok header=ok\n" in steps[1]["data"]["summary"]

        # A bundle that is not one, and a missing one: nothing runs.
        rt.secret_put("broken", json.dumps({"cookies": [{"name": "sid", "value": "v", "domain": "d",
                                                          "secure": browser_site.COOKIE}]}))
        seen = len(site.server.seen)
        with pytest.raises(RuntimeError) as e:
            run(rt, {"op": "navigate", "url": site.url("/login")}, session_ref={"key": "broken"})
        assert str(e.value) == ("session_ref value is not a valid SessionBundle: "
                                "invalid type: string, expected a boolean at line 1 column 85")
        with pytest.raises(RuntimeError) as e:
            run(rt, {"op": "observe"}, session_ref={"service": "other", "key": "site"})
        assert str(e.value).startswith('session_ref: {"code":"not_found"')
        assert len(site.server.seen) == seen

        # An explicit set_local_storage for another origin still fails, with the page's address.
        stray = run(rt, {"op": "set_local_storage", "origin": "http://example.invalid", "items": {"a": "b"}})
        assert json.loads(stray)["steps"][0]["error"] == (
            "Platform internal error: set_local_storage: page must be at origin 'http://example.invalid' first "
            "(currently '%s'). Add a `navigate` op before set_local_storage, or call set_local_storage before any "
            "navigate (pre-page state)." % site.url("/account"))
    finally:
        rt.browser_close()


def test_ctrl_c_cancels_a_run(site):
    code = textwrap.dedent("""
        import json, signal, sys, threading
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        import qel_native

        # Started from a background job, this process would ignore SIGINT (and so miss the
        # Ctrl-C the test sends): take it as Python does by default, whatever the parent did.
        signal.signal(signal.SIGINT, signal.default_int_handler)

        started = threading.Event()
        class H(BaseHTTPRequestHandler):
            def log_message(self, *a): pass
            def do_GET(self):
                body = b"<title>t</title><h1>waiting</h1>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                started.set()
        server = ThreadingHTTPServer(("127.0.0.1", 0), H)
        threading.Thread(target=server.serve_forever, daemon=True).start()

        def interrupt():
            started.wait()
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()

        rt = qel_native.QelRuntime()
        script = {"operations": [
            {"op": "navigate", "url": "http://127.0.0.1:%d/" % server.server_address[1]},
            {"op": "wait", "condition": "a11y_contains_text:never shown", "timeout_ms": 600000}]}
        try:
            rt.browser_run(json.dumps(script))
            print("returned")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        rt.browser_close()
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "KeyboardInterrupt", out.stderr


# ---------------------------------------------------------------- hostile pages


def steps_of(rt, *ops, **script):
    return json.loads(run(rt, *ops, **script))["steps"]


def element_id(summary, role, name):
    found = re.search(r'\[(el_\d+)\] %s "%s"' % (role, re.escape(name)), summary)
    assert found, summary
    return found.group(1)


def test_dialogs_are_answered_and_reported(site):
    rt = QelRuntime()
    try:
        steps = steps_of(rt, {"op": "navigate", "url": site.url("/alert-on-load")}, {"op": "observe"},
                         {"op": "navigate", "url": site.url("/dialogs")}, {"op": "observe"})
        assert [s["status"] for s in steps] == ["ok"] * 4, steps
        assert steps[0]["data"] == {"dialogs": [{"kind": "alert", "message": "during load"}],
                                    "url": site.url("/alert-on-load")}
        assert "  (text) After the alert\n" in steps[1]["data"]["summary"]
        summary = steps[3]["data"]["summary"]
        ids = [element_id(summary, "button", name) for name in ("Alert", "Confirm", "Prompt")]
        steps = steps_of(rt, *[{"op": "click", "element_id": i} for i in ids], {"op": "observe"})
        assert [s["status"] for s in steps] == ["ok"] * 4, steps
        # Each click's own dialog is in its step; confirm and prompt were declined.
        assert [s["data"].get("dialogs") for s in steps[:3]] == [
            [{"kind": "alert", "message": "hello from alert"}],
            [{"kind": "confirm", "message": "Sure?"}],
            [{"kind": "prompt", "message": "Name?"}]]
        assert "  (text) prompt=null\n" in steps[3]["data"]["summary"]
        # None of them waited for the page to give up.
        assert all(s["duration_ms"] < 10000 for s in steps), steps

        # A page that asks before it is left is left; the runtime object browses on.
        steps = steps_of(rt, {"op": "navigate", "url": site.url("/leave")}, {"op": "observe"})
        summary = steps[1]["data"]["summary"]
        steps = steps_of(rt, {"op": "click", "element_id": element_id(summary, "button", "Touch")},
                         {"op": "click", "element_id": element_id(summary, "link", "Away")},
                         {"op": "wait", "condition": "element_with_name:Sign in", "timeout_ms": 20000},
                         {"op": "observe"})
        assert [s["status"] for s in steps] == ["ok"] * 4, steps
        assert steps[2]["data"]["success"] is True
        assert steps[3]["data"]["title"] == "Sign in"
        dialogs = [d for s in steps for d in (s["data"] or {}).get("dialogs", [])]
        assert dialogs == [{"kind": "beforeunload", "message": ""}]
    finally:
        rt.browser_close()


REFUSED = [
    ("file:///etc/passwd", "file"),
    ("FILE:///root/", "file"),
    ("  file:///etc/passwd", "file"),
    ("fi\tle:///etc/passwd", "file"),
    ("chrome://settings", "chrome"),
    ("devtools://devtools/bundled/inspector.html", "devtools"),
    ("javascript:document.title='hacked'", "javascript"),
    ("JavaScript:document.title='hacked'", "javascript"),
    ("java\nscript:document.title='hacked'", "javascript"),
    ("about:version", "about"),
    ("view-source:http://127.0.0.1/", "view-source"),
]


def test_navigate_refuses_unsafe_schemes_unless_allowed(site, tmp_path, monkeypatch):
    local = tmp_path / "local.html"
    local.write_text("<title>Local file</title><h1>Local secret</h1>")
    rt = QelRuntime()
    try:
        assert [s["status"] for s in steps_of(rt, {"op": "navigate", "url": site.url("/login")})] == ["ok"]
        for url, scheme in REFUSED:
            assert steady(run(rt, {"op": "navigate", "url": url})) == compact({"steps": [step("navigate", error=(
                'Navigation failed: the address scheme "%s:" is not allowed (only http, https, data and about:blank; '
                "QEL_BROWSER_ALLOW_SCHEMES allows others)" % scheme))]}), url
        # Nothing ran in the page, and it is where it was.
        steps = steps_of(rt, {"op": "observe"})
        assert (steps[0]["data"]["title"], steps[0]["data"]["url"]) == ("Sign in", site.url("/login"))
        for url, title in [("data:text/html,<title>Data page</title>", "Data page"), ("about:blank", ""),
                           ("about:blank#top", "")]:
            steps = steps_of(rt, {"op": "navigate", "url": url}, {"op": "observe"})
            assert [s["status"] for s in steps] == ["ok", "ok"] and steps[1]["data"]["title"] == title, steps
    finally:
        rt.browser_close()

    # The setting is read when the browser starts: it opens the schemes it names, and only those.
    monkeypatch.setenv("QEL_BROWSER_ALLOW_SCHEMES", " FILE ,chrome")
    rt = QelRuntime()
    try:
        steps = steps_of(rt, {"op": "navigate", "url": local.as_uri()}, {"op": "observe"})
        assert [s["status"] for s in steps] == ["ok", "ok"], steps
        assert "  (text) Local secret\n" in steps[1]["data"]["summary"]
        steps = steps_of(rt, {"op": "navigate", "url": "javascript:document.title='hacked'"})
        assert steps[0]["error"].startswith('Navigation failed: the address scheme "javascript:" is not allowed')
    finally:
        rt.browser_close()


def test_waits_end_at_their_deadline_on_a_page_that_never_yields(site):
    rt = QelRuntime()
    try:
        site.hold()
        steps = steps_of(rt, {"op": "navigate", "url": site.url("/spin")})
        assert steps[0]["status"] == "ok", steps
        site.go()
        # (page_loaded last: by then the page's loop has surely started.)
        for condition in ("a11y_contains_text:never shown", "element_with_name:Nothing", "page_loaded"):
            steps = steps_of(rt, {"op": "wait", "condition": condition, "timeout_ms": 1000})
            assert steps[0]["data"] == {"condition": condition, "success": False}, steps
            # The wait ends at its deadline, not at the 30 s a command on
            # the page may take; the margin is wide for a busy machine.
            assert steps[0]["duration_ms"] < 1000 + 9000, steps
    finally:
        rt.browser_close()


def test_a_dead_browser_or_crashed_page_fails_at_once_and_the_next_run_starts_afresh(site):
    rt = QelRuntime()
    try:
        before = browser_children()
        assert [s["status"] for s in steps_of(rt, {"op": "navigate", "url": site.url("/login")})] == ["ok"]
        (first,) = browser_children() - before

        # The page's renderer dies: the step fails at once, not at a time-out,
        # and a blank page takes the crashed one's place in the same browser.
        for pid in renderers_of(first):
            os.kill(int(pid), 9)
        steps = steps_of(rt, {"op": "wait", "condition": "a11y_contains_text:never shown", "timeout_ms": 20000},
                         {"op": "observe"})
        assert steady(compact({"steps": steps})) == compact({"steps": [step("wait", error=(
            "Browser not available: the page crashed; a blank page was opened in its place"))]})
        assert steps[0]["duration_ms"] < 10000, steps
        steps = steps_of(rt, {"op": "observe"}, {"op": "navigate", "url": site.url("/login")}, {"op": "observe"})
        assert [s["status"] for s in steps] == ["ok", "ok", "ok"], steps
        assert (steps[0]["data"]["url"], steps[2]["data"]["title"]) == ("about:blank", "Sign in")
        (second,) = browser_children() - before
        assert second == first

        # The browser itself is killed.
        os.kill(int(second), 9)
        steps = steps_of(rt, {"op": "observe"}, {"op": "navigate", "url": site.url("/login")})
        assert steady(compact({"steps": steps})) == compact({"steps": [step("observe", error=(
            "Browser not available: the browser has ended; the next browser_run starts a new browser"))]})
        assert steps[0]["duration_ms"] < 10000, steps
        steps = steps_of(rt, {"op": "navigate", "url": site.url("/login")}, {"op": "observe"})
        assert [s["status"] for s in steps] == ["ok", "ok"], steps
        assert steps[1]["data"]["title"] == "Sign in"
        (third,) = browser_children() - before
        assert third != first
    finally:
        rt.browser_close()
    assert browser_children() - before == set()


def test_close_during_a_navigation_that_never_finishes_is_no_success(site):
    rt = QelRuntime()
    run(rt)  # launched before the navigation starts
    reports = []
    worker = threading.Thread(target=lambda: reports.append(run(rt, {"op": "navigate", "url": site.url("/never")})))
    worker.start()
    try:
        assert site.server.never_started.wait(30)
        rt.browser_close()
    finally:
        worker.join(60)
        site.release_never()
    assert not worker.is_alive()
    (only,) = json.loads(reports[0])["steps"]
    assert only["status"] == "error" and only["data"] is None, only
    assert only["error"].startswith(("Navigation failed: ", "Browser not available: ")), only


def test_window_sizes_below_the_minimum_are_refused_at_start():
    rt = QelRuntime()
    before = browser_children()
    for width, height in [(0, 0), (99, 720), (1280, 99), (1280, 16385)]:
        with pytest.raises(RuntimeError) as e:
            rt.browser_run('{"operations": []}', width, height)
        assert str(e.value) == ("launch chrome: Browser not available: Config error: window size %dx%d is outside "
                                "100x100 to 16384x16384" % (width, height))
    assert browser_children() == before
    try:
        steps = steps_of_sized(rt, 100, 100, {"op": "navigate", "url": "data:text/html,<button>Small</button>"},
                               {"op": "observe"})
        assert [s["status"] for s in steps] == ["ok", "ok"], steps
        assert '"Small"' in steps[1]["data"]["summary"]
    finally:
        rt.browser_close()


def steps_of_sized(rt, width, height, *ops):
    return json.loads(rt.browser_run(json.dumps({"operations": list(ops)}), width, height))["steps"]


def test_observe_returns_every_element_or_says_the_page_is_too_large(site, monkeypatch):
    rt = QelRuntime()
    try:
        counts = {}
        for n in (10, 11, 3000):
            steps = steps_of(rt, {"op": "navigate", "url": site.url("/many?n=%d" % n)}, {"op": "observe"})
            counts[n] = steps[1]["data"]["element_count"]
            summary = steps[1]["data"]["summary"]
        # Every button adds the same elements, whatever the page's size.
        assert counts[3000] - counts[10] == (counts[11] - counts[10]) * 2990, counts
        # The Visible Text section is capped and says what it left out.
        assert len(summary.encode()) < 40000
        assert re.search(r"\n  \.\.\. and \d+ more texts left out \(\d+ bytes\)\n\n## Interactive Elements\n", summary)
        assert summary.endswith("  ... and 2950 more interactive elements\n")
    finally:
        rt.browser_close()

    # With no time to read the page, observe fails and says why; the page is
    # not left busy with what it was asked.
    monkeypatch.setenv("QEL_BROWSER_OBSERVE_TIMEOUT_MS", "1")
    rt = QelRuntime()
    try:
        steps = steps_of(rt, {"op": "navigate", "url": site.url("/many?n=3000")}, {"op": "observe"},
                         {"op": "navigate", "url": site.url("/login")})
        assert steps[1]["status"] == "error", steps
        assert steps[1]["error"].startswith("Accessibility tree extraction failed: the page is too large to read "
                                            "within 1 ms (QEL_BROWSER_OBSERVE_TIMEOUT_MS)"), steps
        assert len(steps) == 2
        steps = steps_of(rt, {"op": "navigate", "url": site.url("/login")})
        assert steps[0]["status"] == "ok" and steps[0]["duration_ms"] < 10000, steps
    finally:
        rt.browser_close()


LEAVE_WITHOUT_CLOSE = textwrap.dedent("""
    import json, os, signal, sys
    import qel_native
    rt = qel_native.QelRuntime()
    script = {"operations": [{"op": "navigate", "url": "data:text/html,<title>t</title><h1>hello</h1>"},
                             {"op": "observe"}]}
    steps = json.loads(rt.browser_run(json.dumps(script)))["steps"]
    assert [s["status"] for s in steps] == ["ok", "ok"], steps
    if sys.argv[1] == "killed":
        os.kill(int(sys.argv[2]), 0)  # the test's own pid: just a check that argv came through
        me = str(os.getpid())
        for pid in os.listdir("/proc"):
            try:
                fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[1] == me and fields[0] != "Z":
                os.kill(int(pid), signal.SIGKILL)
    print("leaving", flush=True)
""")


@pytest.fixture
def short_tmp():
    """A private temporary folder with a short path: Chromium's sockets live
    under it, and a socket's path may not be longer than 107 bytes."""
    path = tempfile.mkdtemp(dir="/tmp")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


@pytest.mark.parametrize("how", ["exit", "killed"])
def test_no_folders_are_left_when_python_exits_without_close(short_tmp, how):
    env = dict(os.environ, TMPDIR=short_tmp)
    out = subprocess.run([sys.executable, "-c", LEAVE_WITHOUT_CLOSE, how, str(os.getpid())], capture_output=True,
                         text=True, timeout=120, env=env)
    assert out.stdout.strip() == "leaving", out.stderr
    assert sorted(os.listdir(short_tmp)) == [], subprocess.run(["find", short_tmp], capture_output=True, text=True, timeout=60).stdout[:3000]


# ------------------------------------------- pages that stop answering or crash


def nav(site, path):
    return {"op": "navigate", "url": site.url(path)}


def statuses(steps):
    return [s["status"] for s in steps]


def test_a_page_that_stops_answering_is_freed_and_the_next_step_works(site, monkeypatch, capsys):
    """A script that never yields (after load, on a click) fails only the step
    that met it, with what happened, and never the steps after it."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    stopped = "the page stopped responding (no answer within 1000 ms, QEL_BROWSER_UNRESPONSIVE_MS); its script was stopped"
    before = browser_children()
    rt = QelRuntime()
    took = {}

    def looping(*ops):
        site.hold()
        steps = steps_of(rt, *ops)
        assert statuses(steps) == ["ok"] * len(ops), steps
        site.go()
        return steps

    try:
        # Loops after load: the next navigate, to the same site, frees it and goes.
        assert statuses(looping(nav(site, "/loop-after"))) == ["ok"]
        steps = steps_of(rt, nav(site, "/small"), {"op": "observe"})
        assert statuses(steps) == ["ok", "ok"] and steps[1]["data"]["title"] == "Small", steps
        took["navigate away from a looping page"] = steps[0]["duration_ms"]

        # Observe on it says so (not that the page is too large); the page is itself again.
        looping(nav(site, "/loop-after"))
        steps = steps_of(rt, {"op": "observe"}, {"op": "observe"})
        assert steady(compact({"steps": steps})) == compact({"steps": [step("observe", error=(
            "Accessibility tree extraction failed: " + stopped))]})
        took["observe on a looping page"] = steps[0]["duration_ms"]
        steps = steps_of(rt, {"op": "observe"})
        assert statuses(steps) == ["ok"] and steps[0]["data"]["title"] == "Loop after load", steps

        # A click whose handler never returns.
        steps = steps_of(rt, nav(site, "/loop-on-click"), {"op": "observe"})
        button = element_id(steps[1]["data"]["summary"], "button", "Loop")
        steps = steps_of(rt, {"op": "click", "element_id": button}, {"op": "observe"})
        assert [(s["status"], s["error"]) for s in steps] == [("error", "Input injection failed: " + stopped)], steps
        took["click into a loop"] = steps[0]["duration_ms"]
        assert statuses(steps_of(rt, {"op": "observe"})) == ["ok"]

        # A click whose handler sets a loop going that has the page as soon
        # as the click has been answered: our listener told that the press,
        # its release and the click came to the button, so the click is ok
        # without asking the page anything more (no script of the page's is
        # stopped within it, unseen), and the next step meets the loop and
        # says so.
        steps = steps_of(rt, nav(site, "/loop-on-click?later=1"), {"op": "observe"})
        button = element_id(steps[1]["data"]["summary"], "button", "Loop")
        steps = steps_of(rt, {"op": "click", "element_id": button}, {"op": "observe"})
        assert [(s["status"], s["error"]) for s in steps] == [
            ("ok", None), ("error", "Accessibility tree extraction failed: " + stopped)], steps
        assert statuses(steps_of(rt, {"op": "observe"})) == ["ok"]

        # (A page that loops while it loads, or whose renderer hangs, is
        # still loading: test_browser_pages.py.)

        # The same browser all along.
        assert len(browser_children() - before) == 1
    finally:
        rt.browser_close()
    assert browser_children() - before == set()
    with capsys.disabled():
        print("\nrecovery times (ms): %s" % took)


def test_a_crash_is_told_by_its_own_step_and_later_steps_run_on_a_new_page(site, monkeypatch):
    monkeypatch.setenv("QEL_BROWSER_ALLOW_SCHEMES", "chrome")
    crashed = "Browser not available: the page crashed; a blank page was opened in its place"
    before = browser_children()
    rt = QelRuntime()
    try:
        for _ in range(4):
            steps = steps_of(rt, nav(site, "/small"), {"op": "navigate", "url": "chrome://crash"}, {"op": "observe"})
            assert [(s["status"], s["error"]) for s in steps] == [("ok", None), ("error", crashed)], steps
            # At once after: nothing of the crash is left for the next steps.
            steps = steps_of(rt, nav(site, "/small"), {"op": "observe"})
            assert statuses(steps) == ["ok", "ok"] and steps[1]["data"]["title"] == "Small", steps
        assert len(browser_children() - before) == 1
    finally:
        rt.browser_close()
    assert browser_children() - before == set()


@pytest.mark.parametrize("path,role,name,title", [("/blank-to", "link", "Onward", "Links"),
                                                   ("/opens", "button", "Open", "Opens")])
def test_a_crash_of_a_tab_the_page_opened_gives_the_page_under_it_back(site, monkeypatch, path, role, name, title):
    """A tab (a target=_blank link) or a window (window.open) of another
    site, so in a renderer of its own, that the page opened crashes: it is
    closed, as one that closed itself, and the next steps act on the page
    that opened it, the same tab with all that was done there: a blank page
    in its place would have closed every other tab with it."""
    monkeypatch.setenv("QEL_BROWSER_ALLOW_SCHEMES", "chrome")
    other_site = site.url("/small").replace("127.0.0.1", "localhost")
    rt = QelRuntime()
    try:
        for round_ in range(2):
            steps = steps_of(rt, nav(site, "%s?to=%s" % (path, other_site)), {"op": "observe"})
            assert statuses(steps) == ["ok", "ok"], steps
            element = element_id(steps[1]["data"]["summary"], role, name)
            steps = steps_of(rt, {"op": "click", "element_id": element}, {"op": "observe"},
                             {"op": "navigate", "url": "chrome://crash"}, {"op": "observe"})
            assert [(s["status"], s["error"]) for s in steps] == [
                ("ok", None), ("ok", None),
                ("error", "Browser not available: the page crashed; it was closed, and the next steps act on the "
                          "page under it")], (round_, steps)
            assert steps[1]["data"]["title"] == "Small", (round_, steps)
            steps = steps_of(rt, {"op": "observe"}, {"op": "scroll", "delta_y": 100}, {"op": "observe"})
            assert statuses(steps) == ["ok"] * 3, (round_, steps)
            assert steps[0]["data"]["title"] == steps[2]["data"]["title"] == title, (round_, steps)
            # The page under it, not one opened again in its place.
            assert urlparse(steps[2]["data"]["url"]).path == path, (round_, steps)
    finally:
        rt.browser_close()


@pytest.mark.parametrize("role,name", [("link", "Onward"), ("button", "Open")])
def test_a_tab_the_page_opened_that_crashed_between_steps_leaves_a_navigate_the_page_under_it(site, role, name):
    """A tab or window of another site that the page opened crashes between
    two runs, and the next step is a navigate: the crashed tab is closed
    and the page that opened it kept, with what was done there, and the
    navigate tells the crash; a new page in place of the crashed one would
    have closed every tab."""
    crashed = "Browser not available: the page crashed; it was closed, and the next steps act on the page under it"
    heavy = site.url("/heavy?mb=240").replace("127.0.0.1", "localhost")
    rt = QelRuntime()
    try:
        for round_ in range(2):
            steps = steps_of(rt, nav(site, "/opens-both?to=" + heavy), {"op": "observe"})
            assert statuses(steps) == ["ok", "ok"], steps
            summary = steps[1]["data"]["summary"]
            steps = steps_of(rt, {"op": "click", "element_id": element_id(summary, "button", "Press")},
                             {"op": "click", "element_id": element_id(summary, role, name)}, {"op": "observe"})
            assert statuses(steps) == ["ok"] * 3 and steps[2]["data"]["title"] == "Heavy", (round_, steps)
            # The tab's own renderer (another site's) is the one that holds
            # its 240 MB.
            browser = min(int(p) for p in browser_children())
            held = renderers_holding(browser, 200)
            assert len(held) == 1, held
            os.kill(held[0], signal.SIGKILL)
            while held[0] in renderers_of(browser):
                time.sleep(0.05)
            steps = steps_of(rt, nav(site, "/small"), {"op": "observe"})
            assert [(s["status"], s["error"]) for s in steps] == [("error", crashed)], (round_, steps)
            steps = steps_of(rt, {"op": "observe"})
            assert steps[0]["data"]["title"] == "Pressed 1", (round_, steps)
            assert urlparse(steps[0]["data"]["url"]).path == "/opens-both", (round_, steps)
            steps = steps_of(rt, nav(site, "/small"), {"op": "observe"})
            assert statuses(steps) == ["ok", "ok"] and steps[1]["data"]["title"] == "Small", (round_, steps)
    finally:
        rt.browser_close()


@pytest.mark.parametrize("when", ["before its take-in", "during its take-in"])
def test_a_window_that_crashed_with_the_window_that_opened_it_gives_the_page_under_both_back(site, when):
    """A window of another site opens a window of its own site, which shares
    its renderer, and whose server holds its page; that renderer ends before
    or while the second window is taken in: both windows are closed, and the
    steps act on the page under them at once, told in one error."""
    both = ("Browser not available: the tab or window the page opened (%s) crashed with the page that opened it; "
            "both were closed, and the next steps act on the page under them"
            % site.url("/held-head").replace("127.0.0.1", "localhost"))
    heavy = site.url("/heavy?mb=240&to=/held-head").replace("127.0.0.1", "localhost")
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/opens-both?to=" + quote(heavy, safe="")), {"op": "observe"})
        assert statuses(steps) == ["ok", "ok"], steps
        summary = steps[1]["data"]["summary"]
        steps = steps_of(rt, {"op": "click", "element_id": element_id(summary, "button", "Press")},
                         {"op": "click", "element_id": element_id(summary, "button", "Open")}, {"op": "observe"})
        assert statuses(steps) == ["ok"] * 3 and steps[2]["data"]["title"] == "Heavy", steps
        steps = steps_of(rt, {"op": "click", "element_id": element_id(steps[2]["data"]["summary"], "button", "Open")})
        assert statuses(steps) == ["ok"], steps
        assert site.server.head_started.wait(60), "the second window did not ask for its page"
        browser = min(int(p) for p in browser_children())
        held = renderers_holding(browser, 200)
        assert len(held) == 1, held
        report = {}
        if when == "during its take-in":
            # The observe takes the second window in, waiting for its load,
            # which the server holds until the renderer has ended.
            taker = threading.Thread(target=lambda: report.update(steps=steps_of(rt, {"op": "observe"})))
            taker.start()
        os.kill(held[0], signal.SIGKILL)
        while held[0] in renderers_of(browser):
            time.sleep(0.05)
        if when == "during its take-in":
            taker.join(120)
        else:
            report["steps"] = steps_of(rt, {"op": "observe"})
        assert [(s["status"], s["error"]) for s in report["steps"]] == [("error", both)], report
        site.server.head_release.set()
        steps = steps_of(rt, {"op": "observe"})
        assert statuses(steps) == ["ok"] and steps[0]["data"]["title"] == "Pressed 1", steps
        assert urlparse(steps[0]["data"]["url"]).path == "/opens-both", steps
    finally:
        site.server.head_release.set()
        rt.browser_close()


def test_a_size_given_to_a_running_browser_is_applied(site):
    rt = QelRuntime()

    def shown(width=None, height=None):
        report = rt.browser_run(json.dumps({"operations": [nav(site, "/size"), {"op": "observe"}]}), width, height)
        steps = json.loads(report)["steps"]
        assert statuses(steps) == ["ok", "ok"], steps
        return re.search(r"viewport=(\d+x\d+)", steps[1]["data"]["summary"]).group(1)

    before = browser_children()
    try:
        assert shown(800, 600) == "800x600"
        assert shown(1024, 768) == "1024x768"
        assert shown(900) == "900x768"
        assert shown() == "900x768"
        with pytest.raises(RuntimeError) as e:
            rt.browser_run('{"operations": []}', 99, 768)
        assert str(e.value) == ("resize window: Browser not available: Config error: window size 99x768 is outside "
                                "100x100 to 16384x16384")
        assert shown() == "900x768"
        assert len(browser_children() - before) == 1
    finally:
        rt.browser_close()
    assert browser_children() - before == set()
