"""Fuzz target at the Python surface: the readers of outside text behind the
module's methods and functions, with their argument readers.

The first byte of an input picks the reader, the rest is split at the byte
0x1e into its text arguments (the last one keeps any further 0x1e) (decoded as UTF-8 with surrogateescape, so that
text which cannot become UTF-8 reaches the argument readers too):

  0 load_memory        the memory file itself (written to a temporary file);
                       what loads must persist and load again
  1 register_policy    rule, target, key, pattern, value_json; then a proposal
                       runs under the policy
  2 ingest_distilled_skills   skill import from JSON; then list_skills(domain)
  3 ingest_skill       name, code, platform, persona, url_pattern, keywords
                       (comma separated), description, supersedes; then
                       find_skill and report_outcome
  4 verify             proposal, initial state, tool names, max_actions
  5 simulate / optimize / equivalent
  6 rank_proposals     candidates, tool names, cost weight (as text)
  7 state_set / state_get / verify_proposal

A reader may refuse with ValueError (which UnicodeError is) or OSError; any
other exception, a wrong answer shape or a crash is a finding.

Coverage-guided run (Atheris from PyPI; see the README's Fuzzing section):
  python qel-ffi-python/fuzz/python_readers_fuzz.py -max_total_time=300 CORPUS_DIR
Replay of files without Atheris (the corpus test in tests/python does this):
  python qel-ffi-python/fuzz/python_readers_fuzz.py FILE...
"""
import atexit
import json
import math
import os
import shutil
import sys
import tempfile

import qel_native
from qel_native import QelRuntime

_DIR = tempfile.mkdtemp(prefix="qel-python-readers-fuzz-")
atexit.register(shutil.rmtree, _DIR, True)
_EXPECTED = (ValueError, OSError)


def _texts(data, n):
    """n text arguments; the last one keeps any further 0x1e bytes, missing ones are None."""
    parts = [p.decode("utf-8", "surrogateescape") for p in data.split(b"\x1e", n - 1)]
    return parts + [None] * (n - len(parts))


def _json(text):
    return json.loads(text)


_INT_RANGE = (-(2**63), 2**64 - 1)


def _int_as_read(text):
    """An integer as the module's JSON reader reads it: a signed or unsigned
    64-bit integer when it fits, else the nearest double."""
    value = int(text)
    return value if _INT_RANGE[0] <= value <= _INT_RANGE[1] else float(text)


def _json_as_read(text):
    return json.loads(text, parse_int=_int_as_read)


def _runtime():
    rt = QelRuntime()
    for tool in ("t", "search", "shell"):
        rt.register_tool(tool)
    return rt


def _load_memory(rest):
    path = os.path.join(_DIR, "memory.json")
    with open(path, "wb") as f:
        f.write(rest)
    rt = QelRuntime()
    try:
        count = rt.load_memory(path)
    except _EXPECTED:
        return
    assert isinstance(count, int) and count >= 0
    again = os.path.join(_DIR, "again.json")
    rt.persist_memory(again)
    other = QelRuntime()
    other.load_memory(again)
    assert other.fact_count() == rt.fact_count()
    assert _json(other.list_skills()) == _json(rt.list_skills())


def _policy(rest):
    rule, target, key, pattern, value_json, proposal = _texts(rest, 6)
    rt = _runtime()
    try:
        rt.register_policy("p", rule or "", target=target, key=key, pattern=pattern, value_json=value_json)
    except _EXPECTED:
        return
    if proposal is None:
        proposal = json.dumps({"id": "p", "actions": [
            {"id": "a", "type": "tool_call", "tool": target or "t", "parameters": {key or "k": pattern or ""},
             "max_retries": 0},
            {"id": "w", "type": "state_write", "parameters": {"key": key or "k", "value": 1}}]})
    try:
        out = rt.execute_proposal(proposal, lambda name, params: "true")
    except _EXPECTED:
        return
    assert "results" in _json(out)


def _skill_import(rest):
    skills, domain = _texts(rest, 2)
    rt = _runtime()
    try:
        count = rt.ingest_distilled_skills(skills)
        assert isinstance(count, int) and count >= 0
    except _EXPECTED:
        pass
    try:
        assert isinstance(_json(rt.list_skills(domain)), list)
    except _EXPECTED:
        pass


def _ingest_skill(rest):
    name, code, platform, persona, url, keywords, description, supersedes = _texts(rest, 8)
    rt = _runtime()
    try:
        rt.ingest_skill(name or "", code or "", platform or "", persona or "", url or "",
                        (keywords or "").split(","), description or "", supersedes)
        found = rt.find_skill(persona or "", url or "", description or "", 3)
        assert found == "null" or isinstance(_json(found), list)
        rt.report_outcome(name or "", "fail")
    except _EXPECTED:
        return
    assert isinstance(_json(rt.list_skills()), list)


def _tools(text):
    return None if text is None else text.split(",")


def _verify(rest):
    proposal, state, tools, limit = _texts(rest, 4)
    max_actions = None if not limit else len(limit)
    try:
        out = _json(qel_native.verify(proposal, state, _tools(tools), max_actions))
    except _EXPECTED:
        return
    assert set(out) >= {"valid", "issues", "simulated_state"}


def _simulate(rest):
    proposal, state, other = _texts(rest, 3)
    try:
        assert isinstance(_json(qel_native.simulate(proposal, state)), dict)
    except _EXPECTED:
        pass
    try:
        optimized = qel_native.optimize(proposal)
        assert qel_native.equivalent(proposal, optimized) is True
    except _EXPECTED:
        pass
    try:
        assert isinstance(qel_native.equivalent(proposal, other if other is not None else proposal), bool)
    except _EXPECTED:
        pass


def _rank(rest):
    candidates, tools, weight = _texts(rest, 3)
    cost_weight = None
    if weight is not None:
        try:
            cost_weight = float(weight)
        except ValueError:
            cost_weight = math.nan
    try:
        ranked = _json(qel_native.rank_proposals(candidates, _tools(tools), cost_weight))
    except _EXPECTED:
        return
    assert isinstance(ranked, list)


def _state(rest):
    key, value, proposal = _texts(rest, 3)
    rt = _runtime()
    try:
        rt.state_set(key or "", value or "")
        assert rt.state_exists(key or "")
        assert _json(rt.state_get(key or "")) == _json_as_read(value)
    except _EXPECTED:
        pass
    assert isinstance(_json(rt.state_snapshot()), dict)
    if proposal is not None:
        try:
            assert "valid" in _json(rt.verify_proposal(proposal))
        except _EXPECTED:
            pass


_READERS = (_load_memory, _policy, _skill_import, _ingest_skill, _verify, _simulate, _rank, _state)


def TestOneInput(data):
    if not data:
        return
    _READERS[data[0] % len(_READERS)](data[1:])


def _replay(paths):
    files = []
    for p in paths:
        if os.path.isdir(p):
            files += sorted(os.path.join(p, f) for f in os.listdir(p))
        else:
            files.append(p)
    for f in files:
        with open(f, "rb") as fh:
            TestOneInput(fh.read())
    print(f"fuzz: {len(files)} inputs replayed, no finding", file=sys.stderr)


if __name__ == "__main__":
    try:
        import atheris
    except ImportError:
        _replay(sys.argv[1:])
    else:
        # libFuzzer starts its helper processes (-merge, -fork) with argv[0]; a wrapper
        # that runs this file with the right interpreter can stand in for it.
        argv = [os.environ.get("QEL_FUZZ_ARGV0", sys.argv[0])] + sys.argv[1:]
        atheris.Setup(argv, TestOneInput)
        atheris.Fuzz()
