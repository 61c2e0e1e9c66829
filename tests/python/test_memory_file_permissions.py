"""persist_memory keeps who may write the memory file, and path arguments refuse NUL."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

NOBODY = 65534

# Runs persist_memory in a fresh interpreter that has become `nobody` after
# loading everything it needs (the interpreter itself lives under /root).
CHILD = textwrap.dedent("""
    import os, sys
    import qel_native
    rt = qel_native.QelRuntime()
    rt.add_fact("s", "new body", "pattern")
    os.setgroups([])
    os.setgid({uid})
    os.setuid({uid})
    try:
        rt.persist_memory(sys.argv[1])
        print("ok")
    except OSError as e:
        print("OSError:", e)
""")


def persist_as_nobody(path):
    out = subprocess.run([sys.executable, "-c", CHILD.format(uid=NOBODY), str(path)],
                         capture_output=True, text=True, check=True, timeout=120)
    return out.stdout.strip()


@pytest.fixture
def open_dir():
    # A folder the unprivileged child can reach (pytest's own is root's 0700).
    d = tempfile.mkdtemp(prefix="qel-memfile-")
    os.chmod(d, 0o777)
    yield d
    for root, dirs, _ in os.walk(d):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o777)
    shutil.rmtree(d)


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="acts as another user, which needs root")


@needs_root
@pytest.mark.parametrize(
    "owner, mode, folder_read_only, expected",
    [
        pytest.param(NOBODY, 0o444, False, "OSError: Permission denied (os error 13)", id="read-only-file"),
        pytest.param(0, 0o644, False, "OSError: Permission denied (os error 13)", id="other-owners-file"),
        pytest.param(0, 0o666, False, "ok", id="other-owners-file-writable-by-all"),
        pytest.param(NOBODY, 0o644, True, "ok", id="writable-file-in-read-only-folder"),
        pytest.param(NOBODY, 0o600, False, "ok", id="own-file"),
    ],
)
def test_persist_as_another_user_behaves_as_an_in_place_write(open_dir, owner, mode, folder_read_only, expected):
    folder = os.path.join(open_dir, "f")
    os.mkdir(folder)
    path = os.path.join(folder, "m.json")
    with open(path, "w") as f:
        f.write("previous")
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    if folder_read_only:
        os.chmod(folder, 0o555)
    else:
        os.chown(folder, NOBODY, NOBODY)

    assert persist_as_nobody(path) == expected
    st = os.stat(path)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (owner, mode), "owner and mode never change"
    with open(path) as f:
        text = f.read()
    if expected == "ok":
        assert "new body" in text
    else:
        assert text == "previous"
    assert os.listdir(folder) == ["m.json"]


def test_hard_links_stay_joined(rt, tmp_path):
    path = tmp_path / "m.json"
    other = tmp_path / "other.json"
    path.write_text("previous")
    os.link(path, other)
    rt.add_fact("s", "new body", "pattern")
    rt.persist_memory(str(path))
    assert "new body" in other.read_text()
    assert os.stat(path).st_ino == os.stat(other).st_ino


def test_symlink_loop_raises_eloop_and_stays_a_link(rt, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.symlink_to("b")
    b.symlink_to("a")
    rt.add_fact("s", "b", "pattern")
    with pytest.raises(OSError) as e:
        rt.persist_memory(str(a))
    assert str(e.value) == "Too many levels of symbolic links (os error 40)"
    assert a.is_symlink() and b.is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b"]


def test_dangling_link_creates_its_target(rt, tmp_path):
    link = tmp_path / "link.json"
    link.symlink_to("target.json")
    rt.add_fact("s", "b", "pattern")
    rt.persist_memory(str(link))
    assert link.is_symlink()
    assert '"body": "b"' in (tmp_path / "target.json").read_text()


@pytest.mark.parametrize("method", ["persist_memory", "load_memory"])
def test_embedded_nul_in_a_path_raises_value_error(rt, tmp_path, method):
    important = tmp_path / "important.json"
    important.write_text("[]")
    rt.add_fact("s", "b", "pattern")
    with pytest.raises(ValueError) as e:
        getattr(rt, method)(str(important) + "\0.bak")
    assert str(e.value) == "embedded null byte"
    # As open() does.
    with pytest.raises(ValueError) as e:
        open(str(important) + "\0.bak")
    assert str(e.value) == "embedded null byte"
    assert important.read_text() == "[]"
    assert rt.fact_count() == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["important.json"]
