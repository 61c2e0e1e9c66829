"""Pages for the browser tests, served on 127.0.0.1 (port printed first)."""
import html
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

PAGES = {
    "/landing": "<title>Landing</title><h1>Landed</h1>",
    "/click": """<title>Click</title>
<button id="near" onclick="window.nearClicks = (window.nearClicks || 0) + 1">Press me</button>
<div style="height: 3000px"></div>
<button id="far" onclick="window.farClicks = (window.farClicks || 0) + 1">Far button</button>""",
    "/form": """<title>Form</title>
<form action="/submitted" method="get"><input name="q" aria-label="Query"></form>
<script>
window.keys = [];
document.addEventListener('keydown', e => window.keys.push(
  {key: e.key, ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey, meta: e.metaKey}));
</script>""",
    "/tall": "<title>Tall</title><div style='height: 5000px'>top</div>",
    "/later": """<title>Later</title><div id="box"></div>
<script>setTimeout(() => {
  const b = document.createElement('button'); b.textContent = 'Appeared';
  document.getElementById('box').appendChild(b);
  const p = document.createElement('p'); p.textContent = 'The quick brown fox';
  document.body.appendChild(p);
}, 300);</script>""",
    "/link": """<title>Link</title><a href="/landing">Go to landing</a>""",
    # A list and a table, whose rows Chromium puts under a row group it leaves
    # out of the tree, for the parent and child structure of a snapshot.
    "/structure": """<title>Structure</title>
<ul aria-label="Fruits"><li>Apple</li><li>Pear <a href="#p">more</a></li></ul>
<table aria-label="Prices"><thead><tr><th>Fruit</th><th>Price</th></tr></thead>
<tbody><tr><td>Apple</td><td><button>Buy</button></td></tr></tbody></table>""",
    # Boxes of many kinds, for comparing the bulk layout reading with one box
    # model per node.
    "/layout": """<title>Layout</title>
<style>
  .pad { padding: 3px 7px 0.5em 1.5px; border: 2px solid #888; margin: 4px; }
  .frac { padding: 0.3px 2.7px; border: 0.5px solid; width: 33.333%; }
  .pct { padding: 3%; border-left: 5.25px solid; }
  .inl { padding: 2px 5px; border: 1px solid; }
  .scroller { height: 60px; overflow: auto; border: 3px solid; padding: 4px; }
  .hidden { height: 30px; overflow: hidden; }
  .clip { height: 30px; overflow: clip; }
  .moved { transform: translate(10.5px, 3px); }
  .turned { rotate: 15deg; }
  .zoomed { zoom: 1.5; }
  .sticky { position: sticky; top: 0.5px; background: #eee; }
  .fixed { position: fixed; right: 10.3px; bottom: 7px; }
  .abs { position: absolute; left: 12.7px; top: 1900.25px; }
  .cols { column-count: 2; }
  .vert { writing-mode: vertical-rl; height: 120px; }
  .lazy { content-visibility: auto; }
  .grid { display: grid; grid-template-columns: 1fr 2fr 1.5fr; gap: 3.3px; }
  .flex { display: flex; justify-content: space-between; }
  .before::before { content: "Before "; }
  .card { padding: 5%; border: 1px solid; }
  .tight { line-height: 0.6; font-style: italic; font-size: 30px; }
</style>
<header class="sticky"><h1>Layout <em>page</em></h1><nav><a href="#a">First</a> | <a href="#b" class="inl">Second</a></nav></header>
<main>
  <p class="pad">Padded <a href="#c">inline link</a> and <b>bold <i>nested</i></b> text.</p>
  <div class="frac"><button>Fractional</button></div>
  <div class="pct"><button class="pad">Percent padded</button></div>
  <div style="width: 800px"><div class="card" role="group" aria-label="Wide"><button>Wide card</button></div></div>
  <div style="width: 400px"><div class="card" role="group" aria-label="Narrow"><button>Narrow card</button></div></div>
  <div style="display: grid; grid-template-columns: 640px 320px"><div class="card" role="group" aria-label="Cell A">A</div><div class="card" role="group" aria-label="Cell B">B</div></div>
  <ul style="display: grid; grid-template-columns: 640px 320px"><li class="card">Item A</li><li class="card">Item B</li></ul>
  <p style="width: 140px"><a href="#wrap" class="inl">A link long enough to wrap over more than one line</a></p>
  <div class="scroller"><button>Scrolled 1</button><p>Line</p><p>Line</p><p>Line</p><button>Scrolled 2</button></div>
  <div class="hidden"><button>Hidden overflow</button></div>
  <div class="clip"><button>Clipped overflow</button></div>
  <div class="moved"><button>Moved</button><a href="#m">moved link</a></div>
  <div class="turned"><button>Turned</button></div>
  <div class="zoomed"><button>Zoomed</button></div>
  <div style="display: contents"><button>In contents</button></div>
  <div class="grid"><button>G1</button><button>G2</button><a href="#g3">G3</a></div>
  <div class="flex"><span class="inl">Left</span><button style="padding: 5.5px">Right</button></div>
  <form><label for="q">Query</label> <input id="q" value="text"> <input type="checkbox" aria-label="Tick">
    <select aria-label="Pick"><option>One</option><option>Two</option></select>
    <textarea aria-label="Notes">Some notes</textarea>
    <fieldset><legend>Group</legend><button>In fieldset</button></fieldset></form>
  <table border="1" style="border-collapse: collapse"><tr><th>Head</th><td style="padding: 6px">Cell <a href="#t">link</a></td></tr></table>
  <ul><li>One</li><li class="before">Two</li></ul>
  <ol start="8"><li>Eight</li><li>Nine</li><li>Ten</li></ol>
  <ol style="list-style-position: inside"><li>Inside one</li><li>Inside two</li></ol>
  <details open><summary>More</summary><p>Details text</p></details>
  <div class="cols"><h2>Columns</h2><p>Column text that is long enough to flow into the second column of this block.</p><button>In columns</button></div>
  <div class="vert"><button>Vertical</button></div>
  <p class="tight">Tight italic text</p>
  <svg width="120" height="40"><a href="#s"><text x="5" y="20">SVG link</text></a></svg>
  <iframe srcdoc="<button>Framed</button>" width="200" height="60"></iframe>
  <div id="host"></div>
  <img alt="Picture" width="40" height="30" style="display: block; padding: 2px; border: 1px solid">
  <div style="float: right; padding: 1px"><button>Floated</button></div>
  <div class="abs"><button>Absolute</button></div>
  <div style="height: 2000px"></div>
  <section class="lazy"><h3>Far section</h3><button>Far</button></section>
</main>
<button class="fixed">Fixed</button>
<script>
  const root = document.getElementById('host').attachShadow({mode: 'open'});
  root.innerHTML = '<p style="padding: 2px">Shadow <button>Shadow button</button> <slot></slot></p>';
  const slotted = document.createElement('a'); slotted.href = '#slot'; slotted.textContent = 'Slotted link';
  document.getElementById('host').appendChild(slotted);
</script>""",
    # Scrolled containers, sticky and relative offsets, negative margins,
    # right-to-left text, display: contents and wrapped inline boxes.
    "/layout-edges": """<title>Layout edges</title>
<div id="sc" style="height: 80px; overflow: auto; border: 1px solid"><div style="position: sticky; top: 3.25px; padding: 2px"><button>Sticky in scroller</button></div><p>a</p><p>b</p><p>c</p><p>d</p><p>e</p><p>f</p></div>
<div id="hid" style="height: 40px; width: 200px; overflow: hidden; white-space: nowrap"><div style="width: 600px; padding: 1px"><button style="margin-left: 300px">Hidden scrolled</button></div></div>
<div style="margin: -7.5px 0 0 -3px; padding: 1px"><button>Negative margins</button></div>
<div dir="rtl" style="padding: 2px 9px 1px 4px"><span style="padding: 0 3px; border: 1px solid">rtl span</span><button>RTL button</button></div>
<div style="position: relative; top: 2.7px; left: -1.3px; padding: 1px"><button>Relative</button></div>
<div style="display: contents"><div style="padding: 3px"><button>Under contents</button></div></div>
<div style="overflow: clip; width: 100px"><div style="width: 300px; margin-left: -50px; padding: 1px"><a href="#x">clipped link wide text</a></div></div>
<p style="width: 80px">Some <span style="padding: 2px; border: 1px solid; margin: 0 -4px">inline text that wraps across lines</span> end</p>
<div style="filter: blur(1px); padding: 2px"><button>Filtered</button></div>
<div style="perspective: 100px; padding: 2px"><button>Perspective</button></div>
<div style="contain: paint; padding: 2px"><button>Contained</button></div>
<div style="height: 1500px"></div>
<script>document.getElementById('sc').scrollTop = 37; document.getElementById('hid').scrollLeft = 123;</script>""",
    # Light children laid out inside shadow trees: their boxes follow the
    # shadow tree's geometry, not their own parents'.
    "/layout-shadow": """<title>Layout shadow</title>
<div id="turned"><div role="group" aria-label="Slotted turned" style="padding: 1px">turned</div></div>
<div id="zoomed"><div role="group" aria-label="Slotted zoomed" style="padding: 3px">zoomed</div></div>
<div id="columns"><p>Slotted text long enough to flow over into the second column</p><div role="group" aria-label="Slotted in columns" style="padding: 1px">cols</div></div>
<div id="plain"><div role="group" aria-label="Slotted plain" style="padding: 1px">plain</div></div>
<script>
  const shadow = (id, html) => { document.getElementById(id).attachShadow({mode: 'open'}).innerHTML = html; };
  shadow('turned', '<div style="rotate: 20deg"><slot style="display: block"></slot></div>');
  shadow('zoomed', '<div style="zoom: 1.5"><slot style="display: block"></slot></div>');
  shadow('columns', '<div style="column-count: 2; width: 300px"><slot style="display: block"></slot></div>');
  shadow('plain', '<div style="padding: 2px"><slot style="display: block"></slot></div>');
</script>""",
}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_page(self, body, status=200, headers=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlparse(self.path)
        if url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/landing")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/echo":
            seen = {k.lower(): v for k, v in self.headers.items()}
            self.send_page("<title>Echo</title><pre id='out'>" + html.escape(json.dumps(seen)) + "</pre>")
        elif url.path == "/submitted":
            q = parse_qs(url.query).get("q", [""])[0]
            self.send_page("<title>Submitted</title><p id='q'>" + html.escape(q) + "</p>")
        elif url.path == "/gen":
            n = int(parse_qs(url.query).get("n", ["100"])[0])
            items = "".join(
                f"<li><a href='#i{i}'>Link {i}</a> <button>Button {i}</button></li>" for i in range(n // 2))
            self.send_page(f"<title>Generated {n}</title><ul>{items}</ul>")
        elif url.path == "/layout-fixed":
            # The same boxes with every padding fixed in pixels.
            self.send_page(PAGES["/layout"].replace("padding: 3%", "padding: 3px").replace("padding: 5%", "padding: 5px"))
        elif url.path in PAGES:
            self.send_page(PAGES[url.path])
        else:
            self.send_page("<title>Missing</title>", status=404)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
