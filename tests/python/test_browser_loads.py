"""Real Chromium on pages that load after a click, a submit or a key, and on
a page busy with what an earlier step asked (served on 127.0.0.1 by
browser_site): a step that meets a page loading waits for it by the
navigation's time limit, an observe reports one document, and a page busy
with our own request is not taken for a hung one."""
import re
import time
from urllib.parse import quote, urlparse

import pytest

from qel_native import QelRuntime

from browser_site import nav, outcomes, site, steps_of  # noqa: F401 (site: the fixture)


def element_id(summary, role, name):
    return re.search(r'\[(el_\d+)\] %s "%s"' % (role, name), summary).group(1)


# What starts the load, and the step that meets it. A link's navigation
# begins inside the click; a form's begins a moment after the click or the
# key that submits it, so those wait until the address changes first.
STARTS = {
    "link": lambda ids: [{"op": "click", "element_id": ids["Onward"]}],
    "submit button": lambda ids: [{"op": "click", "element_id": ids["Submit"]},
                                  {"op": "wait", "condition": "url_changed", "timeout_ms": 20000}],
    "Enter in the form": lambda ids: [{"op": "type", "element_id": ids["Time"], "text": "0"},
                                      {"op": "keypress", "key": "Enter"},
                                      {"op": "wait", "condition": "url_changed", "timeout_ms": 20000}],
}
CASES = [
    ("link", {"op": "observe"}),
    ("link", {"op": "scroll", "delta_y": 100}),
    ("link", {"op": "keypress", "key": "a"}),
    ("submit button", {"op": "observe"}),
    ("Enter in the form", {"op": "observe"}),
]


def test_a_page_that_loads_after_a_click_or_a_key_is_waited_for(site, monkeypatch):
    """The page reached by a link, a submit button or Enter runs a load script
    for 3 s, three times the responsiveness limit: the next step (an observe,
    a scroll, a key) waits for the load, by the navigation's limit, and the
    script runs to its end (it sets the title to "done")."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        for start, step in CASES:
            steps = steps_of(rt, nav(site, "/links?ms=3000"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            summary = steps[1]["data"]["summary"]
            ids = {"Onward": element_id(summary, "link", "Onward"), "Submit": element_id(summary, "button", "Submit"),
                   "Time": element_id(summary, "text_input", "Time")}
            ops = STARTS[start](ids) + [step]
            steps = steps_of(rt, *ops)
            assert outcomes(steps) == [("ok", None)] * len(ops), (start, step, steps)
            steps = steps_of(rt, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)], (start, step, steps)
            data = steps[0]["data"]
            assert (data["title"], urlparse(data["url"]).path) == ("done", "/work"), (start, step, data)
    finally:
        rt.browser_close()


def test_an_observe_reports_one_document(site):
    """An observe at once after a submit, while the page goes from a form of
    3,000 buttons (slow to read) to a page whose load script works for 1.5 s:
    its title, address and elements are all of one document."""
    rt = QelRuntime()
    try:
        for _ in range(4):
            steps = steps_of(rt, nav(site, "/links?ms=1500&pad=3000"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            submit = element_id(steps[1]["data"]["summary"], "button", "Submit")
            steps = steps_of(rt, {"op": "click", "element_id": submit}, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            data = steps[1]["data"]
            seen = (data["title"], urlparse(data["url"]).path, "(text) Working\n" in data["summary"],
                    '"Onward"' in data["summary"])
            assert seen in [("done", "/work", True, False), ("Links", "/links", False, True)], data
    finally:
        rt.browser_close()


def test_a_page_busy_with_a_read_that_ran_out_of_time_is_not_hung(site, monkeypatch):
    """An observe that finds a static page of many elements too large to read
    in its time leaves the browser building the page's tree; the next step
    waits for that work instead of taking the page for a hung one and
    replacing it."""
    monkeypatch.setenv("QEL_BROWSER_OBSERVE_TIMEOUT_MS", "1000")
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/divs?n=%d" % DIVS), {"op": "observe"})
        assert outcomes(steps) == [("ok", None), (
            "error", "Accessibility tree extraction failed: the page is too large to read within 1000 ms "
                     "(QEL_BROWSER_OBSERVE_TIMEOUT_MS)")], steps
        steps = steps_of(rt, {"op": "scroll", "delta_y": 300},
                         {"op": "wait", "condition": "url_changed", "timeout_ms": 200})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        # The same page: not closed, no blank page in its place.
        assert steps[1]["data"]["success"] is False, steps
    finally:
        rt.browser_close()


DIVS = 40000


@pytest.mark.parametrize("start", ["click", "keypress"])
def test_a_page_that_began_a_load_and_loops_is_freed_within_the_limit(site, monkeypatch, start):
    """A click or a key whose handler begins a load that brings no new document
    (the server answers 204) and then loops: the step's input waits behind
    the loop while the load begins and ends, the step asks whether the page
    answers, and the page, silent, is freed as a page that stopped
    responding. Its own unanswered question is no work of ours the page is
    busy with: the step ends within about the responsiveness limit and that
    question's second, not after waiting for the question as for our work
    (two more limits; 10 s here)."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "3000")
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/load-then-loop"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        op = ({"op": "click", "element_id": element_id(steps[1]["data"]["summary"], "button", "Loop")}
              if start == "click" else {"op": "keypress", "key": "a"})
        begun = time.monotonic()
        steps = steps_of(rt, op)
        took = time.monotonic() - begun
        assert outcomes(steps) == [("error", "Input injection failed: the page stopped responding (no answer within "
                                             "3000 ms, QEL_BROWSER_UNRESPONSIVE_MS); its script was stopped")], steps
        assert site.server.looping.is_set()
        # Waiting for its own question as for our work takes three limits
        # (9 s and more); the margin below that is for a busy machine.
        assert took < 8.5, took
        # Freed: the page answers again.
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)], steps
        assert steps[0]["data"]["title"] == "Load then loop", steps
    finally:
        rt.browser_close()


@pytest.mark.timeout(150)
def test_a_page_that_keeps_beginning_loads_is_judged_from_the_first(site):
    """A link leads to a page that never finishes loading and goes on to
    another such page every second: the scroll after the click waits by the
    navigation's limit counted from the first load it saw, not from each new
    one, then has the loading stopped and scrolls the page, which answers."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/links?to=/relay%3Fms%3D1000"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        onward = element_id(steps[1]["data"]["summary"], "link", "Onward")
        steps = steps_of(rt, {"op": "click", "element_id": onward},
                         {"op": "wait", "condition": "url_changed", "timeout_ms": 20000})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        steps = steps_of(rt, {"op": "scroll", "delta_y": 100})
        assert outcomes(steps) == [("ok", None)], steps
    finally:
        rt.browser_close()


@pytest.mark.timeout(150)
def test_the_waits_of_one_step_share_the_navigation_limit(site):
    """A link leads to a page that loads for 15 s; the observe after the click
    waits for it, reads it, and meets the page going on to one that never
    finishes loading (begun by the read itself). The observe's second wait
    has only what is left of the navigation's limit, counted from the first
    load the step found: the loading is stopped and the new page read about
    30 s after the click, not 30 s after the second load began (45 s)."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/links?to=/slow-then-leave%3Fms%3D15000"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        onward = element_id(steps[1]["data"]["summary"], "link", "Onward")
        begun = time.monotonic()
        steps = steps_of(rt, {"op": "click", "element_id": onward}, {"op": "observe"})
        took = time.monotonic() - begun
        assert outcomes(steps) == [("ok", None)] * 2, steps
        assert (steps[1]["data"]["title"], urlparse(steps[1]["data"]["url"]).path) == ("Never", "/never"), steps
        assert site.server.never_started.is_set()
        assert 15 <= took < 38, took
    finally:
        rt.browser_close()


@pytest.mark.timeout(150)
@pytest.mark.parametrize("when", ["onload", "after"])
def test_a_page_whose_load_ends_near_the_limit_is_judged_by_its_answers(site, monkeypatch, when):
    """A link leads to a page that loads for 18 s; the observe after the
    click reads it and meets it going on to a page whose resources take 8 s
    more, less than what is left of the navigation's limit, and which then
    works for 6 s, within the responsiveness limit (10 s here) but beyond
    the navigation's limit: in its load event handler (its load ends only
    when that returns), or just after its load. Its resources are all in: at
    the end of the limit it is judged by its answers, as a page that is not
    loading, and read once its work is done, rather than stopped and freed
    as one that did not finish loading."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "10000")
    rt = QelRuntime()
    try:
        onward = "/slow-then-leave?ms=18000&to=" + quote("/slow-then-work?ms=8000&work=6000&when=" + when, safe="")
        steps = steps_of(rt, nav(site, "/links?to=" + quote(onward, safe="")), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        link = element_id(steps[1]["data"]["summary"], "link", "Onward")
        begun = time.monotonic()
        steps = steps_of(rt, {"op": "click", "element_id": link}, {"op": "observe"})
        took = time.monotonic() - begun
        assert outcomes(steps) == [("ok", None)] * 2, steps
        data = steps[1]["data"]
        assert (data["title"], urlparse(data["url"]).path) == ("Worked", "/slow-then-work"), data
        assert took < 60, took
    finally:
        rt.browser_close()


def test_a_wait_that_ran_out_on_a_looping_page_leaves_no_work_behind(site, monkeypatch):
    """A wait for the page to load, whose time runs out while the page's
    script loops, gives up its question about the document's state: that
    question was asked only to learn the page's state, no work of ours the
    page is busy with. The key after it meets the loop and fails as a page
    that stopped responding, and the page is read again once its loop is
    stopped. (How long the key takes is not bounded here: a time bound fails
    on a loaded machine; the wait is measured beside busy loops instead.)"""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "4000")
    rt = QelRuntime()
    try:
        site.hold()
        steps = steps_of(rt, nav(site, "/loop-after"))
        assert outcomes(steps) == [("ok", None)], steps
        site.go()
        steps = steps_of(rt, {"op": "wait", "condition": "page_loaded", "timeout_ms": 300})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["success"] is False, steps
        steps = steps_of(rt, {"op": "keypress", "key": "a"})
        assert outcomes(steps) == [("error", "Input injection failed: the page stopped responding (no answer within "
                                             "4000 ms, QEL_BROWSER_UNRESPONSIVE_MS); its script was stopped")], steps
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Loop after load", steps
    finally:
        rt.browser_close()


@pytest.mark.parametrize("how,ms,pad", [("push", 50, 0), ("replace", 50, 0), ("hash", 50, 0),
                                         ("push", 10, 300), ("replace", 10, 300), ("hash", 10, 300)])
def test_an_address_changed_within_the_document_is_no_other_document(site, how, ms, pad):
    """A page that changes its address within its document every 50 ms,
    more often than an observe takes to read it, or every 10 ms while a
    slower read (300 buttons) is under way: each observe reads it, as one
    document. The browser tells that a load began a few milliseconds before
    it tells that it only changed the address: read at such a moment, the
    page is not one loading another document."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/address?how=%s&ms=%d&pad=%d" % (how, ms, pad)))
        assert outcomes(steps) == [("ok", None)], steps
        for _ in range(3):
            steps = steps_of(rt, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)], steps
            assert steps[0]["data"]["title"] == "Address", steps
    finally:
        rt.browser_close()


def test_a_navigate_is_not_settled_by_the_load_of_the_page_it_leaves(site):
    """A navigate asked while the page's own navigation has brought in a page
    still loading, whose load ends after the navigate was sent and before
    its document comes in: that load is the page's being left. The
    navigate is ok once its own document has loaded (its image, answered
    after a second, before the next navigate reaches the server), at the
    address asked."""
    rt = QelRuntime()
    try:
        for round_ in range(3):
            for event in ("previous_go", "previous_image", "previous_target", "previous_loaded"):
                getattr(site.server, event).clear()
            assert outcomes(steps_of(rt, nav(site, "/previous"))) == [("ok", None)]
            site.server.previous_go.set()
            assert site.server.previous_image.wait(30), "the page did not go on to /previous-loading"
            site.server.seen.clear()
            steps = steps_of(rt, nav(site, "/previous-target"), nav(site, "/small"))
            assert outcomes(steps) == [("ok", None)] * 2, (round_, steps)
            assert urlparse(steps[0]["data"]["url"]).path == "/previous-target", (round_, steps)
            order = [p for p in site.server.seen if p in ("/previous-target-image answered", "/small")]
            assert order == ["/previous-target-image answered", "/small"], (round_, site.server.seen)
    finally:
        rt.browser_close()


@pytest.mark.parametrize("target", ["/no-content", "/download"])
def test_a_navigate_that_brings_no_document_over_a_page_still_loading_fails_as_its_own(site, target):
    """The page being left is still at work on its own load (its image is
    held) when a navigate to an address that brings no document (a 204, a
    download) is asked: the browser aborts it, and no navigation of the
    page's is on its way to take its place. It fails as its own, net::ERR_ABORTED,
    rather than being taken for one another navigation replaced and
    waiting on the page's own load up to the navigation's limit, to fail
    saying that load did not finish."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/links?to=/relay%3Fms%3D600000"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        onward = element_id(steps[1]["data"]["summary"], "link", "Onward")
        steps = steps_of(rt, {"op": "click", "element_id": onward},
                         {"op": "wait", "condition": "url_changed", "timeout_ms": 20000})
        assert outcomes(steps) == [("ok", None)] * 2 and steps[1]["data"]["success"] is True, steps
        steps = steps_of(rt, nav(site, target))
        assert outcomes(steps) == [("error", "Navigation failed: net::ERR_ABORTED")], steps
    finally:
        rt.browser_close()
