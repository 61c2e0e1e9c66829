"""More agents at once than the blocking pool has threads: an agent call that
finds every thread busy fails at once as that agent's error, and the run ends;
nothing waits for a thread that agents waiting on each other will never free."""
import json
import logging
import threading

import qel_native

POOL = 512  # the blocking pool's threads, named in the refusal
AGENTS = 600
DEADLINE = 120  # seconds; only against a hang, far past the test
REFUSAL = f"no blocking thread is free: all {POOL} threads of the runtime's blocking pool are busy"


def specs(names):
    return json.dumps([dict(name=n, system_prompt="p", tools=[], max_turns=1, metadata={}) for n in names])


class Tally(logging.Handler):
    """Counts the agents that started and those whose call was refused (the
    runner's warning), and tells when every agent is one or the other."""

    def __init__(self, total):
        super().__init__()
        self.total = total
        self.mu = threading.Lock()  # (the handler's own lock is `lock`)
        self.started = set()
        self.refused = set()
        self.settled = threading.Event()

    def _add(self, into, name):
        with self.mu:
            into.add(name)
            if len(self.started) + len(self.refused) == self.total:
                self.settled.set()

    def emit(self, record):
        if record.getMessage().startswith("agent call refused"):
            self._add(self.refused, record.agent)

    def start(self, name):
        self._add(self.started, name)


def test_agents_beyond_the_pool_fail_at_once_and_the_run_ends():
    names = [f"a{i}" for i in range(AGENTS)]
    tally = Tally(AGENTS)
    logger = logging.getLogger("qel.ffi.agent_runner")
    logger.addHandler(tally)
    saved_level = logger.level
    logger.setLevel(logging.WARNING)
    # Every agent waits for all the others: with fewer threads than agents it
    # is never passed, so once every agent has started or been refused, the
    # barrier is broken and the waiting agents fail too.
    barrier = threading.Barrier(AGENTS, timeout=DEADLINE)

    def fn(spec_json, task):
        name = json.loads(spec_json)["name"]
        tally.start(name)
        barrier.wait()
        return json.dumps(dict(name=name, answer="met", turns=1, tool_calls=0, duration_ms=1))

    def break_when_settled():
        tally.settled.wait(DEADLINE)  # past the deadline the test fails below
        barrier.abort()

    breaker = threading.Thread(target=break_when_settled, daemon=True)
    breaker.start()
    try:
        result = json.loads(qel_native.run_swarm("parallel", specs(names), "T", fn))
    finally:
        barrier.abort()
        breaker.join(DEADLINE)
        logger.removeHandler(tally)
        logger.setLevel(saved_level)
    assert tally.settled.is_set(), f"{len(tally.started)} agents started and {len(tally.refused)} were refused"
    errors = {o["name"]: o["error"] for o in result["outputs"]}
    assert list(errors) == names
    refused = {n for n, e in errors.items() if e == f"agent '{n}' failed: Python agent error: {REFUSAL}"}
    # The agents that never started are exactly those refused, and each says so.
    assert refused == tally.refused == set(names) - tally.started
    assert len(refused) >= AGENTS - POOL
    assert all("BrokenBarrierError" in errors[n] for n in tally.started)
    assert result["final_summary"] == "[no agent produced an answer]"
