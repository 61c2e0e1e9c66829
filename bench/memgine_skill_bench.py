"""Skill-storing memory methods from Python at scale: ingest_skill,
ingest_distilled_skills and consolidate after a replaced skill.

Each row fills a fresh runtime, in a child process of its own, with 1,000,
10,000 and 100,000 facts (distinct subjects), then times, median of --repeat
calls each (milliseconds of wall time):

- ingest_skill: a new skill per call;
- ingest_distilled_skills: one new distilled skill per call;
- replace: ingest_skill replacing the same skill again and again (one skill
  replaced --repeat times: a cost that grows with the calls shows here);
- consolidate: one pass after a skill was replaced (the pass collects it).

    PYTHONPATH=<dir of qel_native> python bench/memgine_skill_bench.py \
        [--sizes 1000,10000,100000] [--repeat 21] [--timeout 1800]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def child(n, repeat):
    import qel_native

    rt = qel_native.QelRuntime()
    for i in range(n):
        rt.add_fact(f"service-{i} port", f"the service-{i} listens on port {8000 + i % 1000}", "pattern")

    def timed(call):
        start = time.perf_counter()
        call()
        return (time.perf_counter() - start) * 1e3

    skill = []
    for k in range(repeat):
        skill.append(timed(lambda: rt.ingest_skill(f"skill-{k}", "run()", "web", "shopper", "example.com",
                                                   ["deploy", "port"], "a skill")))
    distilled = []
    for k in range(repeat):
        text = json.dumps([{"name": f"learned-{k}", "description": "learned", "code": "retry()",
                            "trigger": {"persona": "", "url_pattern": "", "task_keywords": ["deploy"]},
                            "scope": "global", "when_to_apply": "", "source": "success", "domain": ""}])
        distilled.append(timed(lambda: rt.ingest_distilled_skills(text)))
    replace = []
    for k in range(repeat):
        replace.append(timed(lambda: rt.ingest_skill("login", f"v{k}", "web", "shopper", "example.com",
                                                     ["login"], "d", "login")))
    consolidate = []
    for k in range(repeat):
        rt.ingest_skill("pay", f"v{k}", "web", "shopper", "shop.com", ["pay"], "d", "pay")
        consolidate.append(timed(rt.consolidate))
    print(json.dumps({
        "ingest_skill_ms": statistics.median(skill),
        "distilled_ms": statistics.median(distilled),
        "replace_first_ms": statistics.median(replace[:5]),
        "replace_last_ms": statistics.median(replace[-5:]),
        "consolidate_ms": statistics.median(consolidate),
    }))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--repeat", type=int, default=21)
    parser.add_argument("--timeout", type=float, default=1800, help="seconds per row")
    parser.add_argument("--child", type=int, metavar="N", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child, args.repeat)
        return
    print(f"{'facts':>7} {'ingest_skill':>13} {'distilled':>10} {'replace':>9} {'replace':>9} {'consolidate':>12}")
    print(f"{'':>7} {'ms':>13} {'ms':>10} {'first ms':>9} {'last ms':>9} {'ms':>12}")
    for n in [int(s) for s in args.sizes.split(",")]:
        try:
            done = subprocess.run([sys.executable, __file__, "--repeat", str(args.repeat), "--child", str(n)],
                                  capture_output=True, text=True, timeout=args.timeout, env=os.environ)
        except subprocess.TimeoutExpired:
            print(f"{n:>7}  did not finish in {args.timeout:.0f} s", flush=True)
            continue
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["exit status %d" % done.returncode])[-1]
            print(f"{n:>7}  failed: {last}", flush=True)
            continue
        r = json.loads(done.stdout.strip().splitlines()[-1])
        print(f"{n:>7} {r['ingest_skill_ms']:>13.3f} {r['distilled_ms']:>10.3f} {r['replace_first_ms']:>9.3f} "
              f"{r['replace_last_ms']:>9.3f} {r['consolidate_ms']:>12.3f}", flush=True)


if __name__ == "__main__":
    main()
