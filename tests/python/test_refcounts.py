"""Reference counts stay flat over many calls of each entry, on success and on error."""
import gc
import os
import sys

import pytest

import qel_native
from qel_native import QelRuntime

N = 10_000

PROPOSAL = ('{"id":"p","actions":[{"id":"w","type":"state_write",'
            '"parameters":{"key":"k","value":1}}]}')


def prepared_runtime(tmp_path):
    rt = QelRuntime()
    rt.add_fact("db", "postgres listens on 5432", "constraint")
    rt.ingest_skill("login", "click()", "web", "shopper", "example.com", ["login"], "log in")
    rt.state_set("k", "1")
    rt.register_tool("search")
    path = str(tmp_path / "mem.json")
    rt.persist_memory(path)
    return rt, path


# name -> (how to call it, the argument objects whose counts must not move)
KEY, VALUE, QUERY, KIND = "k", "[1, 2]", "postgres", "pattern"
TOOL_PROPOSAL = ('{"id":"p","actions":[{"id":"a","type":"tool_call","tool":"search",'
                 '"parameters":{"q":"x"},"max_retries":0}]}')
# Two tools of one concurrent level, and a tool under a time limit: pool threads make these calls.
POOL_PROPOSAL = ('{"id":"p","actions":[{"id":"a","type":"tool_call","tool":"search","max_retries":0,'
                 '"failure_behavior":"skip"},{"id":"b","type":"tool_call","tool":"search","max_retries":0,'
                 '"failure_behavior":"skip","timeout_ms":60000}]}')


def tool(name, params):
    return params


def raising_tool(name, params):
    raise ValueError("no")

TOOLS = ["search"]
CALLS = {
    "state_get": lambda rt, path: rt.state_get(KEY),
    "state_set": lambda rt, path: rt.state_set(KEY, VALUE),
    "state_exists": lambda rt, path: rt.state_exists(KEY),
    "state_keys": lambda rt, path: rt.state_keys(),
    "state_snapshot": lambda rt, path: rt.state_snapshot(),
    "query_facts": lambda rt, path: rt.query_facts(QUERY, 3),
    "fact_count": lambda rt, path: rt.fact_count(),
    "build_context": lambda rt, path: rt.build_context(QUERY),
    "build_context_fast": lambda rt, path: rt.build_context_fast(QUERY, 8000),
    "find_skill": lambda rt, path: rt.find_skill("shopper", "example.com", "login"),
    "list_skills": lambda rt, path: rt.list_skills(),
    "report_outcome": lambda rt, path: rt.report_outcome("login", "success"),
    "load_memory": lambda rt, path: rt.load_memory(path),
    "consolidate": lambda rt, path: rt.consolidate(),
    "ingest_distilled_skills": lambda rt, path: rt.ingest_distilled_skills("[]"),
    "domains_needing_evolution": lambda rt, path: rt.domains_needing_evolution(0.5),
    # (to the null device: the entry's references are the point, not the disk's flushes)
    "persist_memory": lambda rt, path: rt.persist_memory(os.devnull),
    "register_tool": lambda rt, path: rt.register_tool("search"),
    "register_agent_basics": lambda rt, path: rt.register_agent_basics(),
    "register_policy": lambda rt, path: rt.register_policy("p", "require_state", None, KEY, None, VALUE),
    "add_fact": lambda rt, path: rt.add_fact(KEY, QUERY, KIND, 0.5),
    "ingest_skill": lambda rt, path: rt.ingest_skill(KEY, QUERY, KIND, KEY, KEY, TOOLS, QUERY),
    "event_count": lambda rt, path: rt.event_count(),
    "set_replan_config": lambda rt, path: rt.set_replan_config(1, 10),
    "verify_proposal": lambda rt, path: rt.verify_proposal(PROPOSAL),
    "verify": lambda rt, path: qel_native.verify(PROPOSAL, '{"a": 1}', TOOLS, 30),
    "simulate": lambda rt, path: qel_native.simulate(PROPOSAL),
    "optimize": lambda rt, path: qel_native.optimize(PROPOSAL),
    "equivalent": lambda rt, path: qel_native.equivalent(PROPOSAL, PROPOSAL),
    "rank_proposals": lambda rt, path: qel_native.rank_proposals("[" + PROPOSAL + "]", TOOLS, 0.3),
    "register_agent_runner": lambda rt, path: qel_native.register_agent_runner(len),
    "execute_proposal": lambda rt, path: rt.execute_proposal(TOOL_PROPOSAL, tool),
    "execute": lambda rt, path: qel_native.execute(TOOL_PROPOSAL, TOOLS, tool),
    "execute(on the pool)": lambda rt, path: qel_native.execute(POOL_PROPOSAL, TOOLS, tool),
    "execute_proposal(tool raises)": lambda rt, path: rt.execute_proposal(TOOL_PROPOSAL, raising_tool),
    # error paths: the exception objects and their causes must go too
    "state_get(bad type)": lambda rt, path: rt.state_get(42),
    "state_set(bad json)": lambda rt, path: rt.state_set(KEY, "{"),
    "query_facts(overflow)": lambda rt, path: rt.query_facts(QUERY, -1),
    "add_fact(missing)": lambda rt, path: rt.add_fact(QUERY),
    "verify(bad)": lambda rt, path: qel_native.verify("nope"),
    "register_policy(unknown)": lambda rt, path: rt.register_policy("p", "nope"),
}


# Entries whose work grows with what the runtime already holds (facts linked by
# subject, the event log): they run on a new runtime every 1,000 calls, so that
# the test measures the boundary and not that growth.
GROWING = {"add_fact", "ingest_skill", "execute_proposal", "execute_proposal(tool raises)"}


def registered(name):
    base = name.split("(")[0]
    return hasattr(qel_native, base) or base in vars(QelRuntime)


def run(call, rt, path):
    try:
        call(rt, path)
    except Exception:
        pass


@pytest.mark.parametrize("name", [n for n in CALLS if registered(n)])
def test_reference_counts_stay_flat(tmp_path, name):
    rt, path = prepared_runtime(tmp_path)
    call = CALLS[name]
    watched = [KEY, VALUE, QUERY, KIND, TOOLS, PROPOSAL, path, rt, len, tool, raising_tool,
               None, True, False]
    for _ in range(100):  # warm caches, interned results, the shared runtime
        run(call, rt, path)
    rt.fact_count()
    gc.collect()
    before = counts(watched)
    objects = len(gc.get_objects())
    target = rt
    for i in range(N):
        if name in GROWING and i % 1000 == 0:
            target = QelRuntime()
            target.register_tool("search")
        run(call, target, path)
    del target
    # References given up off the interpreter lock (a runtime's last holder may
    # be a task on a worker) are released by the next entry into the module.
    rt.fact_count()
    gc.collect()
    after = counts(watched)
    assert after[:11] == before[:11]
    # Shared singletons may move with unrelated work; they must not move by N.
    for b, a in zip(before[11:], after[11:]):
        assert abs(a - b) < N // 2
    assert len(gc.get_objects()) - objects < 100


def counts(objects):
    return [sys.getrefcount(o) for o in objects]
