"""Clicks on a button that a box covers and uncovers by itself, on a timer
of 5 to 40 ms: how many clicks said ok while the button got no click, and
how many failed while the button or the box got something of the click.
Both are to be 0; the clicks that fail say that the box took the press or
the release.

Each click goes to a page loaded afresh (the box then starts its timer);
the page counts the button's clicks and the presses the box got, and sends
them to the server once the click step has ended.

    PYTHONPATH=<dir of qel_native> python bench/browser_click_cover_race.py [--clicks 100] [--cover box|frame]

A frame's press cannot be stopped: a click that fails on a frame may leave
the frame with the press (failed_but_reached counts it), but is to fail.
"""
import argparse
import json
import re

from click_page_site import run, serve
from qel_native import QelRuntime

PAGE = b"""<!doctype html><title>Race</title><style>body { margin: 0 }
#target { position: absolute; left: 100px; top: 100px; width: 200px; height: 60px }
#box { position: absolute; left: 90px; top: 90px; width: 220px; height: 80px; background: #8f8; display: none;
 border: 0 }
#report { position: fixed; right: 0; top: 0 }</style>
<button id=target>Target</button>
%s
<button id=report>Report</button>
<script>
const count = {target: 0, box: 0};
window.hit = () => count.box++;
target.addEventListener('click', () => count.target++);
for (const type of ['mousedown', 'mouseup', 'click']) box.addEventListener(type, () => count.box++);
report.onclick = () => { const x = new XMLHttpRequest(); x.open('POST', '/count', false); x.send(JSON.stringify(count)); };
const flip = () => { box.style.display = box.style.display === 'block' ? 'none' : 'block'; setTimeout(flip, 5 + Math.random() * 35); };
flip();
</script>"""

# The box: a plain one, or a frame (a chat widget, an ad), whose document
# has the press out of the reach of the page's own listeners.
COVERS = {
    "box": b'<div id=box role=dialog aria-label="Box"><button>In the box</button></div>',
    "frame": b'<iframe id=box title=Box srcdoc="<body style=\'margin: 0\'><button style=\'width: 100%; height: 100%\''
             b' onmousedown=\'parent.hit()\' onmouseup=\'parent.hit()\' onclick=\'parent.hit()\'>In the box</button>">'
             b'</iframe>',
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clicks", type=int, default=100)
    parser.add_argument("--cover", choices=sorted(COVERS), default="box")
    args = parser.parse_args()
    server, url = serve(PAGE % COVERS[args.cover])
    rt = QelRuntime()
    ok = failed = ok_missed = failed_reached = 0
    errors = {}
    try:
        for _ in range(args.clicks):
            steps = run(rt, {"op": "navigate", "url": url}, {"op": "observe"})
            ids = {name: element for element, name in re.findall(r'\[(el_\d+)\] \S+ "([^"]*)"', steps[1]["data"]["summary"])}
            step = run(rt, {"op": "click", "element_id": ids["Target"]})[0]
            run(rt, {"op": "click", "element_id": ids["Report"]})
            count = server.counts[-1]
            if step["status"] == "ok":
                ok += 1
                ok_missed += count["target"] != 1
            else:
                failed += 1
                failed_reached += count["target"] != 0 or count["box"] != 0
                kind = re.sub(r"'el_\d+'", "'el'", step["error"]).split(":")[1].strip()[:60]
                errors[kind] = errors.get(kind, 0) + 1
        print(json.dumps({"cover": args.cover, "clicks": args.clicks, "ok": ok, "ok_but_missed": ok_missed, "failed": failed,
                          "failed_but_reached": failed_reached, "errors": errors}))
    finally:
        rt.browser_close()
        server.shutdown()


if __name__ == "__main__":
    main()
