"""Run at the start of the sanitizer build's Python (scripts/sanitizer-python.sh).

The sanitizer runtime is preloaded into this interpreter only. The programs it starts
that are not this Python (a shell, Chromium, uv) are not instrumented: preloaded into
them, the runtime would check them too (the leak check at their exit, ThreadSanitizer's
start-up in Chromium) and fail them for faults that are not ours. Python children go
through bin/python, which preloads it again.
"""
import os

_runtime = os.environ.get("QEL_SANITIZER_RUNTIME")
if _runtime:
    _rest = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p and p != _runtime]
    if _rest:
        os.environ["LD_PRELOAD"] = ":".join(_rest)
    else:
        os.environ.pop("LD_PRELOAD", None)
