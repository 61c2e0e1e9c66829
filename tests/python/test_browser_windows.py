"""Real Chromium on windows and tabs that go away by themselves (served on
127.0.0.1 by browser_site): a window closed by the step's own input, or by
its timer while the steps go on, leaves the page that opened it as the page
the next steps act on, and no step fails for the window having gone."""
import re
import threading
import time
from urllib.parse import quote

import pytest

from qel_native import QelRuntime

from browser_site import nav, outcomes, site, steps_of  # noqa: F401 (site: the fixture)


def element_id(summary, role, name):
    found = re.search(r'\[(el_\d+)\] %s "%s"' % (role, re.escape(name)), summary)
    assert found, summary
    return found.group(1)


# The step that makes the window close itself (its handler closes it), by
# the window's observed summary.
CLOSING_STEP = {
    "click": lambda summary: {"op": "click", "element_id": element_id(summary, "button", "Close")},
    "key": lambda summary: {"op": "keypress", "key": "a"},
    "wheel": lambda summary: {"op": "scroll", "delta_y": 100},
}


@pytest.mark.parametrize("how", sorted(CLOSING_STEP))
def test_a_step_that_closes_its_window_is_ok_and_the_opener_is_the_page_again(site, how):
    """A window's click, key or wheel handler tells its opener and closes
    the window: the step is ok (its effect happened), and the observe after
    it reads the opener, which shows what the window told it. Rounds in one
    browser: a failure comes now and then (the window may go away before its
    answer to the step's last input event)."""
    rt = QelRuntime()
    try:
        for round in range(6):
            steps = steps_of(rt, nav(site, "/windows"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
            opened = element_id(steps[1]["data"]["summary"], "button", "Open closer")
            steps = steps_of(rt, {"op": "click", "element_id": opened}, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2 and steps[1]["data"]["title"] == "Closer", (round, steps)
            steps = steps_of(rt, CLOSING_STEP[how](steps[1]["data"]["summary"]), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
            assert steps[1]["data"]["title"] == "Windows", (round, steps)
            assert steps[1]["data"]["summary"].count("Closed by " + how) == 1, (round, steps)
    finally:
        rt.browser_close()


@pytest.mark.parametrize("ms", [50, 150])
def test_steps_while_a_window_closes_itself_by_its_timer_act_on_the_opener(site, ms):
    """A window closes itself by its timer (ms after its load) while scrolls
    and keys go on: each step is ok, acting on the window while it is there
    and on the opener once it is gone (a step that met it going away is
    taken again on the opener), and the observe at the end reads the
    opener."""
    rt = QelRuntime()
    try:
        for round in range(4):
            steps = steps_of(rt, nav(site, "/windows?ms=%d" % ms), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
            opened = element_id(steps[1]["data"]["summary"], "button", "Open timed")
            ops = [{"op": "click", "element_id": opened}]
            ops += [{"op": "scroll", "delta_y": 50}, {"op": "keypress", "key": "ArrowDown"}] * 6
            steps = steps_of(rt, *ops)
            assert outcomes(steps) == [("ok", None)] * len(ops), (round, steps)
            steps = steps_of(rt, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Windows", (round, steps)
            assert "Closed by timer" in steps[0]["data"]["summary"], (round, steps)
    finally:
        rt.browser_close()


@pytest.mark.timeout(900)
@pytest.mark.parametrize("ms", [10, 20, 30])
def test_each_key_sent_while_a_window_closes_itself_reaches_a_page(site, ms):
    """A window sets a timer (ms) that closes it once it got its third
    key, while keys go on, each a letter of its own. A key on its way as the
    window goes away may reach it or not: every key step that is ok got to
    the window, or to the opener (taken again there once the window went
    away without its document having got it), never lost, and to no page
    twice; a step that fails got to no page twice. (A window that asked to
    close may still take a key that is then also taken on the opener.)"""
    rt = QelRuntime()
    letters = "abcdefghijklmnopqrstuvwx"
    try:
        for round in range(12):
            steps = steps_of(rt, nav(site, "/windows?key_ms=%d" % ms), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
            opened = element_id(steps[1]["data"]["summary"], "button", "Open key closer")
            steps = steps_of(rt, {"op": "click", "element_id": opened},
                             *[{"op": "keypress", "key": k} for k in letters])
            assert steps[0]["status"] == "ok", (round, steps)
            steps += steps_of(rt, {"op": "wait", "condition": "element_with_name:Open key closer",
                                   "timeout_ms": 20000}, {"op": "observe"})
            assert outcomes(steps[-2:]) == [("ok", None)] * 2, (round, steps)
            assert steps[-1]["data"]["title"] == "Windows", (round, steps)
            summary = steps[-1]["data"]["summary"]
            for k, step in zip(letters, steps[1:]):
                opener, window = summary.count("Got key " + k), summary.count("Got window key " + k)
                assert opener <= 1 and window <= 1, (round, k, opener, window, steps)
                assert opener + window >= 1 or step["status"] != "ok", (round, k, steps)
    finally:
        rt.browser_close()


# The step right after a click on a target=_blank link that is a download,
# by the opener's observed summary.
AFTER_DOWNLOAD = {
    "scroll": lambda site, summary: {"op": "scroll", "delta_y": 50},
    "keypress": lambda site, summary: {"op": "keypress", "key": "ArrowDown"},
    "observe": lambda site, summary: {"op": "observe"},
    "wait": lambda site, summary: {"op": "wait", "condition": "element_with_name:Press", "timeout_ms": 5000},
    "navigate": lambda site, summary: nav(site, "/windows"),
}


@pytest.mark.timeout(600)
def test_a_new_tab_that_becomes_a_download_leaves_the_steps_on_the_opener(site):
    """A target=_blank link to a download opens a tab that becomes the
    download and goes away: the click is ok, the server is asked for the
    file, and the step after it (each kind, round after round) is ok on the
    opener, never failing for the tab having gone."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/windows"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        summary = steps[1]["data"]["summary"]
        rounds = 0
        for round in range(10):
            for kind in sorted(AFTER_DOWNLOAD):
                steps = steps_of(rt, {"op": "click", "element_id": element_id(summary, "link", "Download")},
                                 AFTER_DOWNLOAD[kind](site, summary), {"op": "observe"})
                rounds += 1
                assert outcomes(steps) == [("ok", None)] * 3, (round, kind, steps)
                assert steps[2]["data"]["title"] == "Windows", (round, kind, steps)
                summary = steps[2]["data"]["summary"]
        assert site.server.downloads == rounds
    finally:
        rt.browser_close()


@pytest.mark.parametrize("link", ["Download", "Held download"])
def test_the_openers_ids_work_after_a_new_tab_that_became_a_download(site, link):
    """A target=_blank link to a download opens a tab whose load ends with
    no document of its own, the download begun a moment later, and which
    the browser then closes (the held download's server holds the second
    half of the file until the clicks after it have been made): a click on
    an id of the opener's last observe, right after, clicks the opener's
    element (the opener is the page in front again, and was never left),
    round after round with the same ids, never failing as if the page had
    been left."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/windows"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        summary = steps[1]["data"]["summary"]
        download, press = element_id(summary, "link", link), element_id(summary, "button", "Press")
        for round in range(1, 6):
            site.server.download_started.clear()
            site.server.download_release.clear()
            steps = steps_of(rt, {"op": "click", "element_id": download})
            if link == "Held download":
                assert site.server.download_started.wait(20), (round, steps)
            steps += steps_of(rt, {"op": "click", "element_id": press})
            site.server.download_release.set()
            steps += steps_of(rt, {"op": "click", "element_id": press}, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 4, (round, steps)
            assert steps[3]["data"]["title"] == "Pressed %d" % (2 * round), (round, steps)
        assert site.server.downloads == 5
    finally:
        rt.browser_close()


def test_the_openers_ids_work_again_once_its_window_closed_itself(site):
    """The opener is observed, a button opens a window that steps act on
    (it is the page in front), and the window closes itself by its timer:
    a click on an id of the opener's observe then clicks the opener's
    element, as the opener was never left."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/windows?ms=1500"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        summary = steps[1]["data"]["summary"]
        press = element_id(summary, "button", "Press")
        for round in range(1, 4):
            steps = steps_of(rt, {"op": "click", "element_id": element_id(summary, "button", "Open timed")},
                             {"op": "wait", "condition": "element_with_name:Closer", "timeout_ms": 10000},
                             {"op": "wait", "condition": "element_with_name:Closed by timer", "timeout_ms": 20000},
                             {"op": "click", "element_id": press}, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 5, (round, steps)
            assert steps[1]["data"]["success"] is True and steps[2]["data"]["success"] is True, (round, steps)
            assert steps[4]["data"]["title"] == "Pressed %d" % round, (round, steps)
            summary = steps[4]["data"]["summary"]
            press = element_id(summary, "button", "Press")
    finally:
        rt.browser_close()


def test_the_openers_ids_after_an_observe_of_a_window_that_closed_fail_as_of_a_page_left(site):
    """The opener is observed, a button opens a window that closes itself
    by its timer, and the window is observed while it is there (its few
    ids are the latest): once it has closed, every id of the opener's
    observe that the window's did not hand out fails as an id of a page
    that was left (or works), never as one the browser knows nothing of."""
    rt = QelRuntime()
    try:
        # More buttons than the window has elements.
        steps = steps_of(rt, nav(site, "/windows?ms=1500&extra=8"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        summary = steps[1]["data"]["summary"]
        opener_ids = re.findall(r"\[(el_\d+)\]", summary)
        steps = steps_of(rt, {"op": "click", "element_id": element_id(summary, "button", "Open timed")},
                         {"op": "wait", "condition": "element_with_name:Closer", "timeout_ms": 10000},
                         {"op": "observe"},
                         {"op": "wait", "condition": "element_with_name:Closed by timer", "timeout_ms": 20000})
        assert outcomes(steps) == [("ok", None)] * 4, steps
        assert steps[1]["data"]["success"] is True and steps[3]["data"]["success"] is True, steps
        # Ids are numbered from el_0 in each observe: those past the
        # window's count are none of its.
        count = steps[2]["data"]["element_count"]
        unknown = [i for i in opener_ids if int(i[3:]) >= count]
        assert unknown, (opener_ids, count)
        for element in unknown:
            steps = steps_of(rt, {"op": "click", "element_id": element})
            assert outcomes(steps) == [("ok", None)] or outcomes(steps) == [left(element)], steps
    finally:
        rt.browser_close()


@pytest.mark.timeout(600)
def test_a_page_whose_styles_take_our_read_long_is_not_called_stopped(site, monkeypatch):
    """A page with a style sheet of 150,000 rules: an observe's own look
    through the page's styles runs in the page, and on a busy machine for
    longer than the responsiveness limit (1 s here). It is our read, not the
    page's script: the observe, and the scroll and observe after it, are ok
    on the page, which is never called stopped nor replaced."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        for round in range(2):
            steps = steps_of(rt, nav(site, "/rules?n=150000"), {"op": "observe"}, {"op": "scroll", "delta_y": 100},
                             {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 4, (round, steps)
            assert steps[1]["data"]["title"] == steps[3]["data"]["title"] == "Rules", (round, steps)
    finally:
        rt.browser_close()


def undrawn(step):
    """Whether `step` failed as an input step on a window with no document
    of its own, which the browser passes no input to."""
    return step["status"] == "error" and step["error"].startswith(
        "Input injection failed: the window in front shows no document of its own") and "nothing was sent" in step["error"]


def left(element):
    return ("error", "Element not found: '%s' is of a page that was left; observe again for the elements of the page "
                     "shown now" % element)


# A tab or window whose load brings no document: how it is opened (the
# opener's link in a new tab, or its button's window.open), what it is
# opened at, and whether the browser keeps it (blank, in front) or closes it
# once its download began (the opener in front again).
NO_DOCUMENT = {
    "link to a 204": ("Onward", "/no-content", "kept"),
    "window to a download": ("Open", "/download", "kept"),
    "link to a download": ("Onward", "/download", "closed"),
    "window to a 204": ("Open", "/no-content", "kept"),
}


@pytest.mark.timeout(600)
@pytest.mark.parametrize("case", sorted(NO_DOCUMENT))
def test_a_tab_whose_load_brings_no_document_leaves_the_steps_answered(site, case):
    """A target=_blank link or a window.open to an address that answers 204
    or as a download: the tab the browser keeps is a blank page in front,
    which the steps after act on at once (observe and navigate are ok, a
    scroll fails at once, saying that the browser passes the window no
    input; once it was observed, an id of the opener's observe fails as of
    a page that was left), while a click by an id of the opener's observe
    before that goes back to the opener and is done there; a tab the
    browser closes once its download began gives the front back to its
    opener, whose ids work. Answered at once and after 1.5 s (its load ends
    before the tab is taken in, or after), round after round: no step is
    held for the tab, no observe fails."""
    opener, to, kept = NO_DOCUMENT[case]
    rt = QelRuntime()
    try:
        for round, ms in enumerate([0, 1500, 0, 1500]):
            steps = steps_of(rt, nav(site, "/opens-both?to=%s?ms=%d" % (to, ms)), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
            summary = steps[1]["data"]["summary"]
            opens = element_id(summary, "link" if opener == "Onward" else "button", opener)
            press = element_id(summary, "button", "Press")
            if kept == "kept" and round < 2:
                # The blank window observed: the browser passes it no input,
                # and the scroll fails saying so; the opener's ids are then
                # none of the latest observe's. A run ends at its first
                # failure: the steps after are runs of their own.
                steps = steps_of(rt, {"op": "click", "element_id": opens}, {"op": "observe"},
                                 {"op": "scroll", "delta_y": 100})
                steps += steps_of(rt, {"op": "click", "element_id": press})
                steps += steps_of(rt, {"op": "observe"}, nav(site, "/small"), {"op": "observe"})
                assert outcomes(steps)[:2] == [("ok", None)] * 2, (round, steps)
                assert undrawn(steps[2]), (round, steps)
                assert outcomes(steps)[3:] == [left(press)] + [("ok", None)] * 3, (round, steps)
                for observed in steps[1], steps[4]:
                    assert (observed["data"]["title"], observed["data"]["url"]) == ("", "about:blank"), (round, steps)
            else:
                # The opener's id, the blank window kept in front or not:
                # the click is done on the opener, which the steps after
                # act on.
                steps = steps_of(rt, {"op": "click", "element_id": opens}, {"op": "click", "element_id": press})
                steps += steps_of(rt, {"op": "observe"}, {"op": "scroll", "delta_y": 100}, {"op": "observe"},
                                  nav(site, "/small"), {"op": "observe"})
                assert outcomes(steps) == [("ok", None)] * 7, (round, steps)
                assert steps[2]["data"]["title"] == steps[4]["data"]["title"] == "Pressed 1", (round, steps)
            assert steps[6]["data"]["title"] == "Small", (round, steps)
        if to == "/download":
            assert site.server.downloads == 4
    finally:
        rt.browser_close()


# A window its opener puts its page into once the test lets it: what it is
# opened at (a load that brings no document, so that the window keeps its
# first empty document), whether the page is written or built node by node,
# and when it comes: 0.3 s after the click, while the step after it waits
# for the end of the window's load (its end is held a moment), or 2 s after
# an observe has shown the window blank.
WRITTEN_LATER = {
    "javascript:'' written 0.3 s after the click": ("javascript:''", "write", 300, "while"),
    "javascript:'' written 2 s after a step on it": ("javascript:''", "write", 2000, "after"),
    "204 written 0.3 s after the click": ("/no-content", "write", 300, "while"),
    "204 written 2 s after a step on it": ("/no-content", "write", 2000, "after"),
    "204 built 0.3 s after the click": ("/no-content", "build", 300, "while"),
    "javascript:'' built 2 s after a step on it": ("javascript:''", "build", 2000, "after"),
    "204 with its open refused and a frame, built 2 s after a step on it": ("/no-content", "build", 2000, "after"),
}


@pytest.mark.timeout(600)
@pytest.mark.parametrize("case", sorted(WRITTEN_LATER))
def test_a_window_its_opener_writes_into_later_shows_what_was_written(site, case):
    """A page opens a window at an address that brings no document and
    writes its page into it later, or builds it there (a print preview, a
    report window): that succeeds and the window shows it, whether it comes
    while the step after the click waits or after a step found the window
    blank (an about:blank of ours in its place had wiped it or turned it
    away, the window no longer its opener's). No observe waits for a frame
    in vain. A page written has its button at work; one built node by node
    leaves the window without a document of its own, which the browser
    passes no input to: the click fails at once, saying so."""
    to, how, ms, when = WRITTEN_LATER[case]
    rt = QelRuntime()
    try:
        for round in range(2):
            site.server.write_go.clear()
            site.server.wrote_event.clear()
            del site.server.wrote[:]
            guard = "&guard=1" if "refused" in case else ""
            steps = steps_of(rt, nav(site, "/writes-later?to=%s&how=%s&ms=%d%s" % (quote(to), how, ms, guard)),
                             {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
            opens = element_id(steps[1]["data"]["summary"], "button", "Open")
            steps = steps_of(rt, {"op": "click", "element_id": opens})
            if when == "after":
                steps += steps_of(rt, {"op": "observe"})
                assert (steps[1]["data"]["title"], steps[1]["data"]["url"]) == ("", "about:blank"), (round, steps)
                site.server.write_go.set()
            else:
                site.server.write_go.set()
                # Blank or written, as the write's time falls.
                steps += steps_of(rt, {"op": "observe"})
            assert site.server.wrote_event.wait(60), (round, steps)
            steps += steps_of(rt, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * len(steps), (round, steps)
            assert site.server.wrote == ["written"], (round, steps)
            assert steps[-1]["data"]["title"] == "Written", (round, steps)
            written = element_id(steps[-1]["data"]["summary"], "button", "Written button")
            steps = steps_of(rt, {"op": "click", "element_id": written})
            if how == "build":
                # Built node by node, the window still has no document of its
                # own: the click fails saying so, nothing pressed.
                assert undrawn(steps[0]), (round, steps)
                steps = steps_of(rt, {"op": "observe"})
                assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Written", (round, steps)
            else:
                steps += steps_of(rt, {"op": "observe"})
                assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
                assert steps[1]["data"]["title"] == "Pressed", (round, steps)
    finally:
        rt.browser_close()


def open_built_window(rt, site, case, ms=0):
    """Resets the site's write events, opens /builds-into's window (its
    load a 204 after ms) and returns the click's steps."""
    site.server.write_go.clear()
    site.server.wrote_event.clear()
    del site.server.wrote[:]
    steps = steps_of(rt, nav(site, "/builds-into?case=%s&ms=%d" % (case, ms)), {"op": "observe"})
    assert outcomes(steps) == [("ok", None)] * 2, steps
    return steps_of(rt, {"op": "click", "element_id": element_id(steps[1]["data"]["summary"], "button", "Open")})


def a_key_fails_and_goes_nowhere(case):
    """A key pressed after the click fails at once, saying that the window
    takes no input, and no key went anywhere (the window's title would tell
    it)."""
    def check(rt, site, round):
        steps = open_built_window(rt, site, case)
        steps += steps_of(rt, {"op": "keypress", "key": "x"})
        assert outcomes(steps)[0] == ("ok", None) and undrawn(steps[1]), (round, steps)
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Built", (round, steps)
    return check


def a_window_with_an_empty_frame_in_a_shadow_root_is_shown(rt, site, round):
    steps = open_built_window(rt, site, "shadow-empty-frame")
    steps += steps_of(rt, {"op": "observe"})
    assert outcomes(steps) == [("ok", None)] * 2 and steps[1]["data"]["title"] == "Built", (round, steps)
    element_id(steps[1]["data"]["summary"], "button", "Built button")


def a_root_put_in_later_is_taken(rt, site, round):
    steps = open_built_window(rt, site, "noroot")
    steps += steps_of(rt, {"op": "observe"})
    assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
    site.server.write_go.set()
    assert site.server.wrote_event.wait(60), (round, steps)
    assert site.server.wrote == ["written"], (round, steps)
    steps = steps_of(rt, {"op": "observe"})
    assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Later root", (round, steps)
    element_id(steps[0]["data"]["summary"], "button", "Later button")


def a_report_in_a_frame_stays(rt, site, round, case="frame"):
    steps = open_built_window(rt, site, case)
    steps += steps_of(rt, {"op": "observe"}, {"op": "keypress", "key": "Shift"})
    assert outcomes(steps)[:2] == [("ok", None)] * 2 and undrawn(steps[2]), (round, steps)
    site.server.write_go.set()
    assert site.server.wrote_event.wait(60), (round, steps)
    assert site.server.wrote == ["<p>Row 1 total 42</p>"], (round, steps)


BUILT_INTO = {
    "a field it focused": a_key_fails_and_goes_nowhere("focus"),
    "its root taken away, and put in later": a_root_put_in_later_is_taken,
    "a report written into a frame": a_report_in_a_frame_stays,
    "a report written into a frame in a shadow root":
        lambda rt, site, round: a_report_in_a_frame_stays(rt, site, round, "shadow-frame"),
    "an editable text it focused, its caret at its end": a_key_fails_and_goes_nowhere("editable"),
    "a field it focused in an editable text": a_key_fails_and_goes_nowhere("field-in-editable"),
    "an empty frame in a shadow root": a_window_with_an_empty_frame_in_a_shadow_root_is_shown,
}


@pytest.mark.timeout(600)
@pytest.mark.parametrize("case", sorted(BUILT_INTO))
def test_a_window_its_opener_built_into_before_the_first_step_keeps_what_it_held(site, case):
    """A window with no document of its own, into which its opener built
    before any step came to it, is read as it was built and never changed
    by us: a key the next step presses on a field it focused (also an
    editable text, and a field in one) fails at once, saying that the
    browser passes the window no input, and goes nowhere; a root it took
    away and puts in later is taken; a report it wrote into a frame, also
    one in a shadow root, is still there once the steps have been at the
    window, and a window with an empty frame in a shadow root is shown."""
    rt = QelRuntime()
    try:
        for round in range(2):
            BUILT_INTO[case](rt, site, round)
    finally:
        rt.browser_close()


@pytest.mark.timeout(600)
@pytest.mark.parametrize("case", ["busy", "navigates"])
def test_a_window_busy_when_a_step_first_comes_to_it_is_shown_once_it_answers(site, case):
    """A window with no document of its own, whose page is busy (its
    opener waits on a request, in the same renderer) when the first step
    after its load comes to it: the step is ok once the page answers, and
    shows what the opener built, or the page the opener then sent the
    window to, rather than every step on it waiting for a frame that never
    comes, or that page turned away by our drawing of the window."""
    rt = QelRuntime()
    try:
        for round in range(2):
            site.server.xhr_release.clear()
            site.server.no_content_sent.clear()
            steps = open_built_window(rt, site, case, ms=1500)
            # Taken in while its load is under way; the load ends between steps.
            steps += steps_of(rt, {"op": "wait", "condition": "page_loaded", "timeout_ms": 300})
            assert site.server.no_content_sent.wait(60), (round, steps)
            site.server.write_go.set()
            assert site.server.xhr_waiting.acquire(timeout=60), (round, steps)
            observed = []
            observer = threading.Thread(target=lambda: observed.extend(steps_of(rt, {"op": "observe"})))
            observer.start()
            time.sleep(4)  # busy past what a step gives our own questions at once
            site.server.xhr_release.set()
            observer.join(120)
            assert outcomes(observed) == [("ok", None)], (round, observed)
            if case == "busy":
                assert observed[0]["data"]["title"] == "Built", (round, observed)
                element_id(observed[0]["data"]["summary"], "button", "Built button")
            else:
                assert observed[0]["data"]["title"] == "Small", (round, observed)
    finally:
        site.server.xhr_release.set()
        rt.browser_close()
