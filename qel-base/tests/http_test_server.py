"""HTTP server for the qel::http tests, on 127.0.0.1 at a free port.

Prints the port on its first line of output, then serves until killed.
With --tls CERT KEY it speaks HTTPS.

Routes:
  /echo             answers JSON: method, path, headers (list of pairs), body (latin-1 text), client port
  /bytes/N          N bytes of a repeating pattern, sent in 64 KiB writes
  /hang             sends the head and 10 bytes, then one byte every 50 ms until the client leaves
  /bighead/N        a response with one header of N bytes
  /redirect         302 to /echo
  /status/N         an empty response with status N
  /redirect-to?u=U  307 to U
  /gather/KEY/N/S   holds each request until N requests of that KEY are held at once, then
                    answers them all "together"; one still alone after S seconds gets "alone"
"""
import json
import urllib.parse
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes(range(256)) * 256  # 64 KiB
gather_cond = threading.Condition()
gathered = {}  # key -> how many requests arrived


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        body = self._body()
        path = self.path
        if path.startswith("/echo"):
            out = {
                "method": self.command,
                "path": path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "port": self.client_address[1],
            }
            self._send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif path.startswith("/bytes/"):
            n = int(path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            left = n
            while left > 0:
                k = min(left, len(PATTERN))
                self.wfile.write(PATTERN[:k])
                left -= k
        elif path.startswith("/hang"):
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            # Trickle one byte at a time until the client goes away.
            try:
                for _ in range(999990):
                    time.sleep(0.05)
                    self.wfile.write(b"x")
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
        elif path.startswith("/bighead/"):
            n = int(path.split("/")[2])
            self._send(200, b"ok", [("X-Big", "a" * n)])
        elif path.startswith("/gather/"):
            _, _, key, n, wait = path.split("/")
            with gather_cond:
                gathered[key] = gathered.get(key, 0) + 1
                gather_cond.notify_all()
                together = gather_cond.wait_for(lambda: gathered[key] >= int(n), timeout=float(wait))
            self._send(200, b"together" if together else b"alone")
        elif path.startswith("/redirect-to?"):
            target = urllib.parse.parse_qs(path.split("?", 1)[1])["u"][0]
            self._send(307, b"", [("Location", target)])
        elif path.startswith("/redirect"):
            self._send(302, b"", [("Location", "/echo")])
        elif path.startswith("/status/"):
            self._send(int(path.split("/")[2]), b"")
        else:
            self._send(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def main():
    class Server(ThreadingHTTPServer):
        request_queue_size = 512  # many clients connecting at once
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) >= 4 and sys.argv[1] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
