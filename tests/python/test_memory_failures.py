"""Allocation failures: they reach Python as MemoryError, and one that leaves
the memory engine as it was does not make it unusable."""
import collections.abc
import json
import subprocess
import sys
import textwrap

import pytest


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
    code = textwrap.dedent("""
        import resource, sys
        import qel_native

        def vm_bytes():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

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
