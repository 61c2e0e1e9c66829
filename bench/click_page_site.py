"""A loopback site for the click benchmarks: serves one page and keeps the
counts the page posts to /count (its Report button)."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def serve(page):
    """Serves `page` (bytes) on 127.0.0.1; returns the server (its `counts`
    list fills with what the page posts) and the page's address."""

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def do_POST(self):
            self.server.counts.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            self.send_response(204)
            self.end_headers()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.counts = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d/" % server.server_address[1]


def run(rt, *ops):
    """The steps of one browse run of `ops`."""
    return json.loads(rt.browser_run(json.dumps({"operations": list(ops)})))["steps"]
