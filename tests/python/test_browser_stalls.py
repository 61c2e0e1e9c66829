"""Real Chromium that does not answer (served on 127.0.0.1 by browser_site):
a browser or renderers stopped (SIGSTOP) fail the step within its own limit
and a few seconds, saying that the browser did not answer; a page that loops
once it has loaded fails a navigate as a page that stopped responding; and
questions of our own that a looping page left unanswered hold no later step
longer than the responsiveness limit."""
import os
import re
import signal
import threading
import time

import pytest

from qel_native import QelRuntime

from browser_site import browser_children, nav, outcomes, renderers_of, site, steps_of  # noqa: F401 (site: the fixture)


def element_id(summary, role, name):
    found = re.search(r'\[(el_\d+)\] %s "%s"' % (role, re.escape(name)), summary)
    assert found, summary
    return found.group(1)


def settled_renderers(browser):
    """How many renderers the browser has once the count holds for a moment
    (a spare renderer may be starting)."""
    last = None
    for _ in range(50):
        now = len(renderers_of(browser))
        if now == last:
            return now
        last = now
        time.sleep(0.3)
    return last


def run_while_stopped(rt, pids, ops, started=None, guard=100):
    """Runs `ops` while the processes `pids` are stopped (from when `started`
    is set, else from the start) until the run ends or `guard` seconds pass;
    answers the steps and whether the run ended while they were stopped."""
    result = {}
    ended = threading.Event()

    def run():
        try:
            result["steps"] = steps_of(rt, *ops)
        finally:
            ended.set()

    def signal_all(which):
        for pid in pids:
            try:
                os.kill(pid, which)
            except ProcessLookupError:
                pass  # a spare renderer that ended meanwhile

    thread = threading.Thread(target=run)
    if started is None:
        signal_all(signal.SIGSTOP)
    try:
        thread.start()
        if started is not None:
            assert started.wait(60), "the step did not begin"
            signal_all(signal.SIGSTOP)
        # A guard three times the step's limit, not a measure.
        in_time = ended.wait(guard)
    finally:
        signal_all(signal.SIGCONT)
    thread.join()
    return result["steps"], in_time


@pytest.mark.timeout(300)
def test_a_browser_stopped_during_a_navigate_fails_it_within_its_limit(site):
    """The browser process is stopped while a navigate waits for a server
    that has not answered yet: the navigate ends by its own limit (30 s) and
    a few seconds, while the browser is still stopped, saying that the
    browser did not answer; once the browser goes on, the next steps work."""
    rt = QelRuntime()
    try:
        before = browser_children()
        steps = steps_of(rt, nav(site, "/small"))
        assert outcomes(steps) == [("ok", None)], steps
        (browser,) = browser_children() - before
        steps, in_time = run_while_stopped(rt, [int(browser)], [nav(site, "/held-head")],
                                           started=site.server.head_started)
        site.server.head_release.set()
        assert in_time, steps
        assert outcomes(steps) == [("error", "Navigation failed: the browser did not answer within 30000 ms (the "
                                             "navigation's time limit); no page could be opened in place of the page")]
        steps = steps_of(rt, nav(site, "/login"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        assert steps[1]["data"]["title"] == "Sign in", steps
    finally:
        rt.browser_close()


@pytest.mark.timeout(300)
def test_stopped_renderers_fail_a_step_within_its_limit(site, monkeypatch):
    """The renderers are stopped before a scroll: the scroll ends by the
    responsiveness limit and a few seconds, while they are still stopped,
    saying that the browser did not answer either; the page stays, and once
    the renderers go on the next steps work on it."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "2000")
    rt = QelRuntime()
    try:
        before = browser_children()
        steps = steps_of(rt, nav(site, "/small"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        (browser,) = browser_children() - before
        steps, in_time = run_while_stopped(rt, renderers_of(browser), [{"op": "scroll", "delta_y": 100}])
        assert in_time, steps
        assert outcomes(steps) == [("error", "Input injection failed: the page stopped responding (no answer within "
                                             "2000 ms, QEL_BROWSER_UNRESPONSIVE_MS); the browser did not answer "
                                             "either, and no page could be opened in its place")], steps
        steps = steps_of(rt, {"op": "scroll", "delta_y": 100}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        assert steps[1]["data"]["title"] == "Small", steps
    finally:
        rt.browser_close()


@pytest.mark.timeout(300)
def test_a_tab_given_up_on_while_the_browser_was_stopped_is_closed_once_made(site, monkeypatch):
    """The browser process is stopped during a scroll: the scroll fails
    saying that the browser did not answer, having given up on a blank tab
    to put in place of the page. The browser makes that tab once it goes on;
    it is closed, so the browser is back to the renderers it had (no blank
    tab left behind), and the next steps work on the page."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "2000")
    rt = QelRuntime()
    try:
        before = browser_children()
        steps = steps_of(rt, nav(site, "/small"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        (browser,) = browser_children() - before
        had = settled_renderers(browser)
        steps, in_time = run_while_stopped(rt, [int(browser)], [{"op": "scroll", "delta_y": 100}])
        assert in_time, steps
        assert outcomes(steps) == [("error", "Input injection failed: the page stopped responding (no answer within "
                                             "2000 ms, QEL_BROWSER_UNRESPONSIVE_MS); the browser did not answer "
                                             "either, and no page could be opened in its place")], steps
        steps = steps_of(rt, {"op": "scroll", "delta_y": 100}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        assert steps[1]["data"]["title"] == "Small", steps
        # A closed tab's renderer ends a moment after; a guard, not a measure.
        for _ in range(200):
            if len(renderers_of(browser)) <= had:
                break
            time.sleep(0.1)
        assert len(renderers_of(browser)) <= had, (had, renderers_of(browser))
    finally:
        rt.browser_close()


@pytest.mark.timeout(300)
def test_a_browser_stopped_as_a_window_opens_fails_the_next_step_saying_so(site, monkeypatch):
    """A click opens a window whose page is still loading (its server holds
    it) when the browser process is stopped. The next step, which takes that
    window in as the page in front, ends while the browser is still stopped,
    saying that the browser did not answer within the responsiveness limit;
    once the browser goes on, the step after it takes the window in and
    reads it."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "2000")
    rt = QelRuntime()
    try:
        before = browser_children()
        steps = steps_of(rt, nav(site, "/opens?to=/held-head"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        (browser,) = browser_children() - before
        button = element_id(steps[1]["data"]["summary"], "button", "Open")
        steps = steps_of(rt, {"op": "click", "element_id": button})
        assert outcomes(steps) == [("ok", None)], steps
        # The window's page is asked for once the window is there.
        assert site.server.head_started.wait(60), "the window did not open"
        os.kill(int(browser), signal.SIGSTOP)
        try:
            steps = steps_of(rt, {"op": "observe"})
        finally:
            os.kill(int(browser), signal.SIGCONT)
        assert outcomes(steps) == [("error", "Browser not available: the browser did not answer within 2000 ms "
                                             "(QEL_BROWSER_UNRESPONSIVE_MS) while the tab or window the page opened "
                                             "was taken in; a later step takes it in once the browser answers")], steps
        site.server.head_release.set()
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Late", steps
    finally:
        rt.browser_close()


def test_a_wait_that_ran_out_on_a_looping_page_leaves_the_next_step_its_limit(site, monkeypatch):
    """A wait for an element, whose time (0.5 s) runs out while the page's
    script loops, leaves its read of the page's tree behind; the observe
    after it finds the page held by its own script, not busy with that read,
    and fails within about the responsiveness limit, not three times it."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "4000")
    rt = QelRuntime()
    try:
        site.hold()
        steps = steps_of(rt, nav(site, "/loop-after"))
        assert outcomes(steps) == [("ok", None)], steps
        site.go()
        steps = steps_of(rt, {"op": "wait", "condition": "element_with_name:x", "timeout_ms": 500})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["success"] is False, steps
        begun = time.monotonic()
        steps = steps_of(rt, {"op": "observe"})
        took = time.monotonic() - begun
        assert outcomes(steps) == [("error", "Accessibility tree extraction failed: the page stopped responding (no "
                                             "answer within 4000 ms, QEL_BROWSER_UNRESPONSIVE_MS); its script was "
                                             "stopped")], steps
        assert took < 9.0, took
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Loop after load", steps
    finally:
        rt.browser_close()


def test_a_page_that_loops_once_loaded_has_stopped_responding(site, monkeypatch):
    """A page whose script begins to loop as soon as it has loaded: the
    navigate fails as a page that stopped responding, by the responsiveness
    limit, not as a page that did not finish loading at the navigation's
    limit (30 s). The page is freed and answers the next step."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "3000")
    rt = QelRuntime()
    try:
        for _ in range(2):
            steps = steps_of(rt, nav(site, "/loop-soon?ms=0"))
            assert outcomes(steps) == [("error", (
                "Navigation failed: the page stopped responding (no answer within 3000 ms, "
                "QEL_BROWSER_UNRESPONSIVE_MS); its script was stopped"))], steps
            assert steps[0]["duration_ms"] < 15000, steps
            steps = steps_of(rt, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Loop soon", steps
    finally:
        rt.browser_close()


@pytest.mark.timeout(300)
def test_a_page_at_work_on_a_read_that_ran_out_of_time_is_not_closed(site, monkeypatch):
    """An observe finds a page of 80,000 elements too large to read in its
    time (1 s here) and leaves the browser building the page's tree, which
    on a busy machine takes longer than any responsiveness limit. The next
    scroll waits for that work of ours (the observe's limit, 30 s at least,
    after each of its answers) and then scrolls, or fails saying that the
    page is still at work on that read; the page is not closed either way
    (no blank page in its place: the address stays)."""
    monkeypatch.setenv("QEL_BROWSER_OBSERVE_TIMEOUT_MS", "1000")
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/divs?n=80000"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None), (
            "error", "Accessibility tree extraction failed: the page is too large to read within 1000 ms "
                     "(QEL_BROWSER_OBSERVE_TIMEOUT_MS)")], steps
        steps = steps_of(rt, {"op": "scroll", "delta_y": 300})
        assert outcomes(steps) in ([("ok", None)], [("error", (
            "Input injection failed: the page is still at work on an earlier read that ran out of time (no answer "
            "of it within 30000 ms); it was left as it is"))]), steps
        steps = steps_of(rt, {"op": "wait", "condition": "url_changed", "timeout_ms": 200})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["success"] is False, steps
    finally:
        rt.browser_close()
