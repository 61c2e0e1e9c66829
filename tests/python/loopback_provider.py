"""An OpenAI-compatible chat provider on 127.0.0.1 for the inference tests.

Each POST is recorded (path, headers, parsed body) and answered by the
script: a callable taking the parsed body and returning either the answer
text or a (status, body text) pair for an error reply."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class LoopbackProvider:
    def __init__(self, script=None):
        self.requests = []
        self.lock = threading.Lock()
        self.script = script or (lambda body: "ok")
        provider = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"{}")
                with provider.lock:
                    provider.requests.append({"path": self.path, "body": body})
                answer = provider.script(body)
                if isinstance(answer, tuple):
                    status, text = answer
                    data = text.encode()
                else:
                    status = 200
                    data = json.dumps({
                        "id": "c1", "object": "chat.completion", "model": body.get("model", ""),
                        "choices": [{"index": 0, "finish_reason": "stop",
                                     "message": {"role": "assistant", "content": answer}}],
                        "usage": {"prompt_tokens": 11, "completion_tokens": 2, "total_tokens": 13},
                    }).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def prompts(self):
        """The user text of every request, in arrival order."""
        with self.lock:
            return [r["body"]["messages"][-1]["content"] for r in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def model_schema(port, capabilities=("generate", "code", "reasoning", "summarize", "tool_use", "rerank"),
                 id_="openai/loop:latest", name="loop"):
    """A hosted-looking model that the router may pick, served by the provider."""
    return json.dumps({
        "id": id_, "name": name, "provider": "openai", "family": "loop",
        "capabilities": list(capabilities), "context_length": 32000,
        "source": {"type": "remote_api", "endpoint": "http://127.0.0.1:%d" % port,
                   "api_key_env": "QEL_TEST_LOOP_KEY", "protocol": "open_ai_compat"},
    })
