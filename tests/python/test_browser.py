"""browser_run and browser_close against real Chromium and a login site on
127.0.0.1. Few runtime objects (each launches a browser): one runs the whole
login road across two calls."""
import json
import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

from qel_native import QelRuntime

import browser_site
import keyring_service


@pytest.fixture
def site():
    s = browser_site.Site()
    try:
        yield s
    finally:
        s.stop()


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


def browser_children():
    """The ids of the live Chromium processes started directly by this process."""
    me = str(os.getpid())
    found = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if fields[1] == me and fields[0] != "Z" and comm.startswith("chrom"):
            found.add(pid)
    return found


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
    assert rt.browser_close() is None
    assert rt.browser_close() is None
    assert steady(run(rt, {"op": "observe"}, {"op": "navigate", "url": "about:blank"})) == compact(
        {"steps": [step("observe", error="Browser not available: Page closed")]})


def test_two_threads_first_call_launch_one_browser():
    rt = QelRuntime()
    before = browser_children()
    barrier = threading.Barrier(2)
    reports = []

    def first_call():
        barrier.wait()
        reports.append(rt.browser_run('{"operations": [{"op": "wait", "condition": "url_changed", "timeout_ms": 0}]}'))

    threads = [threading.Thread(target=first_call) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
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
        assert [s["data"] for s in steps[:4]] == [
            {"cookies_set": 1}, {"headers_set": 1}, {"items_set": 1, "origin": site.origin},
            {"url": site.url("/account")}]
        assert "  (text) cookie=ok header=ok\n" in steps[4]["data"]["summary"]
        assert "  (text) storage=ok\n" in steps[4]["data"]["summary"]
        for secret in (browser_site.COOKIE, browser_site.HEADER, browser_site.TOKEN):
            assert secret not in report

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
