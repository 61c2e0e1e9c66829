"""Real Chromium on sites of more than one server (all on 127.0.0.1): a
server that redirects to another server on another port, and a server that
goes quiet (accepts the connection and never answers, or sends the start of
its page and then nothing). A navigate there is ok where it landed, or fails
at the navigation's limit saying which page is shown; the next steps act on
that page."""
import re
import socket
import threading
from urllib.parse import quote

import pytest

from qel_native import QelRuntime

import browser_site
from browser_site import nav, outcomes, site, steps_of  # noqa: F401 (site: the fixture)
from helpers import join

NOT_LOADED = ("Navigation failed: the page did not finish loading within 30000 ms (the navigation's time limit); "
              "its loading was stopped")


def element_id(summary, role, name):
    found = re.search(r'\[(el_\d+)\] %s "%s"' % (role, re.escape(name)), summary)
    assert found, summary
    return found.group(1)


def left(element):
    return ("error", "Element not found: '%s' is of a page that was left; observe again for the elements of the page "
                     "shown now" % element)


class QuietServer:
    """A server on 127.0.0.1 that accepts each connection and then, with
    head=False, never reads nor answers it; with head=True it reads the
    request and sends the headers and the start of a page, then nothing.
    The connections stay open until stop()."""

    def __init__(self, head):
        self.head = head
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.origin = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            if self.head:
                try:
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                                 b"<!doctype html><title>Quiet</title><h1>Quiet")
                except OSError:
                    pass

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join()
        for conn in self.conns:
            conn.close()


# Where a navigate is sent (by the servers of the test): the address, the
# navigate's outcome (None: ok, at the address given by `landed`), and the
# title of the page then in front.
WHERE = {
    # A redirect (302) of the site to its other server's /small: ok there.
    "redirect": (lambda servers: servers["site"].url("/redirect?to=" + quote(servers["other"].url("/small"), safe="")),
                 None, "Small"),
    # A server that accepts and never answers: nothing came, the page
    # before is kept.
    "quiet": (lambda servers: servers["quiet"].origin + "/page", NOT_LOADED, "Links"),
    # A redirect to it: the same.
    "redirect to quiet": (lambda servers: servers["site"].url(
        "/redirect?to=" + quote(servers["quiet"].origin + "/page", safe="")), NOT_LOADED, "Links"),
    # A server that sends the start of its page, then nothing: that part of
    # the page is in front, and the navigate says so.
    "quiet body": (lambda servers: servers["quiet body"].origin + "/page",
                   NOT_LOADED + ", and the page is shown as far as it loaded", "Quiet"),
}


@pytest.mark.timeout(300)
def test_a_navigate_to_other_servers_ends_where_it_landed(site):
    """Each place of WHERE, side by side (a quiet server takes the
    navigation's whole limit), from a page whose field was observed: the
    navigate is ok at the address it landed at, or fails naming the limit
    and the page then shown. The field's id types into the page before
    where that page is still shown, and fails as of a page that was left
    where another came in; an observe reads the page in front, and a
    navigate after it works."""
    other = browser_site.Site()
    quiet = QuietServer(head=False)
    quiet_body = QuietServer(head=True)
    servers = {"site": site, "other": other, "quiet": quiet, "quiet body": quiet_body}
    results = {}

    def case(where):
        rt = QelRuntime()
        try:
            target = WHERE[where][0](servers)
            steps = steps_of(rt, nav(site, "/links"), {"op": "observe"})
            assert outcomes(steps) == [("ok", None)] * 2, steps
            field = element_id(steps[1]["data"]["summary"], "text_input", "Time")
            first = steps_of(rt, {"op": "navigate", "url": target})
            after = steps_of(rt, {"op": "type", "element_id": field, "text": "5"}) + steps_of(rt, {"op": "observe"})
            last = steps_of(rt, nav(site, "/small"), {"op": "observe"})
            results[where] = (field, first, after, last)
        finally:
            rt.browser_close()

    try:
        threads = [threading.Thread(target=case, args=(where,)) for where in WHERE]
        for t in threads:
            t.start()
        join(*threads, timeout=240)
    finally:
        other.stop()
        quiet.stop()
        quiet_body.stop()
    assert sorted(results) == sorted(WHERE)
    for where, (field, first, after, last) in results.items():
        _, error, title = WHERE[where]
        if error is None:
            assert outcomes(first) == [("ok", None)], (where, first)
            assert first[0]["data"]["url"] == other.url("/small"), (where, first)
        else:
            assert outcomes(first) == [("error", error)], (where, first)
        typed = ("ok", None) if title == "Links" else left(field)
        assert outcomes(after) == [typed, ("ok", None)], (where, after)
        assert after[1]["data"]["title"] == title, (where, after)
        assert outcomes(last) == [("ok", None)] * 2 and last[1]["data"]["title"] == "Small", (where, last)
