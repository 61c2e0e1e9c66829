"""Real Chromium driven by two Python threads at once on one runtime (each a
caller of browser_run), on pages served on 127.0.0.1 from a thread of the
test process. A step of one caller may be under way on a window while the
other caller's step takes in a tab the window opened, and the window then
closes itself: the first step is judged by the page in front now, not by
whether its own call moved it there."""
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from qel_native import QelRuntime

from browser_site import outcomes, steps_of

# The page that opens the window. The window is on "localhost", another
# site: its renderer is its own, so the tab it opens (on 127.0.0.1) stays
# free while the window's main thread is held.
OPENER = """<!doctype html><title>Opener</title>
<button onclick="window.open('http://localhost:%d/window', 'w', 'width=600,height=400')">Open</button>"""

# A window whose field opens a tab at its first character (the click on the
# field before lets it) and, at its fifth, holds its main thread on
# /hold-key until the test lets it go, then closes the window.
WINDOW = """<!doctype html><title>Window</title><input aria-label="Field">
<script>let chars = 0;
document.querySelector('input').addEventListener('keypress', () => {
  chars += 1;
  if (chars === 1) window.open('http://127.0.0.1:%d/tab', '_blank');
  if (chars === 5) { const x = new XMLHttpRequest(); x.open('GET', '/hold-key', false); x.send(); window.close(); }
});</script>"""

# The tab: each character it gets is told to the server (/tab-key).
TAB = """<!doctype html><title>Tab</title><input aria-label="Tab field" autofocus>
<script>addEventListener('keypress', e => navigator.sendBeacon('/tab-key?k=' + e.key));</script>"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, ctype="text/html"):
        data = body.encode()
        try:
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass  # the page went away meanwhile

    def do_GET(self):
        s = self.server
        path = self.path.split("?")[0]
        if path == "/opener":
            self.answer(OPENER % s.port)
        elif path == "/window":
            self.answer(WINDOW % s.port)
        elif path == "/tab":
            self.answer(TAB)
        elif path == "/hold-key":
            s.key_held.set()
            s.release.wait(120)
            self.answer("", "text/plain")
        else:
            self.send_error(404)

    def do_POST(self):
        if self.path.startswith("/tab-key"):
            self.server.tab_keys.append(self.path.split("k=", 1)[1])
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer("", "text/plain")


@pytest.fixture
def callers_site():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.port = server.server_address[1]
    server.key_held = threading.Event()
    server.release = threading.Event()
    server.tab_keys = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.release.set()
        server.shutdown()
        server.server_close()
        thread.join()


def element_id(summary, role, name):
    found = re.search(r'\[(el_\d+)\] %s "%s"' % (role, re.escape(name)), summary)
    assert found, summary
    return found.group(1)


def test_a_step_whose_window_closed_after_the_other_caller_took_a_tab_in_is_judged_by_the_tab(
        callers_site, monkeypatch):
    """One caller types into a window, which opens a tab at the first
    character and holds at the fifth. The other caller's observe then takes
    the tab in (it is the page in front), and the window is let go: it closes
    itself with the text still being typed. The typing is ok (the window
    took its characters; no page is left for the rest), and none of it is
    sent again to the tab in front."""
    # The held window is judged only by the test's own events.
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "120000")
    site = callers_site
    rt = QelRuntime()
    try:
        origin = "http://127.0.0.1:%d" % site.port
        steps = steps_of(rt, {"op": "navigate", "url": origin + "/opener"}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        opened = element_id(steps[1]["data"]["summary"], "button", "Open")
        steps = steps_of(rt, {"op": "click", "element_id": opened}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2 and steps[1]["data"]["title"] == "Window", steps
        field = element_id(steps[1]["data"]["summary"], "text_input", "Field")

        typed = {}
        ops = [{"op": "click", "element_id": field}, {"op": "type", "element_id": field, "text": "x" * 1000}]
        typing = threading.Thread(target=lambda: typed.update(steps=steps_of(rt, *ops)))
        typing.start()
        assert site.key_held.wait(60), "the window's field did not hold"
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Tab", steps
        site.release.set()
        typing.join(120)
        assert not typing.is_alive()
        assert outcomes(typed["steps"]) == [("ok", None)] * 2, typed
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Tab", steps
        assert site.tab_keys == []
    finally:
        rt.browser_close()
