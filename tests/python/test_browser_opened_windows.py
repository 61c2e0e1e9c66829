"""Real Chromium on windows a page opens at an address that brings no
document (a 204, served on 127.0.0.1 by browser_site) and builds a form
into: whatever the page built stays as it built it (its listeners on the
window's document, its custom elements, the focus), and each step on such a
window either reaches it (the server is told what it got) or fails saying
why; none is ok with its input lost."""
import time
from urllib.parse import quote

import pytest

from qel_native import QelRuntime

from browser_site import nav, outcomes, site, steps_of  # noqa: F401 (site: the fixture)
from test_browser_windows import element_id

# What a step on a window the browser passes no input to says.
UNDRAWN = "shows no document of its own"


def told(site, what, within=30):
    """Whether the server is told `what` (waited for up to `within` s)."""
    end = time.monotonic() + within
    while what not in site.server.wrote:
        site.server.wrote_event.clear()
        if what in site.server.wrote:
            break
        left = end - time.monotonic()
        if left <= 0 or not site.server.wrote_event.wait(left):
            return what in site.server.wrote
    return True


def open_form_window(rt, site, case, ms=0):
    """Opens /builds-form's window; returns the steps of that click."""
    del site.server.wrote[:]
    site.server.wrote_event.clear()
    steps = steps_of(rt, nav(site, "/builds-form?case=%s&ms=%d" % (case, ms)), {"op": "observe"})
    assert outcomes(steps) == [("ok", None)] * 2, steps
    opens = element_id(steps[1]["data"]["summary"], "button", "Open")
    steps = steps_of(rt, {"op": "click", "element_id": opens})
    assert outcomes(steps) == [("ok", None)], steps
    return steps


def opened_from_form(rt, site, path, round):
    """Navigates to the opener form at `path`, observes it and clicks its
    Open button: the ids of its Note field and Send button."""
    steps = steps_of(rt, nav(site, path), {"op": "observe"})
    assert outcomes(steps) == [("ok", None)] * 2, (round, steps)
    summary = steps[1]["data"]["summary"]
    opens, note, send = (element_id(summary, "button", "Open"), element_id(summary, "text_input", "Note"),
                         element_id(summary, "button", "Send"))
    steps = steps_of(rt, {"op": "click", "element_id": opens})
    assert outcomes(steps) == [("ok", None)], (round, steps)
    return note, send


def failed_as_undrawn(step):
    return step["status"] == "error" and UNDRAWN in step["error"] and "nothing was sent" in step["error"]


def key_type_and_save(rt, site, case, key_first=False):
    """A key, a type into Quantity and a click on Save, each a run of its
    own: each either fails saying why, or reaches the window. Returns the
    steps in order."""
    steps = []
    if key_first:
        steps += steps_of(rt, {"op": "keypress", "key": "x"})
    observed = steps_of(rt, {"op": "observe"})
    assert outcomes(observed) == [("ok", None)], observed
    summary = observed[0]["data"]["summary"]
    assert observed[0]["data"]["title"] == "Order", observed
    quantity = element_id(summary, "text_input", "Quantity")
    save = element_id(summary, "button", "Save")
    if not key_first:
        steps += steps_of(rt, {"op": "keypress", "key": "x"})
    steps += steps_of(rt, {"op": "type", "element_id": quantity, "text": "5"})
    steps += steps_of(rt, {"op": "click", "element_id": save})
    key, typed, saved = steps
    for step in steps:
        assert step["status"] == "ok" or failed_as_undrawn(step), steps
    # Every step that said ok reached the window.
    if key["status"] == "ok":
        assert told(site, "key x"), (steps, site.server.wrote)
    if saved["status"] == "ok":
        assert told(site, "saved 5" if typed["status"] == "ok" else "saved "), (steps, site.server.wrote)
    elif typed["status"] == "ok":
        assert False, ("a type that reached the field cannot be followed by a Save that does not", steps)
    return steps


CASES = ["form", "shadow", "frame", "custom"]


@pytest.mark.timeout(600)
@pytest.mark.parametrize("case", CASES)
def test_steps_on_a_window_built_into_reach_it_or_fail_saying_why(site, case):
    """A window at a 204 into which its opener builds a form whose submit a
    listener on the window's document handles, its field focused (also in
    a shadow root, or rendered by a custom element), or a frame with a
    focused field: an observe reads the form; a key, a type into Quantity
    and a click on Save each reach the window (the server gets the key and
    the saved quantity) or fail at once saying why, and nothing of ours
    changes what the page built: its custom element is rendered once."""
    rt = QelRuntime()
    try:
        for round in range(2):
            open_form_window(rt, site, case)
            key_type_and_save(rt, site, case)
            if case == "custom":
                # Given a moment to tell a second rendering, which it must not.
                steps_of(rt, {"op": "observe"})
                assert [w for w in site.server.wrote if w.startswith("rendered")] == ["rendered 1"], site.server.wrote
    finally:
        rt.browser_close()


@pytest.mark.timeout(600)
def test_steps_on_a_window_whose_opener_keeps_the_renderer_busy_reach_it_or_fail(site, monkeypatch):
    """The opener keeps the renderer it shares with the window busy three
    times the responsiveness limit right after building the form into it:
    the key sent meanwhile, and the steps after it, each reach the window
    or fail saying why; none is ok with its input lost, and the opener's
    script is let run to its end."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    rt = QelRuntime()
    try:
        open_form_window(rt, site, "busy", ms=3000)
        key_type_and_save(rt, site, "busy", key_first=True)
        assert told(site, "idle"), site.server.wrote
    finally:
        rt.browser_close()


@pytest.mark.timeout(600)
@pytest.mark.parametrize("to", ["/no-content", "javascript:''"])
def test_the_page_that_opened_a_window_that_takes_no_input_is_reached_by_its_own_ids(site, to):
    """A button opens a window at an address that brings no document and
    builds a field into it: a key on that window fails at once, and the
    page that opened it stays reachable by the ids of its own observe: a
    type into its Note and a click on its Send reach it (the server gets
    the note), and an observe then reads it."""
    rt = QelRuntime()
    try:
        for round in range(2):
            del site.server.wrote[:]
            site.server.wrote_event.clear()
            note, send = opened_from_form(rt, site, "/opener-form?to=" + quote(to), round)
            # The window is in front and takes no input.
            steps = steps_of(rt, {"op": "keypress", "key": "x"})
            assert len(steps) == 1 and failed_as_undrawn(steps[0]), (round, steps)
            steps = steps_of(rt, {"op": "type", "element_id": note, "text": "round %d" % round},
                             {"op": "click", "element_id": send}, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 3, (round, steps)
            assert told(site, "sent round %d" % round), (round, site.server.wrote)
            assert steps[2]["data"]["title"] == "Opener form", (round, steps)
    finally:
        rt.browser_close()


@pytest.mark.timeout(600)
@pytest.mark.parametrize("then, op, why", [
    # The opener removed its form once it had built the window.
    ("drop", "click", "is no longer on the page"),
    ("drop", "type", "is no longer on the page"),
    # The opener went on to another document of its own.
    ("leave", "click", "is of a page that was left"),
    ("leave", "type", "is of a page that was left"),
])
def test_an_id_of_the_opener_that_fails_its_check_leaves_the_window_in_front(site, then, op, why):
    """A click or a type by an id of the page behind a window that takes no
    input, whose element that page removed (or left with its document)
    since its observe, fails saying so and moves nothing: the window is
    still the page in front (a key on it fails as on a window that takes no
    input, an observe reads it at once), twice over: the second time in
    that window, taken to the page."""
    rt = QelRuntime()
    try:
        for round in range(2):
            del site.server.wrote[:]
            site.server.wrote_event.clear()
            note, send = opened_from_form(rt, site, "/opener-form?then=" + then, round)
            if then == "leave":
                assert told(site, "arrived"), (round, site.server.wrote)
            step = {"op": "click", "element_id": send} if op == "click" else \
                {"op": "type", "element_id": note, "text": "lost"}
            steps = steps_of(rt, step)
            assert len(steps) == 1 and steps[0]["status"] == "error" and why in steps[0]["error"], (round, steps)
            steps = steps_of(rt, {"op": "keypress", "key": "x"})
            assert len(steps) == 1 and failed_as_undrawn(steps[0]), (round, steps)
            steps = steps_of(rt, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Order", (round, steps)
            assert not [w for w in site.server.wrote if w.startswith("sent")], (round, site.server.wrote)
    finally:
        rt.browser_close()


@pytest.mark.timeout(600)
def test_windows_that_take_no_input_left_behind_their_opener_are_kept_to_a_few(site):
    """The page opens such a window again and again, and each time the
    steps go back to it by its own ids: every note it is sent arrives, and
    of the five windows the three newest are still open, the older ones
    closed."""
    rt = QelRuntime()
    try:
        del site.server.wrote[:]
        steps = steps_of(rt, nav(site, "/opener-form"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        summary = steps[1]["data"]["summary"]
        ids = {name: element_id(summary, role, name)
               for role, name in (("button", "Open"), ("button", "Count"), ("text_input", "Note"), ("button", "Send"))}
        for i in range(5):
            steps = steps_of(rt, {"op": "click", "element_id": ids["Open"]})
            steps += steps_of(rt, {"op": "type", "element_id": ids["Note"], "text": "note %d" % i},
                              {"op": "click", "element_id": ids["Send"]})
            assert outcomes(steps) == [("ok", None)] * 3, (i, steps)
            assert told(site, "sent note %d" % i), (i, site.server.wrote)
        steps = steps_of(rt, {"op": "click", "element_id": ids["Count"]})
        assert outcomes(steps) == [("ok", None)], steps
        assert told(site, "open 3"), site.server.wrote
        assert not [w for w in site.server.wrote if w.startswith("open ") and w != "open 3"], site.server.wrote
    finally:
        rt.browser_close()
