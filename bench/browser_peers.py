"""observe beside Playwright on the same pages, driving the same Chromium.

Run through bench/browser_peers.sh, which installs playwright-core first.
For pages of 100, 1,000 and 5,000 interactive elements (the browser tests'
page server, /gen?n=), each round times, one right after the other so that
all see the same load: our observe (browser_run with one observe op: the
accessibility tree with every node's box, title, screenshot, perception and
summary), the fair peer (Playwright's aria snapshot, the boxes of every
element and text in one evaluate, one screenshot) and Playwright's bare
aria snapshot. Prints medians and the ratios.
"""
import json
import os
import statistics
import subprocess
import sys
import time

from qel_native import QelRuntime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    peers, rounds = sys.argv[1], int(sys.argv[2])
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "qel-browser/tests/fixture_server.py")],
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    peer = subprocess.Popen(["node", os.path.join(peers, "browser_peer.mjs")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, cwd=peers)

    def ask(cmd, **args):
        peer.stdin.write(json.dumps(dict(args, cmd=cmd)) + "\n")
        peer.stdin.flush()
        return json.loads(peer.stdout.readline())

    rt = QelRuntime()

    def observe():
        t = time.perf_counter()
        report = json.loads(rt.browser_run('{"operations": [{"op": "observe"}]}'))
        ms = (time.perf_counter() - t) * 1000
        assert report["steps"][0]["status"] == "ok", report
        return ms, report["steps"][0]["data"]["element_count"]

    try:
        print("%6s %10s %14s %14s %14s %10s %10s" % ("n", "elements", "observe ms", "fair peer ms", "aria only ms",
                                                     "vs fair", "vs aria"))
        for n in (100, 1000, 5000):
            url = "http://127.0.0.1:%d/gen?n=%d" % (port, n)
            ask("goto", url=url)
            rt.browser_run(json.dumps({"operations": [{"op": "navigate", "url": url}]}))
            ours, fair, aria = [], [], []
            for i in range(rounds + 1):
                o, count = observe()
                f = ask("fair")["ms"]
                a = ask("aria")["ms"]
                if i == 0:
                    continue  # warm-up
                ours.append(o)
                fair.append(f)
                aria.append(a)
            mo, mf, ma = statistics.median(ours), statistics.median(fair), statistics.median(aria)
            print("%6d %10d %14.1f %14.1f %14.1f %9.2fx %9.2fx" % (n, count, mo, mf, ma, mo / mf, mo / ma), flush=True)
    finally:
        rt.browser_close()
        # "quit" has no answer: the peer closes its browser and ends at the end of its input.
        peer.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
        peer.stdin.close()
        try:
            peer.wait(30)
        except subprocess.TimeoutExpired:
            peer.kill()
            peer.wait()
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
