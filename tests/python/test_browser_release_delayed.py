"""A click whose release reaches the browser only after the page has run
what its press queued: each release is held back half a second by a
preloaded shim (delay_shim.c) in a process of its own. What the page lays
over the element in that time, once the press is over, takes the release,
as a hand's would if the page were that quick: the click fails naming it,
whether the element lies in an open component or in a closed one (shown
to the window as the component), whether our listener sees the release or
the page stops it first, takes the cover away on its click, or sends
itself on at once."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import SANITIZE

pytestmark = pytest.mark.skipif(bool(SANITIZE), reason="a preloaded shim does not go with the sanitizers' runtime")

HERE = Path(__file__).resolve().parent

# Each case: the /component query, the buttons clicked first, one observe
# before each; the child prints, for each, Buy's click step, the page
# shown after it and, if it is still the component, what the page logged.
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
    for case, (query, first) in json.loads(sys.argv[2]).items():
        ids = pages.opened(rt, server, "/component" + query)
        for name in first:
            pages.steps_of(rt, {"op": "click", "element_id": ids[name]})
            ids = pages.ids_of(pages.steps_of(rt, {"op": "observe"})[0]["data"]["summary"])
        step = pages.steps_of(rt, {"op": "click", "element_id": ids["Buy"]})[0]
        title = pages.steps_of(rt, {"op": "observe"})[0]["data"]["title"]
        out[case] = {"id": ids["Buy"], "status": step["status"], "error": step["error"] or "", "title": title,
                     "log": pages.reported(rt, server, ids)["log"] if title == "Component" else None}
finally:
    rt.browser_close()
print(json.dumps(out), flush=True)
"""

OK, TAKEN = None, ""
COVERED = "was covered before its press was let go"
ASTRAY = "was pressed but not clicked: the press reached '%s', but its release came to something else"
HIDDEN = "went out of sight before its press was let go"

# (the /component query, the buttons clicked first, the start of the
# error after the element's id; OK: ok, and Buy had the click; TAKEN: ok,
# what Buy's press set up had the release and the click)
CASES = {
    "the release comes to what the press's task laid over it, in a closed component": ("?cover=later", [], COVERED),
    "the same, the release stopped by the page": ("?cover=later&stop=up", [], COVERED),
    "the release comes to what the press's task laid over it, in an open component": (
        "?cover=later&mode=open", [], COVERED),
    "the same, the release stopped by the page, in an open component": ("?cover=later&mode=open&stop=up", [], COVERED),
    # Laid as the release comes, after the browser found Buy under it.
    "the page lays it over as the release comes": ("?cover=up", [], OK),
    # Buy's press has the component take the pointer: the release and the
    # click go to it, as a hand's would, whatever lies at the point.
    "its press has the component take the pointer": ("?capture=1&cover=later", [], TAKEN),
    "the same, the pointer taken and the release stopped by the page": ("?capture=1&cover=later&stop=up", [],
                                                                        TAKEN),
    # The page's click takes the cover away: the browser's click, which
    # went to what holds both, tells that the release missed Buy.
    "the release stopped by the page, whose click takes away what took it": (
        "?cover=later&stop=up&gone=1", [], ASTRAY),
    "the same, the cover taken away, in an open component": ("?cover=later&mode=open&stop=up&gone=1", [], ASTRAY),
    # The page sends itself on from the release it stopped: the document
    # pressed goes at once.
    "the release stopped by the page, which goes on to another page": ("?cover=later&stop=up&go=1", [], COVERED),
    "the same, the page gone on, in an open component": ("?cover=later&mode=open&stop=up&go=1", [], COVERED),
    # The cover is another closed component, one of whose buttons was
    # clicked before: its own box (not what its root holds) takes the
    # release, and it moves back on the release.
    "another closed component clicked before, its own box laid over it": ("?cover=other&dismiss=1", ["Other"],
                                                                           COVERED),
    # The press's task hides Buy: the release comes to what lies under it.
    "hidden by the press's task, in a closed component": ("?cover=hide", [], HIDDEN),
    "hidden by the press's task, in an open component": ("?cover=hide&mode=open", [], HIDDEN),
    # Buy was clicked in one closed component, then moved into another,
    # whose task lays Upsell (moved there too) over it.
    "a button moved into another closed component after a click": ("?cover=docked", ["Buy", "Move"], COVERED),
}


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    out = tmp_path_factory.mktemp("shim") / "delay_shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(out), str(HERE / "delay_shim.c"), "-ldl"], check=True)
    return out


@pytest.fixture(scope="module")
def clicked(shim):
    env = dict(os.environ, LD_PRELOAD=str(shim), QEL_DELAY_WRITES_WITH="mouseReleased", QEL_DELAY_WRITES_MS="500")
    cases = {case: [query, first] for case, (query, first, _) in CASES.items()}
    done = subprocess.run([sys.executable, "-c", CHILD, str(HERE), json.dumps(cases)], env=env,
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_release_held_back_comes_to_what_the_page_laid_over_the_element_after_its_press(clicked, case):
    query, first, error = CASES[case]
    got = clicked[case]
    went = "go=1" in query
    assert got["title"] == ("Hover" if went else "Component"), got
    inside = None if went else [e for e in got["log"] if "inside" in e]
    clicked_first = ["click inside " + name.lower() for name in first if name != "Move"]
    if error in (OK, TAKEN):
        assert got["status"] == "ok", got
        assert inside == clicked_first + (["click inside buy"] if error is OK else []), got
        return
    assert got["status"] == "error", got
    start = error % got["id"] if "%s" in error else error
    assert got["error"].startswith("Input injection failed: '%s' %s" % (got["id"], start)), got
    assert "so nothing was clicked" in got["error"] or "was pressed but not clicked" in got["error"], got
    # Neither button had a click: the browser's went to what holds both.
    assert inside in (None, clicked_first), got
