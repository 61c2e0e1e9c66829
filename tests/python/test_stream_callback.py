"""infer_stream's on_event, and the tool functions run on the calling thread:
where they run (the calling thread, whatever kind of Python thread it is),
and what KeyboardInterrupt and SystemExit raised in on_event do to the call
(it ends, on_event is not called again, the caller gets the exception and its
`finally` runs). Each case runs in a child process against a provider on
127.0.0.1 that sends its whole stream at once."""
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import json, os, signal, sys, tempfile, threading, time
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    signal.signal(signal.SIGINT, signal.default_int_handler)

    class Provider(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def log_message(self, *args):
            pass
        def do_POST(self):
            self.rfile.read(int(self.headers["Content-Length"]))
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            chunks = [{"choices": [{"delta": {"content": "w%d " % i}}]} for i in range(20)]
            self.wfile.write(b"".join(b"data: " + json.dumps(c).encode() + b"\\n\\n" for c in chunks)
                             + b"data: [DONE]\\n\\n")
            self.wfile.flush()
            self.close_connection = True

    server = ThreadingHTTPServer(("127.0.0.1", 0), Provider)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp()
    os.environ.update(HOME=home, HF_HOME=home + "/hf", HF_ENDPOINT="http://127.0.0.1:9", CB_KEY="k")
    os.makedirs(home + "/.qel/models")
    with open(home + "/.qel/models.json", "w") as f:
        json.dump([{"id": "t/s", "name": "s", "provider": "t", "family": "t", "capabilities": ["generate"],
                    "context_length": 0, "source": {"type": "remote_api",
                    "endpoint": "http://127.0.0.1:%d" % server.server_address[1],
                    "api_key_env": "CB_KEY", "protocol": "open_ai_compat"}}], f)
    import qel_native
    rt = qel_native.QelRuntime()

    def in_thread(fn, daemon):
        out = []
        t = threading.Thread(target=lambda: out.append(fn()), daemon=daemon)
        t.start()
        t.join(60)
        assert not t.is_alive(), "the call did not end"
        return out[0]
""")

# Each case prints lines that the test compares.
CASES = {
    # The third event raises: the call raises it, nothing more is delivered;
    # ten calls in a row (a stop meeting the end of a call used to crash).
    "KeyboardInterrupt in on_event": ("""
        for _ in range(10):
            calls = []
            def on_event(e):
                calls.append(e)
                if len(calls) == 3:
                    raise KeyboardInterrupt
            try:
                rt.infer_stream("x", on_event, "t/s")
                print("returned")
            except KeyboardInterrupt:
                print("KeyboardInterrupt", len(calls))
        print(json.loads(rt.infer_stream("x", lambda e: None, "t/s"))["text"].split()[-1])
    """, ["KeyboardInterrupt 3"] * 10 + ["w19"]),
    # SystemExit reaches the caller: its finally runs, the process goes on.
    "SystemExit in on_event": ("""
        calls = []
        def on_event(e):
            calls.append(e)
            if len(calls) == 2:
                sys.exit(7)
        try:
            try:
                rt.infer_stream("x", on_event, "t/s")
            finally:
                print("finally", len(calls))
        except SystemExit as e:
            print("SystemExit", e.code)
        print("alive")
    """, ["finally 2", "SystemExit 7", "alive"]),
    # on_event runs on the thread that called infer_stream: main, a thread,
    # a daemon thread alike.
    "on_event on the calling thread": ("""
        def stream_here():
            me = threading.get_ident()
            seen = set()
            local = threading.local()
            local.mark = "caller"
            marks = set()
            def on_event(e):
                seen.add(threading.get_ident())
                marks.add(getattr(local, "mark", None))
            rt.infer_stream("x", on_event, "t/s")
            return seen == {me} and marks == {"caller"}
        print(stream_here(), in_thread(stream_here, False), in_thread(stream_here, True))
    """, ["True True True"]),
    # A tool action that runs alone is called on the calling thread too.
    "tool on the calling thread": ("""
        rt.register_tool("t")
        def run_here():
            me = threading.get_ident()
            seen = []
            proposal = json.dumps({"id": "p", "actions": [
                {"id": "a", "type": "tool_call", "tool": "t", "max_retries": 0}]})
            rt.execute_proposal(proposal, lambda n, p: seen.append(threading.get_ident()) or "1")
            return seen == [me]
        print(run_here(), in_thread(run_here, False), in_thread(run_here, True))
    """, ["True True True"]),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_stream_callback(name):
    code, expected = CASES[name]
    out = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected, out.stderr


# At interpreter exit a daemon thread may be inside on_event (or a tool called
# on it): the interpreter ends that thread when it next waits for the lock,
# and the process must end cleanly all the same.
EXIT_CASES = {
    "daemon thread inside on_event": """
        inside = threading.Event()
        def on_event(e):
            inside.set()
            time.sleep(0.3)
        threading.Thread(target=lambda: rt.infer_stream("x", on_event, "t/s"), daemon=True).start()
    """,
    "daemon thread inside a tool": """
        rt.register_tool("t")
        inside = threading.Event()
        def tool(n, p):
            inside.set()
            time.sleep(0.3)
            return "1"
        proposal = json.dumps({"id": "p", "actions": [
            {"id": "a", "type": "tool_call", "tool": "t", "max_retries": 0}]})
        threading.Thread(target=lambda: rt.execute_proposal(proposal, tool), daemon=True).start()
    """,
}


@pytest.mark.parametrize("name", sorted(EXIT_CASES))
def test_exit_while_a_daemon_thread_is_in_a_callback(name):
    code = PRELUDE + textwrap.dedent(EXIT_CASES[name]) + textwrap.dedent("""
        assert inside.wait(60)
        print("done")
    """)
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "done"
        assert "Fatal Python error" not in out.stderr and "terminate called" not in out.stderr, out.stderr
