"""Tabs opened one after another: how many renderer processes the browser
has, and how much memory (the proportional set size of all its processes), after
--clicks rounds of a link that opens a new tab, each from the tab in front
(the page a browse script acts on), then an observe.

A loopback site serves the page of the link (/opener) and the page it opens
(/small); each round navigates to /opener, observes it, clicks its
target=_blank link and observes what is in front (--no-observe: not).

    PYTHONPATH=<dir of qel_native> python bench/browser_tabs_bench.py [--clicks 30] [--no-observe]
"""
import argparse
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from browser_site import Site, browser_children, nav, renderers_of, steps_of  # noqa: E402
from qel_native import QelRuntime  # noqa: E402


def parent_of(pid):
    with open("/proc/%s/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def pss_mb(browser_pid):
    """The proportional memory (shared pages split among their sharers) of the
    browser and every process under it, in MB."""
    browser_pid = int(browser_pid)
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            p = int(pid)
            while p > 1 and p != browser_pid:
                p = parent_of(p)
            if p != browser_pid:
                continue
            with open("/proc/%s/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except (OSError, IndexError, ValueError):
            continue
    return total / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clicks", type=int, default=30)
    parser.add_argument("--no-observe", action="store_true", help="no observe after each click")
    args = parser.parse_args()
    site = Site()
    rt = QelRuntime()
    try:
        before = browser_children()
        steps_of(rt, nav(site, "/opener"))
        (browser,) = browser_children() - before
        time.sleep(1)
        print(json.dumps({"clicks": 0, "renderers": len(renderers_of(browser)), "pss_mb": round(pss_mb(browser))}))
        failed = 0
        for _ in range(args.clicks):
            steps = steps_of(rt, nav(site, "/opener"), {"op": "observe"})
            link = re.search(r'\[(el_\d+)\] link "New tab"', steps[-1]["data"]["summary"] or "") if steps[-1]["data"] else None
            if not link:
                failed += 1
                continue
            ops = [{"op": "click", "element_id": link.group(1)}] + ([] if args.no_observe else [{"op": "observe"}])
            steps = steps_of(rt, *ops)
            failed += sum(s["status"] != "ok" for s in steps)
        time.sleep(2)  # closed tabs' renderers end a moment after
        print(json.dumps({"clicks": args.clicks, "failed_steps": failed, "renderers": len(renderers_of(browser)),
                          "pss_mb": round(pss_mb(browser))}))
    finally:
        rt.browser_close()
        site.stop()


if __name__ == "__main__":
    main()
