"""A model hub on 127.0.0.1 for the download tests.

Usage: hub_server.py ROOT. Prints its port, then serves the files under
ROOT/<owner>/<name>/<path> at /<owner>/<name>/resolve/main/<path>, answering
HEAD with the hub's metadata headers (X-Repo-Commit, ETag, Content-Length).

Control:
  GET /_count?path=/o/n/resolve/main/f   how many GETs that path has had
  GET /_truncate?path=...&on=1|0         send only half of that file's body, then close
  GET /_pair?path=...&on=1|0             hold a GET of that path until a second
                                         GET of it arrives (at most 2 s)
  GET /_hold?path=...&on=1|0             hold every GET of that path until the
                                         hold is taken off (at most 60 s)
  GET /_held?path=...                    answers once a GET of that path is held
                                         ("ok"; "no" after 60 s)
"""
import hashlib
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
counts = {}
truncate = set()
pair = set()
hold = set()
held = {}  # path -> how many GETs of it wait in a hold now
lock = threading.Lock()
arrivals = {}
cond = threading.Condition(lock)


etags = {}  # (file, mtime, size) -> sha1: a large file is hashed once, not on every request


def etag_for(full):
    st = os.stat(full)
    key = (full, st.st_mtime_ns, st.st_size)
    with lock:
        if key in etags:
            return etags[key]
    h = hashlib.sha1()
    with open(full, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    with lock:
        etags[key] = h.hexdigest()
    return etags[key]


def file_for(path):
    parts = path.split("/resolve/main/", 1)
    if len(parts) != 2:
        return None
    repo = parts[0].lstrip("/")
    rel = urllib.parse.unquote(parts[1])
    full = os.path.realpath(os.path.join(ROOT, repo, rel))
    if not full.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(full):
        return None
    return full


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _plain(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _control(self):
        url = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(url.query)
        path = q.get("path", [""])[0]
        on = q.get("on", ["1"])[0] == "1"
        with cond:
            if url.path == "/_count":
                return self._plain(200, str(counts.get(path, 0)).encode())
            if url.path == "/_held":
                seen = cond.wait_for(lambda: held.get(path, 0) > 0, timeout=60)
                return self._plain(200, b"ok" if seen else b"no")
            target = {"/_truncate": truncate, "/_pair": pair, "/_hold": hold}[url.path]
            (target.add if on else target.discard)(path)
            cond.notify_all()
        self._plain(200, b"ok")

    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        if self.path.startswith("/_"):
            return self._control()
        self.serve(head=False)

    def serve(self, head):
        path = urllib.parse.urlparse(self.path).path
        full = file_for(path)
        if full is None:
            return self._plain(404, b"Entry not found")
        size = os.stat(full).st_size
        etag = etag_for(full)
        cut = False
        if not head:
            with cond:
                counts[path] = counts.get(path, 0) + 1
                if path in pair:
                    arrivals[path] = arrivals.get(path, 0) + 1
                    cond.notify_all()
                    cond.wait_for(lambda: arrivals[path] >= 2, timeout=2)
                if path in hold:
                    held[path] = held.get(path, 0) + 1
                    cond.notify_all()
                    cond.wait_for(lambda: path not in hold, timeout=60)
                    held[path] -= 1
                cut = path in truncate
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("X-Repo-Commit", "c0ffee")
        self.send_header("ETag", '"%s"' % etag)
        self.end_headers()
        if head:
            return
        with open(full, "rb") as f:
            if cut:
                self.wfile.write(f.read(size // 2))
                self.wfile.flush()
                self.close_connection = True
                return
            for block in iter(lambda: f.read(1 << 20), b""):
                self.wfile.write(block)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
