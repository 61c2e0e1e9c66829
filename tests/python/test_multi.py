"""The multi-agent patterns: run_swarm, run_pipeline, run_supervisor,
run_map_reduce and run_vote over Python agent functions."""
import json
import subprocess
import sys
import threading

import pytest

import qel_native


def spec(name, **fields):
    return dict(dict(name=name, system_prompt="p", tools=[], max_turns=1, metadata={}), **fields)


def specs(*names):
    return json.dumps([spec(n) for n in names])


def output(name, answer, **fields):
    return json.dumps(dict(dict(name=name, answer=answer, turns=1, tool_calls=0, duration_ms=1), **fields))


def agent(spec_json, task):
    """Answers "ans <name>"; the supervisor approves, the reducer reduces."""
    name = json.loads(spec_json)["name"]
    if name == "boss":
        return output(name, "APPROVED: fine")
    if name == "r":
        return output(name, "reduced")
    return output(name, "ans " + name)


def raising(spec_json, task):
    raise ValueError("nope")


def raising_but_boss(spec_json, task):
    if json.loads(spec_json)["name"] in ("boss", "r"):
        return agent(spec_json, task)
    raise ValueError("nope")


# Each pattern run over agents with these names (map-reduce: one item per
# name), and how to find the agent outputs in its result.
def swarm(names, fn):
    return qel_native.run_swarm("parallel", specs(*names), "T", fn)


def pipeline(names, fn):
    return qel_native.run_pipeline(specs(*names), "T", fn)


def supervisor(names, fn):
    return qel_native.run_supervisor(specs(*names), json.dumps(spec("boss")), "T", 1, fn)


def map_reduce(names, fn):
    return qel_native.run_map_reduce(json.dumps(spec("a")), json.dumps(spec("r")), "T",
                                     json.dumps(["item"] * len(names)), fn)


def vote(names, fn):
    return qel_native.run_vote(specs(*names), "T", fn)


PATTERNS = {
    "swarm": (swarm, lambda r: r["outputs"]),
    "pipeline": (pipeline, lambda r: r["stages"]),
    "supervisor": (supervisor, lambda r: r["rounds"][0]),
    "map_reduce": (map_reduce, lambda r: r["map_outputs"]),
    "vote": (vote, lambda r: r["votes"]),
}

EMPTY = {
    "swarm": {"task": "T", "outputs": [], "final_summary": "[no agent produced an answer]"},
    "pipeline": {"task": "T", "stages": [], "final_answer": ""},
    "supervisor": {"task": "T", "rounds": [[]], "supervisor_feedback": ["APPROVED: fine"],
                   "final_answer": "fine", "approved": True},
    "map_reduce": {"task": "T", "map_outputs": [], "reduced_answer": "reduced"},
    "vote": {"task": "T", "votes": [], "winner": "", "agreement_ratio": 0.0},
}

# The one agent's name in the output (map-reduce names its item agent).
ONE_NAME = {"swarm": "a", "pipeline": "a", "supervisor": "a", "map_reduce": "a_0", "vote": "a"}


@pytest.mark.parametrize("pattern", PATTERNS)
def test_empty_inputs(pattern):
    run, _ = PATTERNS[pattern]
    text = run([], agent)
    assert json.loads(text) == EMPTY[pattern]
    assert " " not in text.replace("APPROVED: fine", "").replace("[no agent produced an answer]", "")


@pytest.mark.parametrize("pattern", PATTERNS)
def test_one_agent(pattern):
    run, outputs = PATTERNS[pattern]
    calls = []

    def fn(spec_json, task):
        calls.append((json.loads(spec_json), task))
        return agent(spec_json, task)

    result = json.loads(run(["a"], fn))
    name = ONE_NAME[pattern]
    assert outputs(result) == [{"name": name, "answer": "ans " + name, "turns": 1, "tool_calls": 0,
                                "duration_ms": 1.0, "error": None}]
    agent_calls = [c for c in calls if c[0]["name"] not in ("boss", "r")]
    assert len(agent_calls) == 1
    sent, task = agent_calls[0]
    assert sent == dict(spec(name), cache_control=False)
    assert task == ("T\n\nProcess this item: item" if pattern == "map_reduce" else "T")
    final = {"swarm": ("final_summary", "ans a"), "pipeline": ("final_answer", "ans a"),
             "supervisor": ("final_answer", "fine"), "map_reduce": ("reduced_answer", "reduced"),
             "vote": ("winner", "ans a")}[pattern]
    assert result[final[0]] == final[1]


FAILURES = [
    ("raises", raising_but_boss, "Python agent error: ValueError: nope"),
    ("not callable", 42, "Python agent error: TypeError: 'int' object is not callable"),
    ("returns no str", lambda s, t: 5, "Python agent error: TypeError"),
    ("returns bad JSON", lambda s, t: '{"name": "a"}', "invalid AgentOutput JSON: missing field `answer`"),
]


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("label, fn, message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failing_agents_are_data(pattern, label, fn, message):
    run, outputs = PATTERNS[pattern]
    if pattern == "supervisor" and label != "raises":
        # The supervisor's own call fails too: that ends the run.
        with pytest.raises(RuntimeError) as e:
            run(["a", "b"], fn)
        assert str(e.value).startswith("supervisor error: agent 'boss' failed: " + message)
        return
    result = json.loads(run(["a", "b"], fn))
    outs = outputs(result)
    assert len(outs) == 2
    for i, out in enumerate(outs):
        name = f"a_{i}" if pattern == "map_reduce" else "ab"[i]
        assert out["name"] == name
        assert out["answer"] == "" and out["turns"] == 0 and out["tool_calls"] == 0
        assert out["error"].startswith(f"agent '{name}' failed: {message}"), out["error"]


def test_failing_agents_leave_the_summaries_empty():
    assert json.loads(swarm(["a"], raising))["final_summary"] == "[no agent produced an answer]"
    assert json.loads(map_reduce(["a", "b"], raising))["reduced_answer"] == ""
    assert json.loads(vote(["a"], raising))["winner"] == ""
    with pytest.raises(RuntimeError, match="^supervisor error: agent 'boss' failed: Python agent error: "
                                           "ValueError: nope$"):
        supervisor(["a"], raising)


SPEC = json.dumps(spec("a"))

# (call, exception, message prefix): only the first failing check is reported.
CHECK_ORDER = [
    (lambda: qel_native.run_swarm(1, "[", "T", agent), TypeError, "argument 'mode'"),
    (lambda: qel_native.run_swarm("x", "[", "T", agent), RuntimeError, "invalid agents JSON: "),
    (lambda: qel_native.run_swarm("Parallel", "[]", "T", agent), RuntimeError, "invalid mode 'Parallel': "),
    (lambda: qel_native.run_swarm(" parallel", "[]", "T", agent), RuntimeError, "invalid mode ' parallel': "),
    (lambda: qel_native.run_swarm('par"', "[]", "T", agent), RuntimeError, "invalid mode 'par\"': "),
    (lambda: qel_native.run_swarm("parallel", "[]", "T", agent, ""), RuntimeError, "invalid synthesizer JSON: "),
    (lambda: qel_native.run_pipeline(SPEC, "T", agent), RuntimeError, "invalid stages JSON: "),
    (lambda: qel_native.run_pipeline("[]", 5, agent), TypeError, "argument 'task'"),
    (lambda: qel_native.run_supervisor("{", "{", "T", 1, agent), RuntimeError, "invalid workers JSON: "),
    (lambda: qel_native.run_supervisor("[]", "{", "T", 1, agent), RuntimeError, "invalid supervisor JSON: "),
    (lambda: qel_native.run_supervisor("{", "{", "T", -1, agent), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: qel_native.run_supervisor("{", "{", "T", 2**32, agent), OverflowError, "out of range"),
    (lambda: qel_native.run_supervisor("{", "{", "T", "1", agent), TypeError, "argument 'max_rounds'"),
    (lambda: qel_native.run_map_reduce("{", SPEC, "T", "[1]", agent), RuntimeError, "invalid mapper JSON: "),
    (lambda: qel_native.run_map_reduce(SPEC, "[]", "T", "[1]", agent), RuntimeError, "invalid reducer JSON: "),
    (lambda: qel_native.run_map_reduce(SPEC, SPEC, "T", '["a", 1]', agent), RuntimeError, "invalid items JSON: "),
    (lambda: qel_native.run_map_reduce(SPEC, SPEC, "T", '["a"] x', agent), RuntimeError, "invalid items JSON: "),
    (lambda: qel_native.run_vote("[", "T", agent, ""), RuntimeError, "invalid agents JSON: "),
    (lambda: qel_native.run_vote("[]", "T", agent, ""), RuntimeError, "invalid synthesizer JSON: "),
    (lambda: qel_native.run_vote("[]", "T", agent, 7), TypeError, "argument 'synthesizer_json'"),
]


@pytest.mark.parametrize("call, exc, prefix", CHECK_ORDER)
def test_check_order(call, exc, prefix):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    assert str(e.value).startswith(prefix), str(e.value)


NO_RUNNER = r'''
import qel_native
calls = [
    lambda: qel_native.run_swarm(1, "[", "T"),
    lambda: qel_native.run_swarm("parallel", "[", "T"),
    lambda: qel_native.run_pipeline("[", "T"),
    lambda: qel_native.run_supervisor("{", "{", "T", 1),
    lambda: qel_native.run_map_reduce("{", "{", "T", "{"),
    lambda: qel_native.run_vote("[", "T", None, ""),
]
for call in calls:
    try:
        call()
    except BaseException as e:
        print(type(e).__name__, str(e).split(":")[0])
'''


def test_missing_runner_is_reported_before_any_json():
    out = subprocess.run([sys.executable, "-c", NO_RUNNER], capture_output=True, text=True, check=True,
                         timeout=120).stdout
    assert out.splitlines() == ["TypeError argument 'mode'"] + ["RuntimeError no agent runner"] * 5


def test_registered_runner_is_used_unless_one_is_given():
    seen = []
    qel_native.register_agent_runner(lambda s, t: seen.append("registered") or agent(s, t))
    try:
        json.loads(qel_native.run_vote(specs("a"), "T"))
        json.loads(qel_native.run_vote(specs("a"), "T", lambda s, t: seen.append("given") or agent(s, t)))
        assert seen == ["registered", "given"]
    finally:
        qel_native.register_agent_runner(None)


def test_parallel_agents_overlap():
    # Every agent waits until all four are inside their call at once.
    barrier = threading.Barrier(4, timeout=30)

    def fn(spec_json, task):
        barrier.wait()
        return agent(spec_json, task)

    result = json.loads(qel_native.run_swarm("parallel", specs("a", "b", "c", "d"), "T", fn))
    assert [o["error"] for o in result["outputs"]] == [None] * 4
    result = json.loads(qel_native.run_vote(specs("a", "b", "c", "d"), "T", fn))
    assert result["agreement_ratio"] == 0.25


# Runs that an agent function makes of its own, and where its answer is.
NESTED = {
    "swarm": (lambda: qel_native.run_swarm("parallel", specs("x", "y"), "T", agent), "final_summary",
              "## x\nans x\n\n## y\nans y"),
    "pipeline": (lambda: qel_native.run_pipeline(specs("x", "y"), "T", agent), "final_answer", "ans y"),
}


@pytest.mark.parametrize("outer", ["swarm", "pipeline"])
@pytest.mark.parametrize("inner", NESTED)
def test_an_agent_may_run_a_pattern_of_its_own(outer, inner):
    # The agent answers with the nested run's result, and the other agents of
    # the outer run keep theirs.
    run_inner, key, expected = NESTED[inner]

    def fn(spec_json, task):
        name = json.loads(spec_json)["name"]
        if name == "nest":
            return output(name, json.loads(run_inner())[key])
        return agent(spec_json, task)

    run, outputs = PATTERNS[outer]
    result = json.loads(run(["a", "nest", "b"], fn))
    assert [(o["name"], o["answer"], o["error"]) for o in outputs(result)] == [
        ("a", "ans a", None), ("nest", expected, None), ("b", "ans b", None)]


@pytest.mark.parametrize("items", [6, 13])
def test_map_reduce_keeps_at_most_five_agents_in_flight(items):
    lock = threading.Lock()
    state = {"in_flight": 0, "most": 0, "started": 0}
    first_wave = threading.Barrier(5, timeout=30)  # the first five wait until all five are in

    def fn(spec_json, task):
        name = json.loads(spec_json)["name"]
        if name == "r":
            return output(name, "reduced")
        with lock:
            state["in_flight"] += 1
            state["most"] = max(state["most"], state["in_flight"])
            state["started"] += 1
            wave = state["started"] <= 5
        if wave:
            first_wave.wait()
        with lock:
            state["in_flight"] -= 1
        return output(name, task.rsplit(" ", 1)[1])

    result = json.loads(qel_native.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "T",
                                                  json.dumps([f"i{k}" for k in range(items)]), fn))
    assert state["most"] == 5
    assert [(o["name"], o["answer"]) for o in result["map_outputs"]] == \
        [(f"m_{k}", f"i{k}") for k in range(items)]


VOTES = [
    (["Yes", " yes\n", "No"], "Yes", 0.6666666666666666),
    (["A", "B"], None, 0.5),
    (["same", "raise", "same"], "same", 1.0),
    (["raise", "raise"], "", 0.0),
    (["   ", "\t", "x"], "   ", 0.6666666666666666),
    (["STRASSE", "straße", "straße"], "straße", 0.6666666666666666),
    (["\u00a0Ja\u3000", "JA", "nein"], "\u00a0Ja\u3000", 0.6666666666666666),
    (["", "a"], "a", 1.0),
]


@pytest.mark.parametrize("answers, winner, ratio", VOTES)
def test_vote_counting(answers, winner, ratio):
    by_name = {f"v{i}": a for i, a in enumerate(answers)}

    def fn(spec_json, task):
        name = json.loads(spec_json)["name"]
        if by_name[name] == "raise":
            raise RuntimeError("down")
        return output(name, by_name[name])

    text = qel_native.run_vote(json.dumps([spec(n) for n in by_name]), "T", fn)
    result = json.loads(text)
    assert result["agreement_ratio"] == ratio
    assert f'"agreement_ratio":{ratio!r}' in text
    if winner is None:
        assert result["winner"] in answers
    else:
        assert result["winner"] == winner
    assert len(result["votes"]) == len(answers)


def synthesizing(synth):
    def fn(spec_json, task):
        name = json.loads(spec_json)["name"]
        if name == "judge":
            return synth(task)
        return output(name, "ans " + name)
    return fn


def failing_synth(task):
    raise ValueError("judge down")


def test_failing_synthesizer():
    judge = json.dumps(spec("judge"))
    swarm_result = json.loads(qel_native.run_swarm("parallel", specs("a", "b"), "T",
                                                   synthesizing(failing_synth), judge))
    assert swarm_result["final_summary"] == "## a\nans a\n\n## b\nans b"
    vote_result = json.loads(qel_native.run_vote(specs("a", "b"), "T", synthesizing(failing_synth), judge))
    assert (vote_result["winner"], vote_result["agreement_ratio"]) == ("ans a", 1.0)


def test_synthesizer_prompts():
    prompts = []

    def synth(task):
        prompts.append(task)
        return output("judge", "merged")

    judge = json.dumps(spec("judge"))
    r = json.loads(qel_native.run_swarm("parallel", specs("a", "b"), "T", synthesizing(synth), judge))
    assert r["final_summary"] == "merged"
    r = json.loads(qel_native.run_vote(specs("a", "b"), "T", synthesizing(synth), synthesizer_json=judge))
    assert r["winner"] == "merged"
    assert prompts == [
        "Original task: T\n\nAgent outputs:\n- a: ans a\n- b: ans b\n\nSynthesize these into a single coherent answer.",
        "Task: T\n\nVotes:\n- a: ans a\n- b: ans b\n\nPick the best answer or synthesize a consensus.",
    ]


@pytest.mark.parametrize("mode", ["parallel", "sequential", "debate"])
def test_swarm_modes_by_keyword(mode):
    tasks = []

    def fn(spec_json, task):
        tasks.append((json.loads(spec_json)["name"], task))
        return agent(spec_json, task)

    r = json.loads(qel_native.run_swarm(mode=mode, agents_json=specs("a", "b"), task="T", agent_fn=fn))
    names = [o["name"] for o in r["outputs"]]
    assert names == (["a", "b", "a_critique", "b_critique"] if mode == "debate" else ["a", "b"])
    if mode == "sequential":
        assert tasks == [("a", "T"), ("b", "T\n\nPrior agents' findings:\n- a: ans a")]


@pytest.mark.parametrize("reply, approved, final", [
    ("APPROVED: all good", True, "all good"),
    ("approved\n\nsummary", True, "summary"),
    ("Approved.", True, ""),
    ("APPROVED", True, "APPROVED"),
    ("APPROVED! yes", True, "APPROVED! yes"),
    ("\nAPPROVED: x", True, "x"),
    ("  **APPROVED**", True, "  **APPROVED**"),
    ("**APPROVED**: all good", True, "all good"),
    ("**Approved:** all good", True, "all good"),
    ("__approved__\n\nsummary", True, "summary"),
    ("~~APPROVED~~ not yet", False, "[max supervision rounds reached] ~~APPROVED~~ not yet"),
    ("not approved: redo", False, "[max supervision rounds reached] not approved: redo"),
    ("Disapproved.", False, "[max supervision rounds reached] Disapproved."),
    ("Fix the intro, then it is APPROVED", False,
     "[max supervision rounds reached] Fix the intro, then it is APPROVED"),
])
def test_supervisor_approval(reply, approved, final):
    def fn(spec_json, task):
        name = json.loads(spec_json)["name"]
        return output(name, reply if name == "boss" else "work")

    r = json.loads(qel_native.run_supervisor(specs("w"), json.dumps(spec("boss")), "T", 1, fn))
    assert (r["approved"], r["final_answer"]) == (approved, final)


def test_outputs_are_carried_as_the_agent_wrote_them():
    outcome = {"status": "done", "summary": "s", "evidence": [], "timestamp": "2026-01-01T00:00:00Z",
               "metrics": {"turns": 1, "tool_calls": 0, "duration_ms": 2, "retries": 0,
                           "actions_succeeded": 1, "actions_failed": 0}}

    def fn(spec_json, task):
        return output("other name", "x", tokens={}, outcome=outcome, extra=1) + " \n"

    out = json.loads(vote(["a"], fn))["votes"][0]
    assert out["name"] == "other name"
    assert out["tokens"] == {"input_tokens": 0, "output_tokens": 0, "cost_usd": 0.0}
    assert out["outcome"]["metrics"]["duration_ms"] == 2.0 and "extra" not in out


def test_supervisor_zero_rounds_calls_nobody():
    def fn(spec_json, task):
        raise AssertionError("called")

    r = json.loads(qel_native.run_supervisor(specs("w"), json.dumps(spec("boss")), "T", 0, fn))
    assert r == {"task": "T", "rounds": [], "supervisor_feedback": [],
                 "final_answer": "[max supervision rounds reached] ", "approved": False}


INTERRUPT = r'''
import json, signal, threading, time
import qel_native

# Started from a background job, this process would ignore SIGINT (and so miss the
# Ctrl-C the test sends): take it as Python does by default, whatever the parent did.
signal.signal(signal.SIGINT, signal.default_int_handler)

spec = lambda n: {"name": n, "system_prompt": "p", "tools": [], "max_turns": 1, "metadata": {}}
lock = threading.Lock()
calls = []
started = threading.Event()
release = threading.Event()

def agent(spec_json, task):
    with lock:
        calls.append(json.loads(spec_json)["name"])
        if len(calls) == 5:
            started.set()
    release.wait()
    return json.dumps({"name": "x", "answer": "a", "turns": 0, "tool_calls": 0, "duration_ms": 0})

def interrupt_when_started():
    started.wait()
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

threading.Thread(target=interrupt_when_started, daemon=True).start()
try:
    qel_native.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "T",
                              json.dumps(["i"] * 20), agent)
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
release.set()
# The calls in flight end; the queued ones were stopped and never start.
time.sleep(0.5)
print(len(calls))
print(json.loads(qel_native.run_vote(json.dumps([spec("v")]), "T", agent))["winner"])
'''


def test_ctrl_c_ends_a_run_and_starts_no_further_agent():
    out = subprocess.run([sys.executable, "-c", INTERRUPT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["KeyboardInterrupt", "5", "a"], out.stderr


def test_registered_none_fails_every_agent_call_but_not_the_run():
    qel_native.register_agent_runner(None)
    r = json.loads(qel_native.run_swarm("sequential", specs("a", "b"), "T"))
    assert [o["error"] for o in r["outputs"]] == [
        f"agent '{n}' failed: Python agent error: TypeError: 'NoneType' object is not callable" for n in "ab"]
    assert r["final_summary"] == "[no agent produced an answer]"


@pytest.mark.parametrize("pattern", PATTERNS)
def test_reference_counts_stay_flat(pattern):
    run, _ = PATTERNS[pattern]

    def fn(spec_json, task):
        return agent(spec_json, task)

    run(["a", "b"], fn)  # first use: the shared runtime and the lane are made
    before = sys.getrefcount(fn)
    for _ in range(200):
        run(["a", "b"], fn)
    assert sys.getrefcount(fn) == before
