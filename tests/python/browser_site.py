"""A login site for the browser tests, served on 127.0.0.1 from a thread of
the test process. /account reports, without showing them, whether the
request carried the stored session's cookie and header and whether the page
found its local-storage token."""
import html
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

COOKIE = "cookie-secret-1"
HEADER = "header-secret-2"
TOKEN = "storage-secret-3"

LOGIN = """<!doctype html><title>Sign in</title>
<h1>Sign in to the fixture</h1>
<form action="/welcome" method="get">
<label>Username <input name="user"></label>
<label>Password <input name="pw" type="password"></label>
<button type="submit">Sign in</button>
</form>"""


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def page(self, body):
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        self.server.seen.append(url.path)
        if url.path == "/login":
            self.page(LOGIN)
        elif url.path == "/welcome":
            ok = query.get("pw", [""])[0] == "pw-1"
            who = html.escape(query.get("user", [""])[0])
            self.page("<!doctype html><title>Welcome</title><h1>%s</h1>" % ("Welcome, " + who if ok else "Wrong password"))
        elif url.path == "/account":
            cookie = "sid=" + COOKIE in (self.headers.get("Cookie") or "")
            header = self.headers.get("X-Token") == HEADER
            self.page(
                "<!doctype html><title>Account</title>"
                "<h1>cookie=%s header=%s</h1>" % ("ok" if cookie else "missing", "ok" if header else "missing")
                + "<h2 id=ls>storage=unknown</h2><script>document.getElementById('ls').textContent = 'storage=' +"
                " (localStorage.getItem('token') === '%s' ? 'ok' : 'missing');</script>" % TOKEN
            )
        else:
            self.send_error(404)


class Site:
    def __init__(self):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.seen = []
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]

    def url(self, path):
        return self.origin + path

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
