"""The cost of a click on an element: the median and 95th percentile of the
time a browse run of one click step takes, over --clicks clicks, on a
loopback page observed once.

Two buttons: one whose centre shows only itself (its text), and one whose
centre holds a child of its own (an icon or a span round its text, as most
sites' buttons have), which the click has to tell is part of it. Each click
counts on the page; the bench checks at the end that every click arrived.

    PYTHONPATH=<dir of qel_native> python bench/browser_click_bench.py [--clicks 300]
"""
import argparse
import json
import re
import statistics
import time

from click_page_site import run, serve
from qel_native import QelRuntime

PAGE = b"""<!doctype html><title>Clicks</title>
<button id=plain onclick="count.plain++">Plain</button>
<button id=child onclick="count.child++" style="padding: 0"><span style="display: inline-block; padding: 10px">Child</span></button>
<button id=report onclick="const x = new XMLHttpRequest(); x.open('POST', '/count', false); x.send(JSON.stringify(count))">Report</button>
<script>const count = {plain: 0, child: 0};</script>"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clicks", type=int, default=300)
    args = parser.parse_args()
    server, url = serve(PAGE)
    rt = QelRuntime()
    try:
        steps = run(rt, {"op": "navigate", "url": url}, {"op": "observe"})
        summary = steps[1]["data"]["summary"]
        for name in ("Plain", "Child"):
            element = re.search(r'\[(el_\d+)\] button "%s"' % name, summary).group(1)
            run(rt, {"op": "click", "element_id": element})  # warm
            times, failed = [], 0
            for _ in range(args.clicks):
                t0 = time.perf_counter()
                steps = run(rt, {"op": "click", "element_id": element})
                times.append((time.perf_counter() - t0) * 1000)
                failed += steps[0]["status"] != "ok"
            times.sort()
            print(json.dumps({"button": name.lower(), "clicks": args.clicks, "failed": failed,
                              "median_ms": round(statistics.median(times), 2),
                              "p95_ms": round(times[int(len(times) * 0.95) - 1], 2)}))
        # Every click arrived (the warm one too).
        run(rt, {"op": "click", "element_id": re.search(r'\[(el_\d+)\] button "Report"', summary).group(1)})
        print(json.dumps({"counted": server.counts[-1] if server.counts else None, "expected": args.clicks + 1}))
    finally:
        rt.browser_close()
        server.shutdown()


if __name__ == "__main__":
    main()
