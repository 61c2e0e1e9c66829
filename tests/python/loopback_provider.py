"""An OpenAI-compatible chat provider on 127.0.0.1 for the inference tests.

Each POST is recorded (path, headers, parsed body) and answered by the
script: a callable taking the parsed body and returning either the answer
text or a (status, body text) pair for an error reply. A request with
"stream": true gets the answer text as an event stream, one word a chunk."""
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
                raw = self.rfile.read(length)
                body = json.loads(raw or b"{}")
                with provider.lock:
                    provider.requests.append({"path": self.path, "body": body, "raw": raw})
                answer = provider.script(body)
                if body.get("stream") and not isinstance(answer, tuple):
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.end_headers()
                    words = answer.split(" ")
                    for piece in [w + " " for w in words[:-1]] + words[-1:]:
                        chunk = {"choices": [{"index": 0, "delta": {"content": piece}}]}
                        self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
                    self.wfile.write(b"data: [DONE]\n\n")
                    self.close_connection = True
                    return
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

        class Server(ThreadingHTTPServer):
            request_queue_size = 256  # many clients connecting at once

        self.server = Server(("127.0.0.1", 0), Handler)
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
                 id_="openai/loop:latest", name="loop", context_length=32000):
    """A hosted-looking model that the router may pick, served by the provider."""
    return json.dumps({
        "id": id_, "name": name, "provider": "openai", "family": "loop",
        "capabilities": list(capabilities), "context_length": context_length,
        "source": {"type": "remote_api", "endpoint": "http://127.0.0.1:%d" % port,
                   "api_key_env": "QEL_TEST_LOOP_KEY", "protocol": "open_ai_compat"},
    })


HOSTED_KEYS = ["ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "ELEVENLABS_API_KEY", "VLLM_MLX_ENDPOINT"]


def private_home(tmp_path, monkeypatch):
    """A private HOME with an empty model folder, no hosted keys and no
    reachable hub, so that the loopback provider is the only model."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    # Downloads go nowhere: a closed port on this machine.
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    monkeypatch.setenv("QEL_TEST_LOOP_KEY", "k-test")
    for key in HOSTED_KEYS + ["QEL_BENCHMARK_PRIORS_PATH"]:
        monkeypatch.delenv(key, raising=False)
    (tmp_path / ".qel" / "models").mkdir(parents=True)
    return tmp_path
