"""Going back to the page that opened a window that takes no input: how long
a type by an id of that page takes when it comes right after the click that
opened the window (the window's load has just ended with no document of its
own), and whether each note arrived.

A loopback site serves /opener-form, whose Open button opens a window at
--to (a 204 by default, or javascript:'') and builds a field into it. Each
round navigates to it, observes it, clicks Open, types into its Note by the
id of that observe (the step that goes back to it) and clicks its Send; the
server is told each note. The type's own duration, as the step reports it,
is the figure.

    PYTHONPATH=<dir of qel_native> python bench/browser_opener_back_bench.py [--rounds 20] [--to "javascript:''"]
"""
import argparse
import os
import statistics
import sys
import time
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from browser_site import Site, nav, outcomes, steps_of  # noqa: E402
from test_browser_windows import element_id  # noqa: E402
from qel_native import QelRuntime  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--to", default="/no-content")
    args = parser.parse_args()
    site = Site()
    rt = QelRuntime()
    took = []
    lost = 0
    try:
        for r in range(args.rounds):
            steps = steps_of(rt, nav(site, "/opener-form?to=" + quote(args.to)), {"op": "observe"})
            summary = steps[1]["data"]["summary"]
            opens, note, send = (element_id(summary, "button", "Open"), element_id(summary, "text_input", "Note"),
                                 element_id(summary, "button", "Send"))
            steps = steps_of(rt, {"op": "click", "element_id": opens})
            typed = steps_of(rt, {"op": "type", "element_id": note, "text": "round %d" % r})
            sent = steps_of(rt, {"op": "click", "element_id": send})
            if outcomes(typed + sent) != [("ok", None)] * 2:
                raise SystemExit("round %d: %s" % (r, typed + sent))
            took.append(typed[0]["duration_ms"])
            end = time.monotonic() + 10
            while "sent round %d" % r not in site.server.wrote and time.monotonic() < end:
                time.sleep(0.01)
            lost += "sent round %d" % r not in site.server.wrote
    finally:
        rt.browser_close()
        site.stop()
    took.sort()
    print("window at %s, %d rounds: the type that goes back to the opener took median %.0f ms, p90 %.0f ms, "
          "max %.0f ms; %d of %d over 2 s; notes lost: %d"
          % (args.to, len(took), statistics.median(took), took[int(0.9 * (len(took) - 1))], took[-1],
             sum(t > 2000 for t in took), len(took), lost))


if __name__ == "__main__":
    main()
