"""Real Chromium on pages that open tabs and windows (served on 127.0.0.1 by
browser_site): the tab or window a page opens is the page the next steps act
on, the page that opened a window is the page again once the window closed
itself, and pages opened one after another do not pile up."""
import json
import re
import time
from urllib.parse import quote, urlparse

import pytest

from qel_native import QelRuntime

import browser_site
from browser_site import browser_children, nav, outcomes, renderers_of, site, steps_of  # noqa: F401 (site: the fixture)
from test_browser import keyring  # noqa: F401 (the fixture)


def element_id(summary, role, name):
    found = re.search(r'\[(el_\d+)\] %s "%s"' % (role, re.escape(name)), summary)
    assert found, summary
    return found.group(1)


def place(step):
    return step["data"]["title"], urlparse(step["data"]["url"]).path


def test_a_tab_opened_by_a_link_is_the_page_the_next_steps_act_on(site):
    """A target=_blank link opens a new tab: the observe after the click reads
    that tab, and a scroll works on it, round after round (each round opens
    one more tab from the tab in front)."""
    rt = QelRuntime()
    try:
        for round in range(3):
            steps = steps_of(rt, nav(site, "/opener"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
            link = element_id(steps[1]["data"]["summary"], "link", "New tab")
            steps = steps_of(rt, {"op": "click", "element_id": link}, {"op": "observe"},
                             {"op": "scroll", "delta_y": 200}, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 4, (round, steps)
            assert place(steps[1]) == place(steps[3]) == ("Small", "/small"), (round, steps)
    finally:
        rt.browser_close()


def test_a_window_that_closes_itself_once_saved_gives_its_opener_back(site):
    """A button opens a window (window.open) with a form: the next steps list
    and fill its field and save it; the window tells its opener and closes
    itself, and the steps after it act on the opener again, which shows what
    the window added and scrolls."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/opener"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        for round in range(3):
            add = element_id(steps[-1]["data"]["summary"], "button", "Add another")
            steps = steps_of(rt, {"op": "click", "element_id": add}, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
            assert place(steps[1]) == ("New item", "/item-form"), (round, steps)
            summary = steps[1]["data"]["summary"]
            title, save = element_id(summary, "text_input", "Title"), element_id(summary, "button", "Save")
            name = "Pen %d" % round
            steps = steps_of(rt, {"op": "type", "element_id": title, "text": name},
                             {"op": "click", "element_id": save},
                             {"op": "wait", "condition": "element_with_name:Added " + name, "timeout_ms": 20000},
                             {"op": "scroll", "delta_y": 100}, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 5, (round, steps)
            assert steps[2]["data"]["success"] is True, (round, steps)
            assert place(steps[4]) == ("Opener", "/opener"), (round, steps)
            assert site.server.items == ["Pen %d" % i for i in range(round + 1)]
            for i in range(round + 1):
                assert "Added Pen %d" % i in steps[4]["data"]["summary"], (round, steps)
    finally:
        rt.browser_close()


@pytest.mark.timeout(300)
def test_tabs_opened_one_after_another_do_not_pile_up(site):
    """Thirty rounds of a link that opens a new tab, each from the tab in
    front: the browser keeps a few pages under the one in front, not every
    tab ever opened, and so a few renderers."""
    rt = QelRuntime()
    try:
        before = browser_children()
        steps = steps_of(rt, nav(site, "/opener"))
        assert outcomes(steps) == [("ok", None)], steps
        (browser,) = browser_children() - before
        for round in range(30):
            steps = steps_of(rt, nav(site, "/opener"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
            link = element_id(steps[1]["data"]["summary"], "link", "New tab")
            steps = steps_of(rt, {"op": "click", "element_id": link})
            assert outcomes(steps) == [("ok", None)], (round, steps)
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and place(steps[0]) == ("Small", "/small"), steps
        # Closed tabs' renderers end a moment after; a guard, not a measure.
        for _ in range(300):
            if len(renderers_of(browser)) <= 8:
                break
            time.sleep(0.1)
        assert len(renderers_of(browser)) <= 8, renderers_of(browser)
    finally:
        rt.browser_close()


@pytest.mark.parametrize("asked", ["before the window opened", "while the window is in front"])
def test_a_stored_sessions_storage_is_restored_once_on_the_page_in_front(site, keyring, asked):
    """A stored session's local storage, for two origins the page is not at
    (the site, the page being at another name of it, and a second site), is restored when the page
    in front reaches each, however the stored session was asked for: before
    a window the page opens (the page having reached the first origin, then
    opened the window), or while the window is in front. The window closes
    itself once saved, and the page that opened it reaches the second
    origin: the storage is there, and restored once: after the site's
    sign-out clears it, the next page of that origin finds it empty, not the
    stored token again."""
    other = site.origin.replace("127.0.0.1", "localhost")
    second = browser_site.Site()
    second_origin = second.origin.replace("127.0.0.1", "localhost")
    rt = QelRuntime()
    try:
        rt.secret_put("site", json.dumps({"local_storage": {site.origin: {"token": browser_site.TOKEN},
                                                            second_origin: {"token": browser_site.TOKEN}}}))

        def run(*ops, **script):
            return json.loads(rt.browser_run(json.dumps(dict(script, operations=list(ops)))))["steps"]

        stored = {"session_ref": {"key": "site"}}
        steps = run(nav(site, "/account"), {"op": "navigate", "url": other + "/opener"}, {"op": "observe"},
                    **(stored if asked == "before the window opened" else {}))
        assert outcomes(steps[-3:]) == [("ok", None)] * 3, steps
        add = element_id(steps[-1]["data"]["summary"], "button", "Add another")
        steps = run({"op": "click", "element_id": add}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2 and place(steps[1]) == ("New item", "/item-form"), steps
        summary = steps[1]["data"]["summary"]
        title, save = element_id(summary, "text_input", "Title"), element_id(summary, "button", "Save")
        steps = run({"op": "type", "element_id": title, "text": "Pen"}, {"op": "click", "element_id": save},
                    {"op": "wait", "condition": "element_with_name:Added Pen", "timeout_ms": 20000},
                    {"op": "navigate", "url": second_origin + "/account"}, {"op": "observe"},
                    **(stored if asked == "while the window is in front" else {}))
        assert outcomes(steps[-5:]) == [("ok", None)] * 5 and steps[-3]["data"]["success"] is True, steps
        assert "  (text) storage=ok\n" in steps[-1]["data"]["summary"], steps
        steps = run({"op": "navigate", "url": second_origin + "/sign-out"},
                    {"op": "navigate", "url": second_origin + "/account"}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 3, steps
        assert "  (text) storage=missing\n" in steps[-1]["data"]["summary"], steps
    finally:
        rt.browser_close()
        second.stop()


# A new tab on another site (a renderer of its own) whose load script runs
# longer than taking a tab in may wait for a silent browser (the
# responsiveness limit of 1 s and a few seconds), or for ever. One never done
# is either closed before it could be taken in, its page named, or taken in
# (when set up before its script began) and its script stopped as any load's
# that cannot finish; the steps after act on what is then in front.
NEVER_DONE = {
    "closed": ("Navigation failed: the tab or window the page opened (%s) did not finish loading within 30000 ms "
               "(the navigation's time limit); it was closed, and the next steps act on the page under it", "Links"),
    "stopped": ("Accessibility tree extraction failed: the page did not finish loading within 30000 ms "
                "(the navigation's time limit); its script was stopped", "Loop at load"),
}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("ms", [12000, 0])
def test_a_new_tab_busy_with_its_load_is_waited_for_never_skipped(site, monkeypatch, ms):
    """A target=_blank link opens a tab whose load script runs on: the next
    step waits for it while the browser answers, as for any load, and acts
    on it once it is done; one never done fails that step, and only once it
    is closed do the steps act on the page under it. No step reads the page
    behind the new tab and says ok."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    to = "http://localhost:%d/loop-at-load?ms=%d" % (site.server.server_address[1], ms)
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/blank-to?to=" + quote(to)), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        link = element_id(steps[1]["data"]["summary"], "link", "Onward")
        steps = steps_of(rt, {"op": "click", "element_id": link})
        assert outcomes(steps) == [("ok", None)], steps
        steps = steps_of(rt, {"op": "observe"})
        if ms:
            assert outcomes(steps) == [("ok", None)], steps
            title = "Loop at load"
            assert steps[0]["data"]["title"] == title, steps
        else:
            errors = {text % to if "%s" in text else text: title for text, title in NEVER_DONE.values()}
            assert steps[0]["status"] == "error" and steps[0]["error"] in errors, steps
            title = errors[steps[0]["error"]]
        steps = steps_of(rt, {"op": "scroll", "delta_y": 100}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        assert steps[1]["data"]["title"] == title, steps
    finally:
        rt.browser_close()


@pytest.mark.timeout(300)
def test_a_window_whose_opener_waits_on_its_server_is_not_said_to_have_its_script_stopped(site, monkeypatch):
    """A button opens a window of the page's own site, then the page waits
    on its server in a request of its script: the window, whose renderer is
    the page's, never loads and is closed, and the page is told to stop its
    script, which does not free it. The step says the page is still held,
    not that its script was stopped; once the server answers, the page is
    read again."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    site.server.xhr_release.clear()
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/opens?to=/small&wait=1"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        steps = steps_of(rt, {"op": "click", "element_id": element_id(steps[1]["data"]["summary"], "button", "Open")})
        assert outcomes(steps) == [("ok", None)], steps
        assert site.server.xhr_waiting.acquire(timeout=60), "the page did not wait on its server"
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("error", (
            "Navigation failed: the tab or window the page opened (%s) did not finish loading within 30000 ms (the "
            "navigation's time limit); it was closed, and the next steps act on the page under it (that page did not "
            "answer either, and its script, told to stop, still held it: the next steps wait for it as for any page "
            "that does not answer)") % site.url("/small"))], steps
        site.server.xhr_release.set()
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Opens", steps
    finally:
        site.server.xhr_release.set()
        rt.browser_close()


# What the step after the click may meet of a window of the opener's own
# site whose load script runs for ever: closed before it could be taken in
# (its script, which holds the renderer the window shares with its opener,
# stopped through the opener), or taken in (when set up before its script
# began) and its script stopped as any load's that cannot finish.
SHARED_NEVER_DONE = {
    "closed": ("Navigation failed: the tab or window the page opened (%s) did not finish loading within 30000 ms "
               "(the navigation's time limit); it was closed, and the next steps act on the page under it (that page "
               "did not answer either, and the script that held it was stopped)", "Opens"),
    "stopped": ("Accessibility tree extraction failed: the page did not finish loading within 30000 ms "
                "(the navigation's time limit); its script was stopped", "Loop at load"),
}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("hold", [0, 300], ids=["opened", "opened-while-the-click-held-the-thread"])
def test_a_window_of_the_same_site_that_never_loads_leaves_its_opener_answering(site, monkeypatch, hold):
    """A button opens a window of the page's own site, which shares the
    page's renderer, and whose load script runs for ever: the step after
    the click fails naming the window, and the steps after that act on
    what is then in front, ok. The opener, held by the window's script in
    their one renderer, is not called stopped once the window is gone.
    With `hold`, the window's script has the thread before the click can
    ask the page anything: the click's step does not stop that script
    unseen (the window would then load, and the step after say ok)."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/opens?to=/loop-at-load&hold=%d" % hold), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        steps = steps_of(rt, {"op": "click", "element_id": element_id(steps[1]["data"]["summary"], "button", "Open")})
        assert outcomes(steps) == [("ok", None)], steps
        steps = steps_of(rt, {"op": "observe"})
        errors = {text % site.url("/loop-at-load") if "%s" in text else text: title
                  for text, title in SHARED_NEVER_DONE.values()}
        assert steps[0]["status"] == "error" and steps[0]["error"] in errors, steps
        title = errors[steps[0]["error"]]
        steps = steps_of(rt, {"op": "observe"}, {"op": "scroll", "delta_y": 100}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 3, steps
        assert steps[0]["data"]["title"] == steps[2]["data"]["title"] == title, steps
    finally:
        rt.browser_close()
