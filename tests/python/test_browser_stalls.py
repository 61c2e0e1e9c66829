"""Real Chromium that does not answer (served on 127.0.0.1 by browser_site):
a browser or renderers stopped (SIGSTOP) fail the step while they are still
stopped, saying that the browser did not answer within the step's limit; a
page that loops once it has loaded fails a navigate as a page that stopped
responding; and questions of our own that a looping page left unanswered
hold no later step past the responsiveness limit."""
import os
import re
import signal
import threading
import time
from urllib.parse import quote, urlparse

import pytest

from qel_native import QelRuntime

from browser_site import browser_children, nav, outcomes, renderers_holding, renderers_of, site, steps_of  # noqa: F401 (site: the fixture)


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


def signal_all(pids, which):
    for pid in pids:
        try:
            os.kill(pid, which)
        except ProcessLookupError:
            pass  # a spare renderer that ended meanwhile


def run_stopped(rt, pids, ops, at=None):
    """Runs `ops` with the processes `pids` stopped (SIGSTOP): from the start,
    or from when the event `at` is set while the run is under way. They go
    on only once the run has returned: a run that needs them cannot end."""
    done = threading.Event()
    stopped = threading.Event()

    def stop_at():
        while not done.is_set():
            if at.wait(0.05):
                signal_all(pids, signal.SIGSTOP)
                stopped.set()
                return

    stopper = None
    if at is None:
        signal_all(pids, signal.SIGSTOP)
        stopped.set()
    else:
        stopper = threading.Thread(target=stop_at)
        stopper.start()
    try:
        steps = steps_of(rt, *ops)
    finally:
        done.set()
        if stopper is not None:
            stopper.join()
        signal_all(pids, signal.SIGCONT)
    assert stopped.is_set(), "the run ended before the processes were stopped"
    return steps


def a_small_page(rt, site):
    steps = steps_of(rt, nav(site, "/small"), {"op": "observe"})
    assert outcomes(steps) == [("ok", None)] * 2, steps


def a_load_begun_by_a_click(rt, site):
    """A click on a link begins a load whose server holds the page."""
    steps = steps_of(rt, nav(site, "/links?to=/held-head"), {"op": "observe"})
    assert outcomes(steps) == [("ok", None)] * 2, steps
    steps = steps_of(rt, {"op": "click", "element_id": element_id(steps[1]["data"]["summary"], "link", "Onward")})
    assert outcomes(steps) == [("ok", None)], steps
    assert site.server.head_started.wait(60), "the load did not begin"


def a_window_opening(rt, site):
    """A click opens a window whose page is loading (its server holds it)."""
    steps = steps_of(rt, nav(site, "/opens?to=/held-head"), {"op": "observe"})
    assert outcomes(steps) == [("ok", None)] * 2, steps
    steps = steps_of(rt, {"op": "click", "element_id": element_id(steps[1]["data"]["summary"], "button", "Open")})
    assert outcomes(steps) == [("ok", None)], steps
    # The window's page is asked for once the window is there.
    assert site.server.head_started.wait(60), "the window did not open"


SCROLL = {"op": "scroll", "delta_y": 100}
OBSERVE = {"op": "observe"}
# A browser that does not answer is told in one form, with the limit it
# was given.
# One that answered nothing while a load was waited for is told at the
# navigation's limit, without trying to stop the load or free the page
# first (time-outs past that limit): its load is stopped once it answers.
LOAD_UNHEARD = ("the browser did not answer within 30000 ms (the navigation's time limit); the page's loading could "
                "not be stopped, and is stopped once the browser answers")
RESPONSE_SILENT = ("the browser did not answer within 2000 ms (QEL_BROWSER_UNRESPONSIVE_MS); no page could be opened "
                   "in place of the page")


# What is stopped, the page before, whether it is stopped as the server is
# asked for /held-head (else before the step), the step and its error, and
# the steps that work once it goes on with the title of the page they end
# on. `given_up`: the step gave up on a blank tab to put in place of the
# page, which the browser makes once it goes on and which is then closed.
# `dropped`: the load of /held-head it gave up on is stopped (the browser
# drops the server's connection) once the browser goes on.
STOPPED = {
    "browser during a navigate": dict(
        stopped="browser", before=a_small_page, as_asked=True, step=lambda site: nav(site, "/held-head"),
        error="Navigation failed: " + LOAD_UNHEARD,
        after=lambda site: [nav(site, "/login"), OBSERVE], title="Sign in", given_up=False, dropped=True),
    "browser during a load a click began": dict(
        stopped="browser", before=a_load_begun_by_a_click, as_asked=False, step=lambda site: OBSERVE,
        error="Accessibility tree extraction failed: " + LOAD_UNHEARD,
        after=lambda site: [nav(site, "/login"), OBSERVE], title="Sign in", given_up=False, dropped=True),
    "renderers before a scroll": dict(
        stopped="renderers", before=a_small_page, as_asked=False, step=lambda site: SCROLL,
        error="Input injection failed: " + RESPONSE_SILENT, after=lambda site: [SCROLL, OBSERVE], title="Small",
        given_up=False),
    "browser before a scroll": dict(
        stopped="browser", before=a_small_page, as_asked=False, step=lambda site: SCROLL,
        error="Input injection failed: " + RESPONSE_SILENT, after=lambda site: [SCROLL, OBSERVE], title="Small",
        given_up=True),
    "browser as a window opens": dict(
        stopped="browser", before=a_window_opening, as_asked=False, step=lambda site: OBSERVE,
        error=("Browser not available: the browser did not answer within 2000 ms (QEL_BROWSER_UNRESPONSIVE_MS); "
               "the tab or window the page opened is taken in by a later step once it answers"),
        after=lambda site: [OBSERVE], title="Late", given_up=False),
}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("op,callers", [("observe", 1), ("navigate", 1), ("observe", 2)])
def test_a_stopped_browser_after_a_window_crashed_is_told_and_the_page_under_it_kept(site, monkeypatch, op, callers):
    """A window of another site, opened by a window, crashes, and the browser
    is stopped before the next step: the step cannot close the window, and
    says the browser did not answer, not that the steps act on the page
    under it; once the browser goes on, the window is closed and the window
    that opened it, with what was done there, is the page of the steps. Two
    threads whose steps both find the crash close it once: neither passes
    over that window to the page under it, nor tells a blank page that is
    not there."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "2000")
    heavy = site.url("/heavy?mb=240").replace("127.0.0.1", "localhost")
    crashed = "Browser not available: the page crashed"
    closed = crashed + "; it was closed, and the next steps act on the page under it"
    silent = "the browser did not answer within 2000 ms (QEL_BROWSER_UNRESPONSIVE_MS)"
    step = OBSERVE if op == "observe" else nav(site, "/small")
    rt = QelRuntime()
    try:
        before = browser_children()
        steps = steps_of(rt, nav(site, "/opens?to=" + quote("/opens-both?to=" + quote(heavy, safe=""), safe="")),
                         OBSERVE)
        assert outcomes(steps) == [("ok", None)] * 2, steps
        (browser,) = browser_children() - before
        steps = steps_of(rt, {"op": "click", "element_id": element_id(steps[1]["data"]["summary"], "button", "Open")},
                         OBSERVE)
        assert outcomes(steps) == [("ok", None)] * 2 and steps[1]["data"]["title"] == "Opens both", steps
        summary = steps[1]["data"]["summary"]
        steps = steps_of(rt, {"op": "click", "element_id": element_id(summary, "button", "Press")},
                         {"op": "click", "element_id": element_id(summary, "button", "Open")}, OBSERVE)
        assert outcomes(steps) == [("ok", None)] * 3 and steps[2]["data"]["title"] == "Heavy", steps
        held = renderers_holding(int(browser), 200)
        assert len(held) == 1, held
        os.kill(held[0], signal.SIGKILL)
        while held[0] in renderers_of(browser):
            time.sleep(0.05)
        # The browser tells the crash a moment after the process ended; the
        # step that finds the browser stopped before that says only that it
        # did not answer, and leaves the crash to the next.
        time.sleep(0.3)
        if callers == 1:
            told = run_stopped(rt, [int(browser)], [step])
            assert [s["status"] for s in told] == ["error"], told
            # Not told yet, it is the limit of the step's own wait (a
            # navigate's, or the responsiveness limit).
            assert "the browser did not answer within" in told[0]["error"], told
            assert "it was closed" not in told[0]["error"], told
            if told[0]["error"].startswith(crashed):
                assert told[0]["error"] == crashed + "; " + silent + (
                    "; the page was not closed, and a later step closes it once the browser answers"), told
        else:
            reports = [None] * callers
            ready = threading.Barrier(callers + 1)

            def call(i):
                ready.wait()
                reports[i] = steps_of(rt, step)

            signal_all([int(browser)], signal.SIGSTOP)
            threads = [threading.Thread(target=call, args=(i,)) for i in range(callers)]
            try:
                for t in threads:
                    t.start()
                ready.wait()
                time.sleep(1)  # both steps are under way with the browser stopped
            finally:
                signal_all([int(browser)], signal.SIGCONT)
            for t in threads:
                t.join(120)
            for steps in reports:
                assert len(steps) == 1 and "a blank page" not in (steps[0]["error"] or ""), reports
                if steps[0]["status"] == "ok":
                    assert steps[0]["data"]["title"] == "Pressed 1", reports
                else:
                    # The crash as its own step met it, while the other
                    # step closed the window, or the stopped browser.
                    assert steps[0]["error"] == closed or steps[0]["error"].endswith(": the page crashed") or (
                        "the browser did not answer within" in steps[0]["error"]), reports
        steps = steps_of(rt, OBSERVE)
        if outcomes(steps) == [("error", closed)]:
            steps = steps_of(rt, OBSERVE)
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Pressed 1", steps
        assert urlparse(steps[0]["data"]["url"]).path == "/opens-both", steps
    finally:
        rt.browser_close()


@pytest.mark.timeout(300)
@pytest.mark.parametrize("case", list(STOPPED))
def test_a_stopped_browser_fails_the_step_saying_so_and_the_next_run_recovers(site, monkeypatch, case):
    """The browser process, or its renderers, stopped (SIGSTOP) before a step
    or while it waits for the server: the step ends while they are still
    stopped, with an error that says the browser did not answer and names the
    limit it was given (a navigate's own, or the responsiveness limit); a
    step waiting on a load ends at that load's limit without trying to stop
    it first, and the load is stopped once the browser goes on; then the
    next run works on the page it should."""
    c = STOPPED[case]
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "2000")
    rt = QelRuntime()
    try:
        before = browser_children()
        c["before"](rt, site)
        (browser,) = browser_children() - before
        had = settled_renderers(browser)
        pids = [int(browser)] if c["stopped"] == "browser" else renderers_of(browser)
        steps = run_stopped(rt, pids, [c["step"](site)], at=site.server.head_started if c["as_asked"] else None)
        assert outcomes(steps) == [("error", c["error"])], steps
        if c.get("dropped"):
            assert site.server.head_dropped.wait(60), "the load given up on was not stopped"
        site.server.head_release.set()
        steps = steps_of(rt, *c["after"](site))
        assert outcomes(steps) == [("ok", None)] * len(steps), steps
        assert steps[-1]["data"]["title"] == c["title"], steps
        if c["given_up"]:
            # A closed tab's renderer ends a moment after; a guard, not a measure.
            for _ in range(200):
                if len(renderers_of(browser)) <= had:
                    break
                time.sleep(0.1)
            assert len(renderers_of(browser)) <= had, (had, renderers_of(browser))
    finally:
        rt.browser_close()


def test_a_wait_that_ran_out_on_a_looping_page_leaves_the_next_step_its_limit(site, monkeypatch):
    """A wait for an element, whose time (0.5 s) runs out while the page's
    script loops, leaves its read of the page's tree behind; the observe
    after it finds the page held by its own script, not busy with that read
    (which would be waited for by the observe's limit): it fails as a page
    that stopped responding within the responsiveness limit, whose script
    is stopped, once that limit is over, and the next observe reads the
    page."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "4000")
    rt = QelRuntime()
    try:
        site.hold()
        steps = steps_of(rt, nav(site, "/loop-after"))
        assert outcomes(steps) == [("ok", None)], steps
        site.go()
        steps = steps_of(rt, {"op": "wait", "condition": "element_with_name:x", "timeout_ms": 500})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["success"] is False, steps
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("error", "Accessibility tree extraction failed: the page stopped responding (no "
                                             "answer within 4000 ms, QEL_BROWSER_UNRESPONSIVE_MS); its script was "
                                             "stopped")], steps
        # Told once the limit it names is over, not seconds after it (the
        # questions that tell a script's hold from our own read are asked
        # within it): a guard with room to spare, far from the 8 s it took.
        assert steps[0]["duration_ms"] < 6000, steps
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Loop after load", steps
    finally:
        rt.browser_close()


def test_a_page_that_loops_once_loaded_has_stopped_responding(site, monkeypatch):
    """A page whose script begins to loop as soon as it has loaded: the
    navigate fails as a page that stopped responding, by the responsiveness
    limit, not as a page that did not finish loading at the navigation's
    limit (30 s), as its text tells. The page is freed and answers the next
    step."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "3000")
    rt = QelRuntime()
    try:
        for _ in range(2):
            steps = steps_of(rt, nav(site, "/loop-soon?ms=0"))
            assert outcomes(steps) == [("error", (
                "Navigation failed: the page stopped responding (no answer within 3000 ms, "
                "QEL_BROWSER_UNRESPONSIVE_MS); its script was stopped"))], steps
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
    (no blank page in its place: the address stays). On a very busy machine
    the page may not have loaded by the navigation's limit: the navigate
    then says so, and leaves the page, at work on its document, as it is."""
    monkeypatch.setenv("QEL_BROWSER_OBSERVE_TIMEOUT_MS", "1000")
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/divs?n=80000"))
        assert outcomes(steps) in ([("ok", None)], [("error", (
            "Navigation failed: the page did not finish loading within 30000 ms (the navigation's time limit); "
            "its loading was stopped, and the page is shown as far as it loaded"))]), steps
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [(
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



def test_a_page_that_loops_soon_after_its_load_has_loaded(site, monkeypatch):
    """A page whose script begins to loop 150 ms after its load, opened as
    the first page of a new browser (slow to come): by the time the navigate
    asks whether it answers, the loop may have begun (on a busy machine it
    often has). The navigate is ok, or fails as a page that stopped
    responding and frees it; never as a page that did not finish loading:
    its load did finish. Either way the page stays and answers once its
    script is stopped. Run beside busy processors to see the race."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "3000")
    looped = "the page stopped responding (no answer within 3000 ms, QEL_BROWSER_UNRESPONSIVE_MS); its script was stopped"
    for round_ in range(4):
        rt = QelRuntime()
        try:
            site.server.looping.clear()
            steps = steps_of(rt, nav(site, "/loop-soon?ms=150&round=%d" % round_))
            assert outcomes(steps) in ([("ok", None)], [("error", "Navigation failed: " + looped)]), (round_, steps)
            assert site.server.looping.wait(60), (round_, steps)
            # A navigate that was ok left the loop running: the observe meets
            # it and stops it. One that failed had it stopped already.
            steps = steps_of(rt, {"op": "observe"}) + steps_of(rt, {"op": "observe"})
            assert steps[0]["status"] == "ok" or steps[0]["error"].endswith(looped), (round_, steps)
            assert steps[1]["status"] == "ok" and steps[1]["data"]["title"] == "Loop soon", (round_, steps)
        finally:
            rt.browser_close()


HELD_AT_WORK = ("Accessibility tree extraction failed: the page is still at work on its own content (the browser's "
                "engine stayed busy with it 30000 ms longer while no script of the page ran); it was left as it is")

# A page held on its server beside another site's loop, by when it begins
# to wait: the navigate's outcome, and the freeing step's text (a page whose
# load never ended is still judged as one loading).
HELD_BESIDE = {
    "load": ([("error", "Navigation failed: the page did not finish loading within 30000 ms (the navigation's time "
                        "limit); its loading was stopped, and the page is shown as far as it loaded")],
             "Accessibility tree extraction failed: the page did not finish loading within 30000 ms (the "
             "navigation's time limit); it was closed and a blank page opened in its place"),
    "go": ([("ok", None)],
           "Accessibility tree extraction failed: the page stopped responding (no answer within 1000 ms, "
           "QEL_BROWSER_UNRESPONSIVE_MS); it was closed and a blank page opened in its place"),
}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("when", sorted(HELD_BESIDE))
def test_a_page_held_on_its_server_beside_another_sites_loop_is_freed_once_its_time_is_spent(site, monkeypatch, when):
    """A page that waits on a synchronous request its server holds, from its
    load script or once loaded, whose frame of another site loops in a
    renderer of its own: the renderers are not told apart, so the browser's
    engine looks at work on the page, and the first step that meets it
    waits the observe's limit (30 s at least) and leaves it, as it would a
    very large page. A page that answered nothing in all that time has had
    its time: the next step frees it (closed, a blank page in its place),
    rather than every later step waiting and leaving it again; the steps
    after it work. (On a busy machine the first step may free it already.)"""
    navigated, freed = HELD_BESIDE[when]
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        site.hold()
        steps = steps_of(rt, nav(site, "/held-beside?when=" + when))
        assert outcomes(steps) == navigated, steps
        if when == "go":
            site.go()  # the frame's loop, then the page's request
        assert site.server.xhr_waiting.acquire(timeout=60), "the page did not wait on its server"
        steps = steps_of(rt, OBSERVE)
        # On a busy machine the browser may not tell its renderers' work in
        # time: the page is then freed at once, as one that waits.
        if outcomes(steps) == [("error", HELD_AT_WORK)]:
            steps = steps_of(rt, OBSERVE)
        assert outcomes(steps) == [("error", freed)], steps
        steps = steps_of(rt, OBSERVE, nav(site, "/small"), OBSERVE)
        assert outcomes(steps) == [("ok", None)] * 3, steps
        assert steps[0]["data"]["url"] == "about:blank" and steps[2]["data"]["title"] == "Small", steps
    finally:
        site.server.xhr_release.set()
        rt.browser_close()
