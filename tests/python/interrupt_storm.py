"""Ctrl-C against every kind of blocking entry, in child processes.

Each child makes one kind of call over and over (execute, infer, stream,
patterns, task loop, browser_run), against peers it starts itself (an HTTP
provider, a page server, Chromium), and catches the KeyboardInterrupt that
ends a call. Two ways to send the signals:

- "storm": the parent sends each child 2 to 6 SIGINTs at random moments;
- "end": the call's own last piece of work (the last tool or agent call, the
  provider's answer, the last event, the page) sends SIGINT to its process,
  so that the stop meets the end of the call.

A child ends with "done <returned> <interrupted>" after one more call that must
succeed; a child that dies from a signal, hangs, or ends otherwise fails the
run. Run by hand for the full storm:

    .venv/bin/python tests/python/interrupt_storm.py --repeat 20 --processes 12
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

KINDS = ("execute", "infer", "stream", "patterns", "task_loop", "browser_run")

PRELUDE = textwrap.dedent("""
    import json, os, random, signal, sys, tempfile, threading, time
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    # Set here: a child started from a background job inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    MODE, ROUNDS = sys.argv[1], int(sys.argv[2])
    stop = threading.Event()  # storm: the parent closes stdin when its signals are sent

    def watch_stdin():
        sys.stdin.read()
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()

    ending = [False]  # set once the first call has built everything

    def at_end():
        # In "end" mode the last piece of a call's work stops the call, and
        # half the time lingers a little: the stop lands before or after the end.
        if ending[0]:
            os.kill(os.getpid(), signal.SIGINT)
            if random.random() < 0.5:
                time.sleep(random.uniform(0, 0.03))

    def pause():
        time.sleep(random.uniform(0, 0.01))

    def serve(handler_class):
        server = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return "http://127.0.0.1:%d" % server.server_address[1]

    class Quiet(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def log_message(self, *args):
            pass

    def cleanup():
        pass

    def agent_output(answer):
        return json.dumps({"name": "a", "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 1.0})

    def private_models(url):
        home = tempfile.mkdtemp()
        os.environ.update(HOME=home, HF_HOME=home + "/hf", HF_ENDPOINT="http://127.0.0.1:9", STORM_KEY="k")
        os.makedirs(home + "/.qel/models")
        with open(home + "/.qel/models.json", "w") as f:
            json.dump([{"id": "t/m", "name": "m", "provider": "t", "family": "t", "capabilities": ["generate"],
                        "context_length": 0, "source": {"type": "remote_api", "endpoint": url,
                        "api_key_env": "STORM_KEY", "protocol": "open_ai_compat"}}], f)
""")

KIND_CODE = {
    # A write, three tools of one level on pool threads, then one tool alone
    # (on the calling thread) that reads what they wrote.
    "execute": """
        import qel_native
        rt = qel_native.QelRuntime()
        rt.register_tool("t")

        def tool(name, params):
            pause()
            if json.loads(params).get("last"):
                at_end()
            return "1"

        def act(id, **fields):
            return dict({"id": id, "type": "tool_call", "tool": "t", "max_retries": 0,
                         "failure_behavior": "skip"}, **fields)

        PROPOSAL = json.dumps({"id": "p", "actions": [
            {"id": "w", "type": "state_write", "parameters": {"key": "k", "value": 1}},
            act("a", state_dependencies=["k"], expected_effects={"ka": 1}),
            act("b", state_dependencies=["k"], expected_effects={"kb": 1}),
            act("c", state_dependencies=["k"], expected_effects={"kc": 1}),
            act("d", state_dependencies=["ka", "kb", "kc"], parameters={"last": True})]})

        def call():
            rt.execute_proposal(PROPOSAL, tool)
    """,
    "infer": """
        class Provider(Quiet):
            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                pause()
                data = json.dumps({"choices": [{"message": {"content": "fine"}}]}).encode()
                at_end()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        private_models(serve(Provider))
        import qel_native
        rt = qel_native.QelRuntime()

        def call():
            rt.infer("x", "t/m")
    """,
    "stream": """
        class Provider(Quiet):
            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                for i in range(12):
                    chunk = {"choices": [{"delta": {"content": "w%d " % i}}]}
                    self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\\n\\n")
                    if i % 4 == 0:
                        self.wfile.flush()
                        pause()
                at_end()
                self.wfile.write(b"data: [DONE]\\n\\n")
                self.wfile.flush()
                self.close_connection = True

        private_models(serve(Provider))
        import qel_native
        rt = qel_native.QelRuntime()
        events = []

        def on_event(event):
            # Python code: a signal that arrives meanwhile raises here.
            events.append(json.loads(event))

        def call():
            del events[:]
            rt.infer_stream("x", on_event, "t/m")
    """,
    # Map-reduce and a parallel swarm in turn; the reducer and the last
    # agent to finish end the call.
    "patterns": """
        import qel_native
        spec = lambda n: json.dumps({"name": n, "system_prompt": "p", "tools": [], "max_turns": 1, "metadata": {}})
        lock = threading.Lock()
        left = [0]

        def agent(spec_json, task):
            pause()
            name = json.loads(spec_json)["name"]
            with lock:
                left[0] -= 1
                last = name == "r" or left[0] == 0
            if last:
                at_end()
            return agent_output("a")

        turn = [0]

        def call():
            turn[0] += 1
            if turn[0] % 2:
                left[0] = -1  # only the reducer ends it
                qel_native.run_map_reduce(spec("m"), spec("r"), "T", json.dumps(["i1", "i2", "i3"]), agent)
            else:
                left[0] = 3
                qel_native.run_swarm("parallel", json.dumps([json.loads(spec(n)) for n in "abc"]), "T", agent)
    """,
    "task_loop": """
        import qel_native
        TASK = qel_native.create_task("loop", "tick", "interval", "0s")
        runs = [0]

        def agent(spec_json, task):
            pause()
            runs[0] += 1
            if runs[0] % 3 == 0:
                at_end()
            return agent_output("ok")

        def call():
            runs[0] = 0
            qel_native.run_task_loop(TASK, agent, 3)
    """,
    "browser_run": """
        class Page(Quiet):
            def do_GET(self):
                body = b"<!doctype html><title>t</title><h1>storm page</h1>"
                pause()
                at_end()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        url = serve(Page)
        import qel_native
        rt = qel_native.QelRuntime()
        SCRIPT = json.dumps({"operations": [{"op": "navigate", "url": url + "/"}, {"op": "observe"}]})

        def call():
            rt.browser_run(SCRIPT)

        def cleanup():
            rt.browser_close()
    """,
}

# The loop: a KeyboardInterrupt that lands outside a call (between two calls,
# in the loop's own code) is caught by the outer loop. The final call shows
# the runtime still works after the interruptions.
EPILOGUE = textwrap.dedent("""
    counts = {"returned": 0, "interrupted": 0}

    def rounds():
        n = 0
        while (not stop.is_set()) if MODE == "storm" else n < ROUNDS:
            n += 1
            try:
                call()
                counts["returned"] += 1
            except KeyboardInterrupt:
                counts["interrupted"] += 1
        ending[0] = False
        call()

    call()  # the first call builds the runtime (and launches the browser)
    ending[0] = MODE == "end"
    print("ready", flush=True)
    while True:
        try:
            rounds()
            break
        except KeyboardInterrupt:
            counts["interrupted"] += 1
    cleanup()
    print("done", counts["returned"], counts["interrupted"], flush=True)
""")


def child_script(kind):
    return PRELUDE + textwrap.dedent(KIND_CODE[kind]) + EPILOGUE


class Child:
    """One child process; its output lines are read by a thread of their own."""

    def __init__(self, kind, mode, rounds):
        self.proc = subprocess.Popen([sys.executable, "-c", child_script(kind), mode, str(rounds)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = []
        self.ready = threading.Event()
        self.err = []
        self.readers = [threading.Thread(target=self._read_out, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for r in self.readers:
            r.start()

    def _read_out(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if line.startswith("ready"):
                self.ready.set()
        self.ready.set()  # ended before it was ready: the verdict says so

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def finish(self, deadline):
        """Waits for the end by `deadline` (kills a child that hangs); the fault, or None."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "hung (killed at the deadline)"
        for r in self.readers:
            r.join(timeout=10)
        rc = self.proc.returncode
        if rc < 0:
            return "died from signal %s" % signal.Signals(-rc).name
        if rc != 0:
            return "exit status %d" % rc
        if not self.lines or not self.lines[-1].startswith("done "):
            return "no final report: %r" % self.lines[-3:]
        return None

    def report(self):
        return "".join(self.err[-30:])


def run(kind, mode, processes, rounds=30, window=1.5, seed=None, deadline_s=180):
    """Runs `processes` children of one kind at once. Returns (faults, totals):
    faults a list of texts, one per child that went wrong; totals the calls
    that returned and that were interrupted, over all children."""
    rng = random.Random(seed)
    children = [Child(kind, mode, rounds) for _ in range(processes)]
    deadline = time.monotonic() + deadline_s
    faults = []
    try:
        for c in children:
            if not c.ready.wait(max(0.0, deadline - time.monotonic())):
                faults.append("not ready by the deadline")
        if mode == "storm" and not faults:
            # 2 to 6 signals per child, at random moments of one window.
            plan = sorted((rng.uniform(0, window), i) for i, _ in enumerate(children)
                          for _ in range(rng.randint(2, 6)))
            start = time.monotonic()
            for at, i in plan:
                time.sleep(max(0.0, start + at - time.monotonic()))
                if children[i].proc.poll() is None:
                    children[i].proc.send_signal(signal.SIGINT)
            # Let the last signals be handled before the children are told to end.
            time.sleep(0.5)
    finally:
        totals = [0, 0]
        for c in children:
            fault = c.finish(deadline)
            if fault:
                faults.append("%s child %d: %s\n%s" % (kind, c.proc.pid, fault, c.report()))
            elif c.lines[-1].startswith("done "):
                returned, interrupted = map(int, c.lines[-1].split()[1:])
                totals[0] += returned
                totals[1] += interrupted
    return faults, totals


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--processes", type=int, default=12)
    parser.add_argument("--mode", choices=("storm", "end"), default="storm")
    parser.add_argument("--kinds", default=",".join(KINDS))
    args = parser.parse_args()
    bad = 0
    for kind in args.kinds.split(","):
        dead = 0
        totals = [0, 0]
        for rep in range(args.repeat):
            faults, t = run(kind, args.mode, args.processes, seed=rep)
            totals[0] += t[0]
            totals[1] += t[1]
            for f in faults:
                print(f, file=sys.stderr)
            dead += len(faults)
        print("%-12s %d repetitions x %d processes: %d faulty, calls returned %d, interrupted %d"
              % (kind, args.repeat, args.processes, dead, totals[0], totals[1]), flush=True)
        bad += dead
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
