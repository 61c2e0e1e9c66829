"""Real Chromium on pages that are slow, busy or hostile (served on 127.0.0.1
by browser_site): a page still loading is judged by the navigation's time
limit, a page held by its own script is freed and said to have stopped
responding, and dialogs are reported in bounded lists with the page that
opened them."""
import threading

import pytest

from qel_native import QelRuntime

from browser_site import nav, outcomes, site, steps_of  # noqa: F401 (site: the fixture)
from helpers import join


def stopped(ms):
    return "the page stopped responding (no answer within %d ms, QEL_BROWSER_UNRESPONSIVE_MS)" % ms


NOT_LOADED = "Navigation failed: the page did not finish loading within 30000 ms (the navigation's time limit)"
SCRIPT_STOPPED = "; its script was stopped"
REPLACED = "; it was closed and a blank page opened in its place"
LOADING_STOPPED = "; its loading was stopped"
SHOWN = ", and the page is shown as far as it loaded"


def test_slow_load_scripts_and_a_large_page_open(site):
    """A load script that works for longer than QEL_BROWSER_UNRESPONSIVE_MS
    (5 s by default) has not stopped responding, nor has a page of 150,000
    elements built by its script (run beside busy processors to see it)."""
    rt = QelRuntime()
    try:
        for ms in (6000, 10000):
            steps = steps_of(rt, nav(site, "/work?ms=%d" % ms), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            assert steps[1]["data"]["title"] == "done"
            assert steps[0]["duration_ms"] >= ms
        steps = steps_of(rt, nav(site, "/rows?n=150000"), {"op": "wait", "condition": "page_loaded",
                                                             "timeout_ms": 20000})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        assert steps[1]["data"]["success"] is True
    finally:
        rt.browser_close()


def test_a_page_with_a_style_attribute_of_a_megabyte_is_read(site):
    """Our look through the page's styles runs in the page, as its own
    script would: on a style attribute of a megabyte that names padding a
    hundred thousand times, it takes no longer than a pass through it, and
    the page is read."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/long-style?kb=1024"), {"op": "observe"}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 3, steps
        assert steps[2]["data"]["title"] == "Long style", steps
        assert '"Onward"' in steps[2]["data"]["summary"], steps
    finally:
        rt.browser_close()


def test_pages_that_never_load_fail_their_navigate_and_are_freed(site, monkeypatch):
    """A script that never yields while its page loads, a renderer stuck
    inside the engine, where no script can be stopped (its tab is replaced),
    alerts without end, a server that sends nothing and a frame whose server
    answers after the limit: each fails its navigate at the navigation's
    time limit, named (not at the responsiveness limit, nor as a request
    that timed out), is freed or has its navigation stopped (the late page never
    comes), and the next steps work without a word of the old page. Run side
    by side: each takes the whole 30 s."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    monkeypatch.setenv("QEL_BROWSER_ALLOW_SCHEMES", "chrome")
    cases = {
        "/loop-during": NOT_LOADED + SCRIPT_STOPPED,
        "chrome://hang": NOT_LOADED + REPLACED,
        "/alerts": None,  # checked below: its dialogs are in the error text, bounded
        "/held-head": NOT_LOADED + LOADING_STOPPED,
        # A frame whose server answers after the limit: the page is in front without it.
        "/framed?ms=35000": NOT_LOADED + LOADING_STOPPED + SHOWN,
    }
    results = {}
    dropped = {}
    barrier = threading.Barrier(len(cases), timeout=120)

    def case(where):
        rt = QelRuntime()
        try:
            assert steps_of(rt) == []  # launched
            barrier.wait()
            target = {"op": "navigate", "url": where} if where.startswith("chrome:") else nav(site, where)
            first = steps_of(rt, target, {"op": "observe"})
            if where == "/held-head":
                # The navigation that failed was stopped: the browser gave
                # up the request, and the page the server sends now is
                # never shown.
                dropped[where] = site.server.head_dropped.wait(30)
                site.server.head_release.set()
            after = steps_of(rt, {"op": "observe"}, nav(site, "/small"), {"op": "observe"})
            results[where] = (first, after)
        finally:
            rt.browser_close()

    threads = [threading.Thread(target=case, args=(where,)) for where in cases]
    for t in threads:
        t.start()
    join(*threads, timeout=300)
    assert sorted(results) == sorted(cases)
    for where, (first, after) in results.items():
        assert len(first) == 1 and first[0]["status"] == "error", (where, first)
        # Judged by the navigation's limit: not failed after the 1 s the
        # responsiveness limit gives.
        assert first[0]["duration_ms"] >= 30000, (where, first)
        if cases[where]:
            assert first[0]["error"] == cases[where], (where, first)
        assert [s["status"] for s in after] == ["ok"] * 3, (where, after)
        assert after[2]["data"]["title"] == "Small"
        assert not any("dialogs" in s["data"] for s in after), (where, after)
    assert dropped == {"/held-head": True}
    assert results["/held-head"][1][0]["data"]["url"] == "about:blank", results["/held-head"]
    error = results["/alerts"][0][0]["error"]
    dialog = ' (page dialog alert: "again")'
    assert error.startswith(NOT_LOADED), error
    assert error.count(dialog) == 3, error
    assert error.endswith(" more page dialogs)") and len(error) < 400, error


AT_WORK = ("the page is still at work on its own content (the browser's engine stayed busy with it 30000 ms "
           "longer while no script of the page ran); it was left as it is")


@pytest.mark.timeout(300)
def test_a_page_the_engine_is_at_work_on_is_left_and_one_that_waits_is_freed(site, monkeypatch):
    """Two pages silent at the navigation's limit with no script running. The
    browser's engine at work on the style of a page once it loaded (minutes
    of it) is a healthy page busy, as a very large page is on a busy
    machine: its navigate is ok (or, its load not over by the limit, fails
    with its loading stopped), and it is never closed: the next observe reads
    it or says it is still at work, left as it is. A page whose load script
    waits on its server that holds the answer uses no processor: it is
    stuck, and is freed (closed, a blank page in its place), as a page of
    alerts without end is. Run side by side: each takes the whole 30 s."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    cases = ("/restyle", "/waits")
    runtimes = {where: QelRuntime() for where in cases}
    results = {}
    try:
        def case(where):
            navigated = steps_of(runtimes[where], nav(site, where))
            results[where] = (navigated, steps_of(runtimes[where], {"op": "observe"}))

        threads = [threading.Thread(target=case, args=(where,)) for where in cases]
        for t in threads:
            t.start()
        join(*threads, timeout=250)
        navigated, observed = results["/restyle"]
        assert outcomes(navigated) in ([("ok", None)], [("error", NOT_LOADED + LOADING_STOPPED + SHOWN)]), navigated
        assert (outcomes(observed) == [("error", "Accessibility tree extraction failed: " + AT_WORK)]
                or outcomes(observed) == [("ok", None)] and observed[0]["data"]["title"] == "Restyle"), observed
        navigated, observed = results["/waits"]
        assert site.server.xhr_waiting.acquire(timeout=1), "the page did not wait on its server"
        assert outcomes(navigated) == [("error", NOT_LOADED + REPLACED)], navigated
        assert outcomes(observed) == [("ok", None)] and observed[0]["data"]["url"] == "about:blank", observed
    finally:
        site.server.xhr_release.set()
        for rt in runtimes.values():
            rt.browser_close()


def test_a_page_that_does_not_load_after_a_click_fails_the_next_step_by_the_navigations_limit(site, monkeypatch):
    """A page that loops while it loads, reached by a click: the observe after
    the click waits for the load by the navigation's limit (30 s from the
    click), not by the responsiveness limit, then ends, names that limit and
    frees the page; the next steps work."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/links?to=/loop-during"), {"op": "observe"})
        link = steps[1]["data"]["summary"].split('] link "Onward"')[0].rsplit("[", 1)[1]
        assert outcomes(steps_of(rt, {"op": "click", "element_id": link})) == [("ok", None)]
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("error", "Accessibility tree extraction failed: "
                                    + NOT_LOADED[len("Navigation failed: "):] + SCRIPT_STOPPED)], steps
        # From the click, which began the load a moment before; and not much
        # later than the limit either.
        assert 25000 <= steps[0]["duration_ms"] < 45000, steps
        steps = steps_of(rt, {"op": "observe"}, nav(site, "/small"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 3 and steps[2]["data"]["title"] == "Small", steps
    finally:
        rt.browser_close()


def test_dialogs_are_listed_in_bounds(site):
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/alerts-on-click?n=30"), {"op": "observe"})
        summary = steps[1]["data"]["summary"]
        burst = summary.split('] button "Burst"')[0].rsplit("[", 1)[1]
        alerts = summary.split('] button "Alerts"')[0].rsplit("[", 1)[1]
        # 30 alerts in one step: the first 10, and a count of the others.
        steps = steps_of(rt, {"op": "click", "element_id": burst})
        assert steps[0]["data"] == {"dialogs": [{"kind": "alert", "message": "burst %d" % i} for i in range(10)],
                                    "dialogs_not_listed": 20, "element_id": burst,
                                    "resolved_to": steps[0]["data"]["resolved_to"]}, steps
        # 30 alerts and then a loop: the error text holds three, the first
        # cut short, and a count.
        steps = steps_of(rt, {"op": "click", "element_id": alerts}, {"op": "observe"})
        assert outcomes(steps) == [("error", "Input injection failed: " + stopped(5000) + SCRIPT_STOPPED +
                                    ' (page dialog alert: "alert 0 ' + "x" * 92 + '\u2026")'
                                    ' (page dialog alert: "alert 1 ")'
                                    ' (page dialog alert: "alert 2 ")'
                                    " (and 27 more page dialogs)")], steps
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and "dialogs" not in steps[0]["data"], steps
    finally:
        rt.browser_close()


def test_observe_on_a_page_that_starts_looping_while_it_is_read(site, monkeypatch):
    """3,000 buttons, and a loop that begins inside the observe's read: the
    observe says the page stopped responding, after about the
    responsiveness limit, not after the 30 s a read may take and not that
    the page is too large."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        site.hold()
        steps = steps_of(rt, nav(site, "/many-then-loop"), {"op": "observe"}, {"op": "observe"})
        assert len(steps) == 2 and steps[0]["status"] == "ok", steps
        assert site.server.looping.is_set()
        error = steps[1]["error"]
        assert error.endswith(stopped(1000) + SCRIPT_STOPPED), steps
        assert error.startswith(("Accessibility tree extraction failed: ", "Screenshot capture failed: ")), steps
        assert steps[1]["duration_ms"] < 20000, steps
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)], steps
        assert steps[0]["data"]["summary"].endswith("  ... and 2950 more interactive elements\n")
    finally:
        rt.browser_close()


@pytest.mark.parametrize("path", ["/loop-on-pagehide", "/loop-on-scroll", "/loop-on-wheel"])
def test_leaving_a_page_that_loops_when_left_or_scrolled(site, monkeypatch, path):
    """A navigate frees the page it leaves and goes on, also when the page
    loops in its pagehide handler (as it is left) or in a scroll
    or wheel handler (after a scroll step)."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        site.hold()
        steps = steps_of(rt, nav(site, path))
        assert outcomes(steps) == [("ok", None)], steps
        if path in ("/loop-on-scroll", "/loop-on-wheel"):
            steps = steps_of(rt, {"op": "scroll", "delta_y": 400})
            assert site.server.looping.wait(60), steps
        steps = steps_of(rt, nav(site, "/small"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        assert steps[1]["data"]["title"] == "Small"
        assert site.server.looping.is_set()
    finally:
        rt.browser_close()


@pytest.mark.parametrize("condition", ["a11y_contains_text:never shown", "page_loaded"])
def test_a_wait_on_a_page_that_stops_answering_frees_it(site, monkeypatch, condition):
    """A wait whose question the page leaves unanswered for the
    responsiveness limit frees the page and says so, as the other steps do,
    rather than waiting out its own time and leaving the page to the next
    step."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        site.hold()
        assert outcomes(steps_of(rt, nav(site, "/spin"))) == [("ok", None)]
        site.go()
        steps = steps_of(rt, {"op": "wait", "condition": condition, "timeout_ms": 20000}, {"op": "observe"})
        assert outcomes(steps) == [("error", "Platform internal error: " + stopped(1000) + SCRIPT_STOPPED)], steps
        assert steps[0]["duration_ms"] < 15000, steps
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Spin", steps
    finally:
        rt.browser_close()
