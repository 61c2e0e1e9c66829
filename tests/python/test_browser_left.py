"""Real Chromium on pages that are left while a script still names their
elements (served on 127.0.0.1 by browser_site): a click or a type on an
element of a page that was left, by a link, a navigate or a form's POST,
acts on nothing and says so; a navigate right after a form's submit goes
where it was asked."""
import re
import time
from urllib.parse import quote, urlparse

import pytest

from qel_native import QelRuntime

from browser_site import Site, nav, outcomes, site, steps_of  # noqa: F401 (site: the fixture)


def element_id(summary, role, name):
    return re.search(r'\[(el_\d+)\] %s "%s"' % (role, name), summary).group(1)


def left(element):
    return ("error", "Element not found: '%s' is of a page that was left; observe again for the elements of the page "
                     "shown now" % element)


SPLIT = ("error", "Input injection failed: the page went on to another document between the mouse press and its "
                  "release, so the click did not reach what was pressed; observe again for the page shown now")


# How page A is left, and the step then taken on one of its elements. The
# link's page answers after 1.5 s: the step after the click waits for it.
LEAVE = {
    "link": lambda site, ids: [{"op": "click", "element_id": ids["Onward"]}],
    "navigate": lambda site, ids: [nav(site, "/cover")],
}
ACT = {
    "click": lambda ids: {"op": "click", "element_id": ids["Press"]},
    "type": lambda ids: {"op": "type", "element_id": ids["Note"], "text": "lost"},
}


@pytest.mark.parametrize("how", sorted(LEAVE))
def test_an_element_of_a_page_that_was_left_is_not_acted_on(site, how):
    """Page A is observed, then left (in the same call as the step, or in the
    call before it); a click or a type on an id of A fails as an element not
    found, and the page in front (a button over the whole viewport, a field
    with the focus) got neither a click nor a key."""
    rt = QelRuntime()
    try:
        for act in sorted(ACT):
            for same_call in (True, False):
                steps = steps_of(rt, nav(site, "/left?ms=1500"), {"op": "observe"})
                assert outcomes(steps) == [("ok", None)] * 2, steps
                summary = steps[1]["data"]["summary"]
                ids = {"Onward": element_id(summary, "link", "Onward"), "Press": element_id(summary, "button", "Press"),
                       "Note": element_id(summary, "text_input", "Note")}
                leave, step = LEAVE[how](site, ids), ACT[act](ids)
                if same_call:
                    steps = steps_of(rt, *leave, step)
                else:
                    steps = steps_of(rt, *leave) + steps_of(rt, step)
                assert outcomes(steps) == [("ok", None)] * len(leave) + [left(step["element_id"])], (act, steps)
                steps = steps_of(rt, {"op": "observe"})
                assert outcomes(steps) == [("ok", None)], steps
                data = steps[0]["data"]
                assert (data["title"], urlparse(data["url"]).path) == ("Cover", "/cover"), (act, same_call, data)
    finally:
        rt.browser_close()


# How the step after "Save and continue editing" comes: in the same call,
# in the next, or after a wait for the page to load.
AFTER_SAVE = {
    "same call": lambda save, typed: [[save, typed]],
    "next call": lambda save, typed: [[save], [typed]],
    "after page_loaded": lambda save, typed: [[save, {"op": "wait", "condition": "page_loaded",
                                                      "timeout_ms": 20000}], [typed]],
}


@pytest.mark.parametrize("when", sorted(AFTER_SAVE))
def test_a_field_of_a_form_being_saved_is_not_typed_into(site, when):
    """A form whose POST the server answers after 1.5 s and sends back to
    the form: the type into its field right after the click that saves it
    waits for the new page and fails as an element not found, rather than
    typing into the page being left (the text lost); a wait for the page to
    load waits for the new page. Typed into the new page's field, the text
    is saved."""
    rt = QelRuntime()
    try:
        for round_ in range(3):
            steps = steps_of(rt, nav(site, "/form-app?ms=1500"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            summary = steps[1]["data"]["summary"]
            save = {"op": "click", "element_id": element_id(summary, "button", "Save and continue editing")}
            field = element_id(summary, "text_input", "Title")
            typed = {"op": "type", "element_id": field, "text": "lost %d" % round_}
            calls = AFTER_SAVE[when](save, typed)
            steps = [s for ops in calls for s in steps_of(rt, *ops)]
            assert outcomes(steps) == [("ok", None)] * (len(steps) - 1) + [left(field)], steps
            if when == "after page_loaded":
                assert steps[1]["data"]["success"] is True, steps
            saved = len(site.server.saved)
            steps = steps_of(rt, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)], steps
            assert "saved=%d" % saved in steps[0]["data"]["url"], steps
            summary = steps[0]["data"]["summary"]
            field = element_id(summary, "text_input", "Title")
            kept = "kept %d" % round_
            steps = steps_of(rt, {"op": "type", "element_id": field, "text": kept},
                             {"op": "click", "element_id": element_id(summary, "button", "Save and continue editing")},
                             {"op": "wait", "condition": "page_loaded", "timeout_ms": 20000})
            assert outcomes(steps) == [("ok", None)] * 3 and steps[2]["data"]["success"] is True, steps
            # Typed at the caret, which stands at the start of a field not focused before.
            assert site.server.saved[-1].startswith(kept) and "lost" not in site.server.saved[-1], site.server.saved
    finally:
        rt.browser_close()


@pytest.mark.parametrize("when", sorted(AFTER_SAVE))
def test_a_field_of_a_form_saved_by_a_typed_enter_is_not_typed_into(site, when):
    """The same form saved by a type into its field whose text ends in "\\r"
    (Enter): the type lets the form's load begin before it ends, so that the
    step after it (in the same call, in the next, or after a wait for the
    page to load) waits for the new page and fails as an element not found,
    rather than typing into the page being left. The text typed before the
    Enter is saved."""
    rt = QelRuntime()
    try:
        for round_ in range(2):
            steps = steps_of(rt, nav(site, "/form-app?ms=1500"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            field = element_id(steps[1]["data"]["summary"], "text_input", "Title")
            save = {"op": "type", "element_id": field, "text": "entered %d\r" % round_}
            typed = {"op": "type", "element_id": field, "text": "lost %d" % round_}
            calls = AFTER_SAVE[when](save, typed)
            steps = [s for ops in calls for s in steps_of(rt, *ops)]
            assert outcomes(steps) == [("ok", None)] * (len(steps) - 1) + [left(field)], steps
            if when == "after page_loaded":
                assert steps[1]["data"]["success"] is True, steps
            assert site.server.saved[-1].startswith("entered %d" % round_), site.server.saved
            steps = steps_of(rt, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)], steps
            assert "saved=%d" % len(site.server.saved) in steps[0]["data"]["url"], steps
            assert all("lost" not in saved for saved in site.server.saved), site.server.saved
    finally:
        rt.browser_close()


def test_an_element_the_page_removed_is_told_as_no_longer_on_the_page(site):
    """A button and a field that the page's script removed (the page is not
    left): a click on the one and a type into the other fail as an element
    not found that says it is no longer on the page, to observe again, and
    the page stays as it is."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/removing"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        summary = steps[1]["data"]["summary"]
        gone, name = element_id(summary, "button", "Gone"), element_id(summary, "text_input", "Name")
        steps = steps_of(rt, {"op": "click", "element_id": element_id(summary, "button", "Remove")})
        assert outcomes(steps) == [("ok", None)], steps
        for step in ({"op": "click", "element_id": gone}, {"op": "type", "element_id": name, "text": "x"}):
            steps = steps_of(rt, step)
            assert outcomes(steps) == [(
                "error", "Element not found: '%s' is no longer on the page (the page removed it since its observe); "
                         "observe again for the elements of the page shown now" % step["element_id"])], steps
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Removing", steps
        assert '"Remove"' in steps[0]["data"]["summary"] and '"Gone"' not in steps[0]["data"]["summary"], steps
    finally:
        rt.browser_close()


@pytest.mark.parametrize("ms", [1500, 300])
def test_a_page_that_goes_on_by_itself_during_a_step_gets_its_input_or_none(site, ms):
    """A page that goes on to another by itself while a click or a type is
    at work on it (its scroll and focus handlers send it on, as its own timer
    may at any moment): the step's input goes to the page the step checked
    its element against, which tells the server, and the step is ok; or the
    step fails as an element of a page that was left, or (a click) as one
    whose press and release the new page split, and nothing got the input.
    The page it went to never gets the click or the key meant for the page
    before it. Six rounds of each: when the page goes on is a race. (The page
    it goes to answers after ?ms=: after 300 ms it can come in between a
    press and its release.)"""
    rt = QelRuntime()
    try:
        for round_ in range(6):
            for act in ("click", "type"):
                steps = steps_of(rt, nav(site, "/moving?ms=%d" % ms), {"op": "observe"})
                assert outcomes(steps) == [("ok", None)] * 2, steps
                summary = steps[1]["data"]["summary"]
                step = ({"op": "click", "element_id": element_id(summary, "button", "Press")} if act == "click" else
                        {"op": "type", "element_id": element_id(summary, "text_input", "Note"), "text": "x"})
                site.server.told.clear()
                site.server.told_event.clear()
                steps = steps_of(rt, step) + steps_of(rt, {"op": "observe"})
                assert outcomes(steps)[0] in (("ok", None), left(step["element_id"]), SPLIT), (act, steps)
                assert outcomes(steps)[1] == ("ok", None), (act, steps)
                data = steps[1]["data"]
                # The cover's button and field tell a click or a key in its title.
                assert (data["title"], urlparse(data["url"]).path) == ("Cover", "/cover"), (round_, act, steps)
                if outcomes(steps)[0] == ("ok", None):
                    assert site.server.told_event.wait(10), (round_, act, steps)
                    assert site.server.told == [{"click": "press", "type": "key"}[act]], site.server.told
                else:
                    assert site.server.told == [], (round_, act, site.server.told, steps[0]["error"])
    finally:
        rt.browser_close()


@pytest.mark.parametrize("how", ["load", "window"])
def test_a_page_that_comes_in_between_a_press_and_its_release(site, how):
    """A button whose press brings a new page in before the press is
    answered, so before its release can be sent: the press handler sends the
    page on to another document (load), or opens a window (window), and
    holds the page until the new page told the server that it is there. A
    window leaves the page under it its release: the click is ok and the
    button tells it. A document that took the page's place got the release:
    the button got no click, but the page went where its press sent it, and
    the click is ok too. The next step acts on the new page."""
    other = site.origin.replace("127.0.0.1", "localhost")
    rt = QelRuntime()
    try:
        for round_ in range(3):
            steps = steps_of(rt, nav(site, "/split?how=%s&at=%s" % (how, other)), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            button = element_id(steps[1]["data"]["summary"], "button", "Split")
            site.server.told.clear()
            site.server.arrived.clear()
            steps = steps_of(rt, {"op": "click", "element_id": button}) + steps_of(rt, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round_, steps)
            data = steps[1]["data"]
            assert (data["title"], urlparse(data["url"]).path) == ("Arrived", "/arrive"), (round_, steps)
            # What the pages told of the mouse is in once the next page has
            # been reached: their beacons were sent before it was asked for
            # (each its own request: they may come in any order).
            assert outcomes(steps_of(rt, nav(site, "/small"))) == [("ok", None)]
            told = list(site.server.told)
            assert "down" in told and "new-click" not in told, (round_, told)
            assert ("click" in told) == (how == "window"), (round_, told)
    finally:
        rt.browser_close()


def test_a_button_that_sends_the_page_on_when_pressed_is_clicked_ok(site):
    """A button whose mousedown handler sends the page on to a page that
    comes at once: whether that page's document comes in before the click's
    release or after it, the click is ok (the page went where the press sent
    it), every time, and the next observe reads the page it went to."""
    rt = QelRuntime()
    try:
        for round_ in range(8):
            steps = steps_of(rt, nav(site, "/press-away"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            button = element_id(steps[1]["data"]["summary"], "button", "Away")
            steps = steps_of(rt, {"op": "click", "element_id": button}, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round_, steps)
            assert steps[1]["data"]["title"] == "Small", (round_, steps)
    finally:
        rt.browser_close()


# A type whose text takes its page away partway: the field submits its form
# once it holds 6 characters, or a "\r" submits it; its page and text, and
# how many characters go before the load (None: the text ends with it; the
# field then also keeps its value in the address, which takes nothing away).
TAKEN_AWAY = {
    "sixth character": ("/code?n=6", "".join(str(i % 10) for i in range(100)), 6),
    "typed enter": ("/code?n=1000", "abc\r" + "x" * 100, 4),
    "enter at the end": ("/code?n=1000&address=1", "abc" + "x" * 60 + "\r", None),
}


@pytest.mark.parametrize("case", sorted(TAKEN_AWAY))
def test_a_type_whose_form_submits_partway_types_nothing_into_the_next_page(site, case):
    """A field that submits its form once it holds enough characters, or a
    "\\r" in the text that submits it: the type stops at the load it began
    and fails as an element of a page that was left, saying how many of the
    characters were typed; the page the POST brings (a field with the focus
    that tells the server each value) gets none of the rest. A text that
    ends with its "\\r" is typed whole and the step is ok."""
    path, text, before = TAKEN_AWAY[case]
    rt = QelRuntime()
    try:
        for round_ in range(4):
            steps = steps_of(rt, nav(site, path), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            field = element_id(steps[1]["data"]["summary"], "text_input", "Code")
            site.server.told.clear()
            posted = len(site.server.codes)
            steps = steps_of(rt, {"op": "type", "element_id": field, "text": text}, {"op": "observe"})
            if before is None:
                assert outcomes(steps)[0] == ("ok", None), steps
            else:
                assert steps[0]["status"] == "error", (round_, steps)
                told = re.fullmatch(
                    "Element not found: '%s' is of a page that was left; the page began loading another document "
                    r"while it was typed into: (\d+) of %d characters were typed, the other (\d+) were not; observe "
                    "again for the elements of the page shown now" % (field, len(text)), steps[0]["error"])
                assert told and int(told[1]) >= before and int(told[1]) + int(told[2]) == len(text), steps
                # The observe after it is not run: the run ends at the failed step.
                steps = steps_of(rt, {"op": "observe"})
            assert site.server.told == [], (round_, site.server.told)
            assert steps[-1]["status"] == "ok" and steps[-1]["data"]["title"] == "Code done", (round_, steps)
            # The code posted holds what was typed before the load began (and perhaps more, of the page being left).
            code = site.server.codes[-1] if len(site.server.codes) > posted else None
            assert code is not None and text.startswith(code), (round_, site.server.codes)
            assert code.startswith(text[:before or len(text)].rstrip("\r")), (round_, site.server.codes)
    finally:
        rt.browser_close()


# A field that asks for a navigation with each key, which brings no
# document, or changes the address within the document; and what the
# server must have seen of it.
ASKED = {
    "no content": lambda server: "/no-content" in server.seen,
    "download": lambda server: server.downloads > 0,
    "stopped": lambda server: True,
    "replace state": lambda server: True,
    "hash": lambda server: True,
}


@pytest.mark.parametrize("how", sorted(ASKED))
def test_a_type_whose_keys_ask_for_navigations_that_bring_no_document_types_it_all(site, how):
    """A field whose input handler asks for a navigation with each key that
    ends with no document (answered 204, a download, one the page stops) or
    only changes the address: the type waits for what came of each one and
    types every character into the field, ok; the page is the one typed into,
    and its title shows the field's whole value."""
    text = "hello world"
    rt = QelRuntime()
    try:
        for round_ in range(2):
            steps = steps_of(rt, nav(site, "/asks?how=%s" % how), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            field = element_id(steps[1]["data"]["summary"], "text_input", "Query")
            steps = steps_of(rt, {"op": "type", "element_id": field, "text": text}, {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, (round_, steps)
            data = steps[1]["data"]
            assert (data["title"], urlparse(data["url"]).path) == (text, "/asks"), (round_, steps)
            assert ASKED[how](site.server), (round_, site.server.seen)
    finally:
        rt.browser_close()


# Where a link leads to another document, and that document's title: a
# redirect to a second server on another port, and a page whose server
# sends its start and then nothing (observed once the navigation's limit
# stopped its load).
ONWARD = {
    "redirect to another port": lambda other: (other.url("/small"), "Small"),
    "server stops mid-page": lambda other: ("/never", "Never"),
}


@pytest.mark.parametrize("where", sorted(ONWARD))
def test_a_type_into_a_field_of_a_page_left_by_a_link_and_observed_since_types_nothing(site, where):
    """A link to another document is clicked and the page it brings is
    observed; a type with the id of the first page's field (which now names
    a node of the new page that is no field) fails as an element not found
    that tells of a page that was left, rather than as an input failure;
    nothing is typed and the page shown stays."""
    other = Site()
    rt = QelRuntime()
    try:
        to, title = ONWARD[where](other)
        if to.startswith("http"):
            to = "/redirect?to=" + quote(to, safe="")
        steps = steps_of(rt, nav(site, "/links?to=" + quote(to, safe="")), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        summary = steps[1]["data"]["summary"]
        field, link = element_id(summary, "text_input", "Time"), element_id(summary, "link", "Onward")
        steps = steps_of(rt, {"op": "click", "element_id": link}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2 and steps[1]["data"]["title"] == title, steps
        steps = steps_of(rt, {"op": "type", "element_id": field, "text": "5"})
        assert steps[0]["status"] == "error", steps
        assert steps[0]["error"].startswith("Element not found: '%s' " % field), steps
        assert "of a page that was left" in steps[0]["error"], steps
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == title, steps
    finally:
        rt.browser_close()
        other.stop()


def test_a_navigate_right_after_a_submit_goes_where_it_was_asked(site):
    """A click on a form's submit button whose POST the server answers after
    a second, then at once a navigate elsewhere: the navigate waits for its
    own navigation, not the form's, and the page is where it was asked to
    go. Ten times over: the form's answer and the navigate race."""
    rt = QelRuntime()
    try:
        for _ in range(10):
            steps = steps_of(rt, nav(site, "/form-app?ms=1000"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            save = element_id(steps[1]["data"]["summary"], "button", "Save and continue editing")
            steps = steps_of(rt, {"op": "click", "element_id": save}, nav(site, "/small"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 3, steps
            data = steps[2]["data"]
            assert (data["title"], urlparse(data["url"]).path) == ("Small", "/small"), data
    finally:
        rt.browser_close()


@pytest.mark.parametrize("away_ms", [100, 2500])
def test_a_navigate_whose_place_the_pages_own_navigation_took_is_asked_again(site, away_ms):
    """A click whose page sends itself on once a navigate's request has
    reached the server (the click's user activation lets that navigation
    take the navigate's place, which the browser answers as aborted, and its
    document comes in once its server answers, at once or seconds later):
    the navigate is asked again and is ok where it was asked to go, rather
    than failing as aborted."""
    rt = QelRuntime()
    try:
        for round_ in range(3):
            steps = steps_of(rt, nav(site, "/racing?ms=%d" % away_ms), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            go = element_id(steps[1]["data"]["summary"], "button", "Go")
            site.server.racing_target.clear()
            site.server.racing_away.clear()
            site.server.seen.clear()
            steps = steps_of(rt, {"op": "click", "element_id": go}, nav(site, "/racing-target"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 3, (round_, steps)
            data = steps[2]["data"]
            assert (data["title"], urlparse(data["url"]).path) == ("Target", "/racing-target"), (round_, data)
            # The first request given up for the page's own, then the one asked again.
            assert [p for p in site.server.seen if p in ("/racing-target", "/racing-away")] == [
                "/racing-target", "/racing-away", "/racing-target"], site.server.seen
    finally:
        rt.browser_close()


def test_a_navigate_to_a_page_that_sends_itself_on_ends_where_it_was_sent(site):
    """A navigate to a page that sends itself on to /small at once (by a
    script as it is read, a timer, its load event, a refresh) is ok at
    /small, and the server was asked for the page's address once: a link
    good for one use is not used twice."""
    from browser_site import SEND_ON

    rt = QelRuntime()
    try:
        for round_ in range(3):
            for how in sorted(SEND_ON):
                steps = steps_of(rt, nav(site, "/cover"))
                assert outcomes(steps) == [("ok", None)], steps
                site.server.seen.clear()
                steps = steps_of(rt, nav(site, "/send-on?how=%s&round=%d" % (how, round_)), {"op": "observe"})
                assert outcomes(steps) == [("ok", None)] * 2, (how, steps)
                data = steps[1]["data"]
                assert (data["title"], urlparse(data["url"]).path) == ("Small", "/small"), (how, data)
                assert site.server.seen.count("/send-on") == 1, (how, site.server.seen)
    finally:
        rt.browser_close()


def press_of_small_then_too_large(rt, site, path):
    """Observes /small, then navigates to `path` and observes it, which fails
    as too large to read in the observe's time (1 s); the id of /small's
    Press button, kept from the first observe."""
    steps = steps_of(rt, nav(site, "/small"), {"op": "observe"})
    assert outcomes(steps) == [("ok", None)] * 2, steps
    press = element_id(steps[1]["data"]["summary"], "button", "Press")
    steps = steps_of(rt, nav(site, path), {"op": "observe"})
    assert outcomes(steps) == [("ok", None), (
        "error", "Accessibility tree extraction failed: the page is too large to read within 1000 ms "
                 "(QEL_BROWSER_OBSERVE_TIMEOUT_MS)")], steps
    return press


def test_an_element_named_after_an_observe_that_failed_is_told_by_its_own_id(site, monkeypatch):
    """An observe of a page too large to read in its time fails and keeps
    the ids of the observe before it, of a page that was left since: a
    click on one of them fails naming the id the caller gave."""
    monkeypatch.setenv("QEL_BROWSER_OBSERVE_TIMEOUT_MS", "1000")
    rt = QelRuntime()
    try:
        press = press_of_small_then_too_large(rt, site, "/divs?n=40000")
        steps = steps_of(rt, {"op": "click", "element_id": press})
        assert outcomes(steps) == [left(press)], steps
    finally:
        rt.browser_close()


def test_an_element_of_a_page_left_is_told_while_the_new_page_is_at_work_on_a_read(site, monkeypatch):
    """Page A is observed, then left by a navigate to a page whose main
    thread is held from inside the next observe's read (the server holds its
    request until the test lets it go): that observe fails as too large, and
    a click on an id of A, while the page is still held, fails as an element
    of a page that was left: the page's events told that another document
    came in, and the read left behind is not waited for. Once the page goes
    on, it is read."""
    monkeypatch.setenv("QEL_BROWSER_OBSERVE_TIMEOUT_MS", "1000")
    rt = QelRuntime()
    try:
        press = press_of_small_then_too_large(rt, site, "/held-read")
        assert site.server.read_held.is_set()
        steps = steps_of(rt, {"op": "click", "element_id": press})
        assert outcomes(steps) == [left(press)], steps
        site.release_read()
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Held read", steps
    finally:
        rt.browser_close()


@pytest.mark.timeout(150)
def test_a_load_after_a_click_that_brings_no_page_is_told(site):
    """A link whose server never answers: the observe after the click waits
    for the load by the navigation's limit, has it stopped, and says that
    the page it was to replace is still shown, rather than reporting that
    page as if it were the new one. The next observe reads it."""
    rt = QelRuntime()
    try:
        steps = steps_of(rt, nav(site, "/links?to=/held-head"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        onward = element_id(steps[1]["data"]["summary"], "link", "Onward")
        steps = steps_of(rt, {"op": "click", "element_id": onward}, {"op": "observe"})
        assert outcomes(steps) == [("ok", None), (
            "error", "Accessibility tree extraction failed: the page did not finish loading within 30000 ms (the "
                     "navigation's time limit); its loading was stopped, and the page it was to replace is still "
                     "shown")], steps
        assert site.server.head_dropped.wait(30)
        steps = steps_of(rt, {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] and steps[0]["data"]["title"] == "Links", steps
    finally:
        rt.browser_close()


def test_an_id_of_a_page_left_that_the_new_page_numbers_but_does_not_list_clicks_nothing(site):
    """Page A lists 45 buttons; page B lists five but numbers its 40
    paragraphs after them, past what its summary shows. A click and a type
    by A's el_30 (a paragraph of B by number) fail as ids of a page that was
    left, and B's document got no click: the next click, on B's own first
    button, is its first. So do they by the node id that a click on A
    reported as resolved_to."""
    rt = QelRuntime()
    try:
        del site.server.wrote[:]
        steps = steps_of(rt, nav(site, "/many?n=45"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        assert "[el_30] button" in steps[1]["data"]["summary"], steps
        steps = steps_of(rt, {"op": "click", "element_id": "el_30"})
        assert outcomes(steps) == [("ok", None)], steps
        node = steps[0]["data"]["resolved_to"]
        assert node.startswith("ax_"), steps
        steps = steps_of(rt, nav(site, "/few-buttons?n=40"), {"op": "observe"})
        assert outcomes(steps) == [("ok", None)] * 2, steps
        summary = steps[1]["data"]["summary"]
        assert re.findall(r"\[(el_\d+)\]", summary) == ["el_%d" % i for i in range(5)], summary
        assert steps[1]["data"]["element_count"] > 30, steps
        for given in ("el_30", node):
            for step in ({"op": "click", "element_id": given}, {"op": "type", "element_id": given, "text": "x"}):
                steps = steps_of(rt, step)
                assert outcomes(steps) == [left(given)], steps
        first = element_id(summary, "button", "Button 0")
        steps = steps_of(rt, {"op": "click", "element_id": first})
        assert outcomes(steps) == [("ok", None)], steps
        end = time.monotonic() + 30
        while not site.server.wrote and time.monotonic() < end:
            site.server.wrote_event.wait(1)
        assert site.server.wrote[:1] == ["click 1 Button 0"], site.server.wrote
    finally:
        rt.browser_close()
