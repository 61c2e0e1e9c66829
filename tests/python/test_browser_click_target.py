"""Real Chromium on pages served on 127.0.0.1 from this test's own thread:
a line break typed, however the text spells it, is one Enter.

Every page logs the clicks and focus changes it gets; its Report button
(fixed at the top right, over everything) sends that log and its fields'
values to the server, which the test reads: a step that says ok did what
it says."""
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import pytest

from qel_native import QelRuntime

LOGGED = """<!doctype html><meta charset=utf-8><title>%s</title>
<style>body { margin: 0; font: 16px sans-serif } #report { position: fixed; top: 4px; right: 4px; z-index: 2147483647 }
%s</style>
<button id=report>Report</button>
%s
<script>
const log = [];
const named = n => n.closest ? (n.closest('[id]') || n).id || n.localName : n.nodeName;
addEventListener('click', e => { if (e.isTrusted && e.target.id !== 'report') log.push('click ' + named(e.target)); }, true);
addEventListener('focusin', e => log.push('focus ' + named(e.target)), true);
document.getElementById('report').onclick = () => {
  const values = {};
  for (const f of document.querySelectorAll('input, textarea'))
    values[f.id] = f.type === 'checkbox' ? String(f.checked) : f.value;
  const x = new XMLHttpRequest();
  x.open('POST', '/report', false);
  x.send(JSON.stringify({log, values}));
};
</script>"""

PAGES = {
    # A single-line field and a text area in a form that posts.
    "/typing": ("Typing", "",
                """<form method=post action=/typed><input id=line name=line aria-label=Line>
<textarea id=area name=area aria-label=Area></textarea></form>"""),
}

TYPED = "<!doctype html><title>Typed</title><h1>Typed</h1>"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_page(self, body):
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = urlparse(self.path).path
        if path not in PAGES:
            self.send_error(404)
            return
        self.send_page(LOGGED % PAGES[path])

    def do_POST(self):
        path = urlparse(self.path).path
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode("utf-8")
        if path == "/report":
            self.server.reports.append(json.loads(body))
            self.send_response(204)
            self.end_headers()
        elif path == "/typed":
            self.server.typed.append({k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()})
            self.send_page(TYPED)
        else:
            self.send_error(404)


@pytest.fixture(scope="module")
def server():
    s = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    s.reports, s.typed = [], []
    thread = threading.Thread(target=s.serve_forever, daemon=True)
    thread.start()
    s.origin = "http://127.0.0.1:%d" % s.server_address[1]
    try:
        yield s
    finally:
        s.shutdown()
        s.server_close()
        thread.join()


@pytest.fixture(scope="module")
def rt():
    runtime = QelRuntime()
    try:
        yield runtime
    finally:
        runtime.browser_close()


def steps_of(rt, *ops):
    return json.loads(rt.browser_run(json.dumps({"operations": list(ops)})))["steps"]


def ids_of(summary):
    """Element ids by name, from an observe's summary."""
    return {name: element for element, name in re.findall(r'\[(el_\d+)\] \S+ "([^"]*)"', summary)}


def opened(rt, server, path):
    """Navigates to `path` and observes it: the ids by name."""
    steps = steps_of(rt, {"op": "navigate", "url": server.origin + path}, {"op": "observe"})
    assert [s["status"] for s in steps] == ["ok", "ok"], steps
    return ids_of(steps[1]["data"]["summary"])


def reported(rt, server, ids):
    """What the page logged and its fields' values, as its Report button sends them."""
    before = len(server.reports)
    steps = steps_of(rt, {"op": "click", "element_id": ids["Report"]})
    assert [s["status"] for s in steps] == ["ok"], steps
    assert len(server.reports) == before + 1
    return server.reports[-1]


# Text typed into the text area: its value after.
AREA = {
    "\\n": ("one\ntwo\n\nthree", "one\ntwo\n\nthree"),
    "\\r\\n": ("one\r\ntwo\r\n\r\nthree", "one\ntwo\n\nthree"),
    "\\r": ("one\rtwo\r\rthree", "one\ntwo\n\nthree"),
    "mixed": ("a\r\n\nb\n\r\nc", "a\n\nb\n\nc"),
}


@pytest.mark.parametrize("spelt", sorted(AREA))
def test_a_line_break_typed_into_a_text_area_is_one_line_break(rt, server, spelt):
    text, value = AREA[spelt]
    ids = opened(rt, server, "/typing")
    steps = steps_of(rt, {"op": "type", "element_id": ids["Area"], "text": text})
    assert [s["status"] for s in steps] == ["ok"], steps
    assert reported(rt, server, ids)["values"] == {"line": "", "area": value}


@pytest.mark.parametrize("spelt", ["\n", "\r\n", "\r"])
def test_a_line_break_typed_into_a_single_line_field_submits_its_form_once(rt, server, spelt):
    ids = opened(rt, server, "/typing")
    before = len(server.typed)
    steps = steps_of(rt, {"op": "type", "element_id": ids["Line"], "text": "abc" + spelt}, {"op": "observe"})
    assert [s["status"] for s in steps] == ["ok", "ok"], steps
    assert steps[1]["data"]["title"] == "Typed"
    assert server.typed[before:] == [{"line": "abc", "area": ""}]
