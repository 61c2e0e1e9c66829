"""Ctrl-C against every kind of blocking entry (execute, infer, stream,
patterns, task loop, browser_run): a storm of SIGINTs at random moments, and
a SIGINT sent by the call's own last piece of work so that the stop meets the
end of the call. No child may die from a signal or hang, and the runtime must
still work afterwards (see interrupt_storm.py).

CI runs a small storm; the full one (12 processes, 20 repetitions per kind) is
run by hand:  .venv/bin/python tests/python/interrupt_storm.py"""
import os

import pytest

import interrupt_storm

PROCESSES = int(os.environ.get("QEL_STORM_PROCESSES", "3"))


@pytest.mark.parametrize("mode", ["storm", "end"])
@pytest.mark.parametrize("kind", interrupt_storm.KINDS)
def test_no_child_dies_or_hangs(kind, mode):
    faults, (returned, interrupted) = interrupt_storm.run(kind, mode, PROCESSES, rounds=20, seed=kind + mode)
    assert not faults, "\n".join(faults)
    assert interrupted > 0, "no call was interrupted"
