"""Allocation failures: they reach Python as MemoryError, and one that leaves
the memory engine as it was does not make it unusable."""
import collections.abc
import json
import os
import platform
import subprocess
import sys
import textwrap

import pytest

from helpers import SANITIZE

# The runtimes of ASan and TSan end the process when operator new fails, where
# the C++ library throws std::bad_alloc (which the module turns into MemoryError).
pytestmark = pytest.mark.skipif("address" in SANITIZE or "thread" in SANITIZE,
                                reason="under ASan or TSan a failed allocation in C++ ends the process "
                                       "instead of throwing std::bad_alloc")


class ClaimsToBeLong(collections.abc.Sequence):
    """A sequence whose length is a lie: it holds one item."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i == 0:
            return "login"
        raise IndexError(i)


# The start of a child script that runs under an address-space limit (set
# where it cannot touch the test process): vm_bytes() is its current size.
LIMITED_CHILD = textwrap.dedent("""
    import json, resource, sys
    import qel_native

    def vm_bytes():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
""")


@pytest.mark.parametrize("length", [sys.maxsize, 2 ** 45], ids=["beyond_any_vector", "beyond_memory"])
def test_a_sequence_claiming_a_huge_length_raises_memory_error(rt, length):
    with pytest.raises(MemoryError):
        rt.ingest_skill("s", "code", "web", "shopper", "example.com", ClaimsToBeLong(length), "d")
    assert rt.fact_count() == 0
    rt.ingest_skill("s", "code", "web", "shopper", "example.com", ["login"], "d")
    assert [s["name"] for s in json.loads(rt.list_skills())] == ["s"]


def test_a_persist_that_runs_out_of_memory_leaves_the_engine_usable(tmp_path):
    # Run where an address-space limit can be set without touching the test
    # process: the write needs tens of MB more than the limit leaves free.
    code = LIMITED_CHILD + textwrap.dedent("""

        rt = qel_native.QelRuntime()
        for i in range(6):
            rt.add_fact(f"s{i}", chr(97 + i) * 4_000_000, "pattern")
        rt.add_fact("rule", "never deploy on Friday", "constraint")
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + 8 * 1024 * 1024, hard))
        try:
            rt.persist_memory(sys.argv[1])
        except MemoryError:
            print("MemoryError")
        except BaseException as e:
            print(type(e).__name__, e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(rt.fact_count())
        rt.persist_memory(sys.argv[1])
        print(rt.load_memory(sys.argv[1]))
        print("Friday" in rt.build_context("deploy"))
    """)
    path = tmp_path / "m.json"
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:4] == ["MemoryError", "7", "7", "True"], out.stdout + out.stderr


@pytest.mark.parametrize("call", ["add_fact", "load_memory"])
def test_a_change_that_runs_out_of_memory_leaves_the_memory_as_it_was(tmp_path, call):
    # The change needs tens of MB more than the address-space limit leaves
    # free: the call fails with MemoryError, the memory is as before, and the
    # calls after it work.
    code = LIMITED_CHILD + textwrap.dedent("""

        rt = qel_native.QelRuntime()
        for i in range(200):
            rt.add_fact("user", f"fact {i} about the user", "pattern")
        rt.add_fact("rule", "never deploy on Friday", "constraint")
        path = sys.argv[1]
        with open(path, "w") as f:
            json.dump([{"subject": "big", "body": "x" * 30_000_000, "kind": "pattern",
                        "content_type": "natural_language"}], f)
        # A subject is copied a few times on its way in (the argument, the
        # node, the subject index): the limit lets the first two through.
        subject = "y" * 30_000_000
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + 75 * 1024 * 1024, hard))
        try:
            if sys.argv[2] == "add_fact":
                rt.add_fact(subject, "a fact about a long subject", "pattern")
            else:
                rt.load_memory(path)
        except MemoryError:
            print("MemoryError")
        except BaseException as e:
            print(type(e).__name__, e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(rt.fact_count())
        print(json.loads(rt.consolidate())["total_edges"])
        print(rt.add_fact("user", "likes tea", "pattern"))
        print("likes tea" in rt.build_context_fast("tea"), "Friday" in rt.build_context("deploy"))
    """)
    path = tmp_path / "m.json"
    out = subprocess.run([sys.executable, "-c", code, str(path), call], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    # 200 facts of one subject are related in 200 x 199 / 2 pairs.
    assert out.stdout.split("\n")[:5] == ["MemoryError", "201", str(200 * 199 // 2), "202", "True True"], \
        out.stdout + out.stderr


@pytest.mark.parametrize("call", ["ingest_skill", "ingest_distilled_skills", "consolidate"])
def test_storing_skills_or_consolidating_out_of_memory_changes_nothing(tmp_path, call):
    # A skill whose name or description is tens of MB, or a consolidation
    # with no room at all to grow: MemoryError, the memory as before, and the
    # calls after it work (the consolidation then collects every replaced
    # skill the failed one left).
    code = LIMITED_CHILD + textwrap.dedent("""

        rt = qel_native.QelRuntime()
        for i in range(20_000):
            rt.ingest_skill("login", f"v{i}", "web", "shopper", "example.com", ["login"], "d", "login")
        for i in range(200):
            rt.add_fact("user", f"fact {i} about the user", "pattern")
        before = (rt.fact_count(), rt.list_skills())
        big = "y" * 30_000_000
        distilled = json.dumps([{"name": "retry", "description": "retries", "when_to_apply": "", "scope": "global",
                                 "source": "failure", "domain": "", "code": "retry()",
                                 "trigger": {"persona": "", "url_pattern": "", "task_keywords": ["retry"]}},
                                {"name": "huge", "description": big, "when_to_apply": "", "scope": "global",
                                 "source": "failure", "domain": "", "code": "",
                                 "trigger": {"persona": "", "url_pattern": "", "task_keywords": ["huge"]}}])
        room = 0 if sys.argv[1] == "consolidate" else 100 * 1024 * 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + room, hard))
        try:
            if sys.argv[1] == "ingest_skill":
                rt.ingest_skill(big, "code", "web", "shopper", "example.com", ["login"], "d")
            elif sys.argv[1] == "ingest_distilled_skills":
                rt.ingest_distilled_skills(distilled)
            else:
                rt.consolidate()
        except MemoryError:
            print("MemoryError")
        except BaseException as e:
            print(type(e).__name__, e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print((rt.fact_count(), rt.list_skills()) == before)
        print(json.loads(rt.consolidate())["superseded_gc"])
        print(rt.ingest_distilled_skills(distilled), rt.fact_count())
    """)
    out = subprocess.run([sys.executable, "-c", code, call], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    # 20,000 versions of one skill: the newest and the one it replaced stay,
    # each with its trigger fact; the 19,998 others go with theirs.
    assert out.stdout.split("\n")[:4] == ["MemoryError", "True", str(2 * 19998), "2 204"], out.stdout + out.stderr


def test_a_result_that_cannot_be_made_leaves_the_memory_as_it_was():
    # Every allocation of the interpreter fails while the call runs, so its
    # text cannot be made: MemoryError, and the memory is as before the call
    # (consolidate collected nothing, build_context marked no fact as shown).
    pytest.importorskip("_testcapi", reason="the interpreter's allocation failures are set through _testcapi")
    code = textwrap.dedent("""
        import json, _testcapi, qel_native

        rt = qel_native.QelRuntime()
        for i in range(5):
            rt.ingest_skill("login", f"v{i}", "web", "shopper", "example.com", ["login"], "d", "login")
        rt.add_fact("port", "the api listens on port 8080", "pattern")
        # Nothing between the hooks allocates but the call (no argument
        # tuple, no printing).
        calls = [(rt.consolidate, None), (rt.build_context, "port"), (rt.build_context_fast, "port")]
        for call, arg in calls:
            outcome = "returned"
            _testcapi.set_nomemory(0)
            try:
                call() if arg is None else call(arg)
            except MemoryError:
                outcome = "MemoryError"
            finally:
                _testcapi.remove_mem_hooks()
            print(outcome)
        print(json.loads(rt.consolidate())["superseded_gc"], rt.fact_count())
        print("8080" in rt.build_context("port"), "8080" in rt.build_context("port"))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    # Three of the five versions go, each with its trigger fact.
    assert out.stdout.split("\n")[:5] == ["MemoryError"] * 3 + ["6 3", "True False"], out.stdout + out.stderr


def test_a_python_threads_first_exception_in_a_call_out_of_memory_is_a_memory_error():
    # A thread that has called into the module once makes its next call with
    # every byte of the address space taken (one malloc arena, no per-thread
    # cache: nothing is left to hand out). The call's first C++ exception
    # needs the C++ runtime's thread-local data, which glibc would make then
    # and, failing, end the process with status 127: the thread's first entry
    # has made it. The call raises MemoryError.
    if platform.libc_ver()[0] != "glibc":
        pytest.skip("glibc's allocator settings and thread-local data")
    code = LIMITED_CHILD + textwrap.dedent("""
        import _thread, threading

        rt = qel_native.QelRuntime()
        go, done = _thread.allocate_lock(), _thread.allocate_lock()
        go.acquire()
        done.acquire()
        outcome = [None]
        args = ("subject " * 8, "a fact " * 8, "pattern")

        def body():
            rt.fact_count()
            add = rt.add_fact
            go.acquire()
            try:
                add(*args)
                outcome[0] = "returned"
            except MemoryError:
                outcome[0] = "MemoryError"
            done.release()

        thread = threading.Thread(target=body)
        thread.start()
        # Filled below without making an object beyond the one stored.
        slots = [None] * (1 << 22)
        indices = iter(list(range(1 << 22)))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes(), hard))
        for _ in range(3):
            for size in (4096, 1024, 256, 64, 16, 1):
                try:
                    while True:
                        slots[next(indices)] = bytes(size)
                except MemoryError:
                    pass
        go.release()
        done.acquire()
        slots = None
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        thread.join()
        print(outcome[0])
    """)
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:1] == ["MemoryError"], out.stdout + out.stderr
