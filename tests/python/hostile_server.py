"""A scriptable HTTP/1.1 server on 127.0.0.1 that records every request it
receives (method, path, headers, body) and answers through a handler, so a
test can play a hub, a provider or a content server that misbehaves: one
that redirects elsewhere, stalls, drips, lies about sizes or hashes.

The handler gets (server, request) and returns a Reply, or writes to the
connection itself through request.wfile and returns None.
"""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Reply:
    def __init__(self, status=200, body=b"", headers=None, content_type="application/json"):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = dict(headers or {})
        if content_type and "Content-Type" not in self.headers:
            self.headers["Content-Type"] = content_type


def chat_reply(text="ok", status=200):
    """An OpenAI-compatible chat completion (or an error body for another status)."""
    if status != 200:
        return Reply(status, json.dumps({"error": {"message": text}}))
    return Reply(200, json.dumps({
        "id": "c1", "object": "chat.completion",
        "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": text}}],
        "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4},
    }))


class Request:
    def __init__(self, handler, body):
        self.method = handler.command
        self.path = handler.path
        self.headers = {k.lower(): v for k, v in handler.headers.items()}
        self.body = body
        self.wfile = handler.wfile
        self.handler = handler


class HostileServer:
    def __init__(self, handle):
        self.handle = handle
        self.requests = []
        self.lock = threading.Lock()
        self.release = threading.Event()  # set at close: frees handlers that stall
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length", "0") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self, body)
                with server.lock:
                    server.requests.append(req)
                try:
                    reply = server.handle(server, req)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
                    return
                if reply is None:
                    self.close_connection = True
                    return
                self.send_response(reply.status)
                for k, v in reply.headers.items():
                    if v is not None:  # None: leave the header out
                        self.send_header(k, v)
                if "Content-Length" not in reply.headers:
                    self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(reply.body)

            do_GET = do_POST = do_HEAD = _serve

        class Server(ThreadingHTTPServer):
            request_queue_size = 256  # many clients connecting at once
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def seen(self):
        """(method, path, headers) of every request so far, in arrival order."""
        with self.lock:
            return [(r.method, r.path, r.headers) for r in self.requests]

    def stall(self, seconds=60):
        """Waits until the server closes (or the time passes): a peer that went quiet."""
        self.release.wait(seconds)

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def drip(wfile, data, every=0.5, release=None):
    """Writes data a byte at a time with pauses: a body slower than any limit."""
    for i in range(len(data)):
        wfile.write(data[i:i + 1])
        wfile.flush()
        if release is not None and release.wait(every):
            return
        if release is None:
            time.sleep(every)
