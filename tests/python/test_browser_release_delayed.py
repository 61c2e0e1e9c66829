"""A click whose release reaches the browser only after the page has run
what its press queued: each release is held back half a second by a
preloaded shim (delay_shim.c) in a process of its own. What the page lays
over the element in that time, once the press is over, takes the release,
as a hand's would if the page were that quick: the click fails naming it,
whether the element lies in an open component or in a closed one (shown
to the window as the component), and whether our listener sees the
release or the page stops it first."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import SANITIZE

pytestmark = pytest.mark.skipif(bool(SANITIZE), reason="a preloaded shim does not go with the sanitizers' runtime")

HERE = Path(__file__).resolve().parent

# The /component queries clicked, on pages served by the click test's own
# server; the child prints, for each, the step and what the page logged.
CHILD = r"""
import json, sys, threading
from http.server import ThreadingHTTPServer
sys.path.insert(0, sys.argv[1])
import test_browser_click_target as pages
from qel_native import QelRuntime

server = ThreadingHTTPServer(("127.0.0.1", 0), pages.Handler)
server.reports, server.typed, server.held = [], [], threading.Event()
threading.Thread(target=server.serve_forever, daemon=True).start()
server.origin = "http://127.0.0.1:%d" % server.server_address[1]
rt = QelRuntime()
out = {}
try:
    for query in json.loads(sys.argv[2]):
        ids = pages.opened(rt, server, "/component" + query)
        step = pages.steps_of(rt, {"op": "click", "element_id": ids["Buy"]})[0]
        out[query] = {"id": ids["Buy"], "status": step["status"], "error": step["error"] or "",
                      "log": pages.reported(rt, server, ids)["log"]}
finally:
    rt.browser_close()
print(json.dumps(out), flush=True)
"""

# (the /component query, whether the step is ok)
CASES = {
    "the release comes to what the press's task laid over it, in a closed component": ("?cover=later", False),
    "the same, the release stopped by the page": ("?cover=later&stop=up", False),
    "the release comes to what the press's task laid over it, in an open component": ("?cover=later&mode=open",
                                                                                      False),
    "the same, the release stopped by the page, in an open component": ("?cover=later&mode=open&stop=up", False),
    # Laid as the release comes, after the browser found Buy under it.
    "the page lays it over as the release comes": ("?cover=up", True),
}


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    out = tmp_path_factory.mktemp("shim") / "delay_shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(out), str(HERE / "delay_shim.c"), "-ldl"], check=True)
    return out


@pytest.fixture(scope="module")
def clicked(shim):
    env = dict(os.environ, LD_PRELOAD=str(shim), QEL_DELAY_WRITES_WITH="mouseReleased", QEL_DELAY_WRITES_MS="500")
    queries = [query for query, _ in CASES.values()]
    done = subprocess.run([sys.executable, "-c", CHILD, str(HERE), json.dumps(queries)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_release_held_back_comes_to_what_the_page_laid_over_the_element_after_its_press(clicked, case):
    query, ok = CASES[case]
    got = clicked[query]
    inside = [e for e in got["log"] if "inside" in e]
    if ok:
        assert got["status"] == "ok", got
        assert inside == ["click inside buy"], got
        return
    assert got["status"] == "error", got
    assert got["error"].startswith(
        "Input injection failed: '%s' was covered before its press was let go" % got["id"]), got
    assert 'button "Upsell"' in got["error"] and "'%s' was pressed but not clicked" % got["id"] in got["error"], got
    # Neither button had a click: the browser's went to what holds both.
    assert inside == [], got
