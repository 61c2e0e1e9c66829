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
