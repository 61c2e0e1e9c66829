"""The secret store against a real Secret Service (gnome-keyring on a private
session bus), read back with secret-tool."""
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

from qel_native import QelRuntime

import keyring_service
from helpers import join

NOT_FOUND = '{"code":"not_found","context":{"key":%s,"service":%s},"message":%s}'


@pytest.fixture
def keyring(tmp_path, monkeypatch):
    if not keyring_service.tools_present():
        pytest.fail("gnome-keyring, dbus and libsecret-tools are needed (scripts/setup.sh installs them)")
    k = keyring_service.Keyring(tmp_path)
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", k.address)
    try:
        yield k
    finally:
        k.stop()


def q(s):
    return json.dumps(s, ensure_ascii=False)


def error_of(call):
    with pytest.raises(RuntimeError) as e:
        call()
    return str(e.value)


def test_round_trip_read_back_with_secret_tool(rt, keyring):
    assert rt.secret_available() == '{"available":true}'
    assert rt.secret_status("token") == '{"exists":false,"key":"token","service":"qel-runtime"}'
    assert rt.secret_put("token", "v1") == '{"key":"token","service":"qel-runtime","stored":true}'
    assert rt.secret_get("token") == '{"key":"token","service":"qel-runtime","value":"v1"}'
    assert keyring.secret_tool("lookup", "service", "qel-runtime", "key", "token").stdout == b"v1"
    assert rt.secret_put("token", "v2") == '{"key":"token","service":"qel-runtime","stored":true}'
    assert rt.secret_get("token") == '{"key":"token","service":"qel-runtime","value":"v2"}'
    assert keyring.secret_tool("lookup", "service", "qel-runtime", "key", "token").stdout == b"v2"
    assert rt.secret_status("token") == '{"exists":true,"key":"token","service":"qel-runtime"}'
    assert rt.secret_delete("token") == '{"deleted":true,"key":"token","service":"qel-runtime"}'
    assert keyring.secret_tool("lookup", "service", "qel-runtime", "key", "token").returncode != 0
    assert rt.secret_delete("token") == '{"deleted":true,"key":"token","service":"qel-runtime"}'
    assert rt.secret_status("token") == '{"exists":false,"key":"token","service":"qel-runtime"}'


def test_reads_and_replaces_what_secret_tool_stored(rt, keyring):
    assert keyring.secret_tool("store", "--label=by hand", "service", "svc", "key", "k",
                               input="from secret-tool".encode()).returncode == 0
    assert json.loads(rt.secret_get("k", "svc"))["value"] == "from secret-tool"
    rt.secret_put("k", "replaced", service="svc")
    assert keyring.secret_tool("lookup", "service", "svc", "key", "k").stdout == b"replaced"
    assert json.loads(rt.secret_get(key="k", service="svc"))["value"] == "replaced"
    rt.secret_delete("k", "svc")
    assert keyring.secret_tool("lookup", "service", "svc", "key", "k").returncode != 0


@pytest.mark.parametrize("key, service", [
    ("missing", None), ("missing", "qel-runtime"), ('with "quotes"\n', "svc\t2"), ("k", ""), ("", "s"),
    ("ключ", "сервис"),
])
def test_exact_not_found(rt, keyring, key, service):
    s = "qel-runtime" if service is None else service
    text = error_of(lambda: rt.secret_get(key, service))
    assert text == NOT_FOUND % (q(key), q(s), q(f"no entry for service={s} key={key}"))


def test_services_are_separate_and_empty_service_is_kept(rt, keyring):
    rt.secret_put("k", "default")
    rt.secret_put("k", "empty", "")
    rt.secret_put("k", "other", "other")
    assert rt.secret_get("k", "") == '{"key":"k","service":"","value":"empty"}'
    assert json.loads(rt.secret_get("k"))["value"] == "default"
    assert json.loads(rt.secret_get("k", "other"))["value"] == "other"
    assert keyring.secret_tool("lookup", "service", "", "key", "k").stdout == b"empty"


def test_escaping_of_keys_and_values(rt, keyring):
    key, value = 'k"\\\x01', 'v"\n\t\u2014\x7f'
    rt.secret_put(key, value)
    text = rt.secret_get(key)
    assert text == '{"key":"k\\"\\\\\\u0001","service":"qel-runtime","value":"v\\"\\n\\t\u2014\x7f"}'
    assert json.loads(text)["value"] == value


def test_not_utf8_value_is_a_backend_error(rt, keyring):
    assert keyring.secret_tool("store", "--label=raw", "service", "raw", "key", "bytes",
                               input=b"\xff\xfe secret").returncode == 0
    assert error_of(lambda: rt.secret_get("bytes", "raw")) == (
        '{"code":"backend","message":"secret store error: get_password: value encoding"}')
    assert error_of(lambda: rt.secret_status("bytes", "raw")) == (
        '{"code":"backend","message":"secret store error: status: value encoding"}')
    # The probe counts a store that answers, whatever its entry holds.
    keyring.secret_tool("store", "--label=probe", "service", "qel-runtime-internal",
                        "key", "__availability_probe__", input=b"\xff")
    assert rt.secret_available() == '{"available":true}'


def test_several_matching_entries(rt, keyring):
    for label in ("one", "two"):
        keyring.secret_tool("store", f"--label={label}", "service", "dup", "key", "k", "extra", label,
                            input=label.encode())
    text = error_of(lambda: rt.secret_get("k", "dup"))
    assert json.loads(text) == {"code": "backend",
                                "message": "secret store error: get_password: found 2 matching entries"}


def test_nul_in_a_name_is_refused_at_the_entry(rt, keyring):
    assert error_of(lambda: rt.secret_put("a\0b", "v")) == (
        '{"code":"backend","message":"secret store error: entry: invalid attribute key: contains a NUL character"}')
    assert error_of(lambda: rt.secret_get("k", "s\0")) == (
        '{"code":"backend","message":"secret store error: entry: invalid attribute service: contains a NUL '
        'character"}')


def test_locked_collection_is_unavailable(rt, keyring):
    rt.secret_put("k", "hidden value")
    keyring.lock_default_collection()
    for call, op in [(lambda: rt.secret_get("k"), "get_password"), (lambda: rt.secret_status("k"), "status"),
                     (lambda: rt.secret_put("k", "new value"), "set_password"),
                     (lambda: rt.secret_put("other", "new value"), "set_password"),
                     (lambda: rt.secret_delete("k"), "delete_credential")]:
        error = json.loads(error_of(call))
        assert error["code"] == "unavailable"
        assert error["message"].startswith(f"secret store unavailable: {op}: ")
        assert "value" not in error["message"]
    assert rt.secret_available() == '{"available":false}'


def test_secret_values_never_in_errors(rt, keyring):
    rt.secret_put("k", "SENSITIVE-1")
    keyring.lock_default_collection()
    for call in [lambda: rt.secret_get("k"), lambda: rt.secret_put("k", "SENSITIVE-2")]:
        assert "SENSITIVE" not in error_of(call)


@pytest.mark.parametrize("env", [
    {"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": None, "DISPLAY": None},
    {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/qel-test-bus", "DISPLAY": None},
])
def test_no_bus(rt, monkeypatch, tmp_path, env):
    for k, v in env.items():
        if v is None:
            monkeypatch.delenv(k, raising=False)
        else:
            monkeypatch.setenv(k, v)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path)) if "XDG_RUNTIME_DIR" not in env else None
    assert rt.secret_available() == '{"available":false}'
    for call, op in [(lambda: rt.secret_get("k"), "get_password"), (lambda: rt.secret_put("k", "v"), "set_password"),
                     (lambda: rt.secret_status("k"), "status"), (lambda: rt.secret_delete("k"), "delete_credential")]:
        error = json.loads(error_of(call))
        assert list(error) == ["code", "message"]
        assert error["code"] == "unavailable"
        assert error["message"].startswith(f"secret store unavailable: {op}: ")


def test_argument_errors(rt):
    with pytest.raises(TypeError, match="argument 'key'"):
        rt.secret_get(1)
    with pytest.raises(TypeError, match="argument 'value'"):
        rt.secret_put("k", b"v")
    with pytest.raises(TypeError, match="argument 'service'"):
        rt.secret_status("k", service=3)
    with pytest.raises(TypeError):
        rt.secret_available(1)


def test_waiting_on_the_bus_lets_other_threads_run(rt, monkeypatch, tmp_path):
    # A bus that accepts and never answers: its Python thread can read the
    # client's first bytes and hang up only while the call waits without the
    # interpreter lock. Had the lock been held, the call would end on its own
    # time limit first and the order below would be reversed.
    path = tmp_path / "silent-bus"
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(path))
    server.listen(1)
    server.settimeout(60)  # a call that never connects ends the thread (and fails the test)
    order = []

    def silent_bus():
        conn, _ = server.accept()
        conn.recv(1)
        order.append("bus read")
        conn.close()

    t = threading.Thread(target=silent_bus)
    t.start()
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", f"unix:path={path}")
    error = json.loads(error_of(lambda: rt.secret_get("k")))
    order.append("call returned")
    join(t)
    server.close()
    assert error["code"] == "unavailable"
    assert order == ["bus read", "call returned"]


def test_values_cross_the_bus_encrypted(rt, keyring):
    # A monitor on the bus sees every message: the session is the encrypted
    # one, and neither the stored nor the read value shows in clear.
    monitor = subprocess.Popen(["dbus-monitor", "--session", "--binary"], env=keyring.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        # The monitor is in place once it sees a call made after it started.
        deadline = time.monotonic() + 30
        seen = b""
        os.set_blocking(monitor.stdout.fileno(), False)
        while b"qel-monitor-ready" not in seen and time.monotonic() < deadline:
            rt.secret_status("qel-monitor-ready")
            time.sleep(0.05)
            seen += monitor.stdout.read() or b""
        assert b"qel-monitor-ready" in seen
        rt.secret_put("k", "CLEAR-TEXT-VALUE-1")
        assert json.loads(rt.secret_get("k"))["value"] == "CLEAR-TEXT-VALUE-1"
        rt.secret_status("qel-monitor-done")
        while b"qel-monitor-done" not in seen and time.monotonic() < deadline:
            time.sleep(0.05)
            seen += monitor.stdout.read() or b""
        assert b"qel-monitor-done" in seen
    finally:
        monitor.terminate()
        monitor.wait(timeout=30)
    assert b"dh-ietf1024-sha256-aes128-cbc-pkcs7" in seen
    assert b"CLEAR-TEXT-VALUE-1" not in seen


def test_a_bus_that_never_answers_ends_in_the_time_limit(rt, monkeypatch, tmp_path):
    # The bus accepts the connection and then says nothing: the call gives up
    # on its own time limit with "unavailable" instead of waiting forever.
    path = tmp_path / "mute-bus"
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(path))
    server.listen(1)
    server.settimeout(60)  # a call that never connects ends the thread (and fails the test)
    release = threading.Event()

    def mute_bus():
        conn, _ = server.accept()
        release.wait(60)
        conn.close()

    t = threading.Thread(target=mute_bus)
    t.start()
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", f"unix:path={path}")
    try:
        assert rt.secret_available() == '{"available":false}'
    finally:
        release.set()
        join(t)
        server.close()


SIZES_SCRIPT = r'''
import json, time
import qel_native

rt = qel_native.QelRuntime()
out = {}


def error(call):
    try:
        call()
    except RuntimeError as e:
        return json.loads(str(e))
    return None


limit = 64 * 1024 * 1024
for name, size in [("value 64 MiB", limit), ("value 64 MiB + 1", limit + 1), ("value 100 MiB", 100 * 1024 * 1024)]:
    out[name] = error(lambda: rt.secret_put("big", "v" * size))
long = "k" * limit
out["key 32 MiB put"] = error(lambda: rt.secret_put("k" * (limit // 2), "v", ""))
out["key 64 MiB put"] = error(lambda: rt.secret_put(long, "v"))
out["key 64 MiB get"] = error(lambda: rt.secret_get(long))
out["service 64 MiB status"] = error(lambda: rt.secret_status("k", long))
out["key 64 MiB delete"] = error(lambda: rt.secret_delete(long, ""))
del long
# The largest value that fits goes through to the service. Storing 64 MiB
# takes gnome-keyring longer than the call's time limit on a busy machine,
# so the answer may be that the outcome is unknown; the service is still busy
# with it for a while, and the next call waits its turn.
try:
    out["largest put"] = rt.secret_put("largest", "w" * (limit - 1))
except RuntimeError as e:
    out["largest put"] = json.loads(str(e))
deadline = time.monotonic() + 300
while True:
    try:
        out["later put"] = rt.secret_put("small", "still here")
        break
    except RuntimeError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.5)
out["later get"] = rt.secret_get("small")
out["big exists"] = rt.secret_status("big")
out["largest deleted"] = rt.secret_delete("largest")
print(json.dumps(out))
'''


def test_sizes_over_the_dbus_limits_are_refused_and_the_process_lives(keyring):
    # Run in a process of its own: an input that reached a libdbus assertion
    # would abort it, and the test sees that instead of losing the session.
    proc = subprocess.run([sys.executable, "-c", SIZES_SCRIPT], env=keyring.env, capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = json.loads(proc.stdout)

    def backend(detail):
        return {"code": "backend", "message": "secret store error: " + detail}

    too_large = ("set_password: value too large: {} bytes; D-Bus carries at most 67108863 "
                 "(its array limit of 67108864 bytes less the cipher's padding)")
    assert out["value 64 MiB"] == backend(too_large.format(64 * 1024 * 1024))
    assert out["value 64 MiB + 1"] == backend(too_large.format(64 * 1024 * 1024 + 1))
    assert out["value 100 MiB"] == backend(too_large.format(100 * 1024 * 1024))
    too_long = ("entry: attributes too long: service and key are {} bytes together; at most 33554176 fit the "
                "D-Bus array (67108864 bytes) that carries them twice")
    n = 64 * 1024 * 1024 + len("qel-runtime")
    assert out["key 32 MiB put"] == backend(too_long.format(32 * 1024 * 1024))
    assert out["key 64 MiB put"] == backend(too_long.format(n))
    assert out["key 64 MiB get"] == backend(too_long.format(n))
    assert out["service 64 MiB status"] == backend(too_long.format(64 * 1024 * 1024 + 1))
    assert out["key 64 MiB delete"] == backend(too_long.format(64 * 1024 * 1024))
    assert out["largest put"] in (
        '{"key":"largest","service":"qel-runtime","stored":true}',
        {"code": "unavailable", "message": "secret store unavailable: set_password: no reply within the time "
                                           "limit; the outcome is unknown: the store may have taken the value"})
    assert out["later put"] == '{"key":"small","service":"qel-runtime","stored":true}'
    assert out["later get"] == '{"key":"small","service":"qel-runtime","value":"still here"}'
    assert out["big exists"] == '{"exists":false,"key":"big","service":"qel-runtime"}'
    assert out["largest deleted"] == '{"deleted":true,"key":"largest","service":"qel-runtime"}'


def bus_socket_address(address):
    """The socket address of a D-Bus address's first unix transport."""
    for transport in address.split(";"):
        kind, _, params = transport.partition(":")
        fields = dict(p.split("=", 1) for p in params.split(",") if "=" in p)
        if kind == "unix" and "path" in fields:
            return fields["path"]
        if kind == "unix" and "abstract" in fields:
            return "\0" + fields["abstract"]
    raise RuntimeError(f"no unix socket in {address!r}")


class MutedReplyRelay:
    """A relay in front of the real session bus. It passes everything on both
    ways until a client sends a call to one of `members`; that call goes on to
    the service, which carries it out, but from then on nothing more comes
    back to that client, so its caller never hears that it was done."""

    def __init__(self, root, upstream, members):
        self.upstream = bus_socket_address(upstream)
        self.members = [m.encode() for m in members]
        path = root / "relay-bus"
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(path))
        self.server.listen(16)
        self.address = f"unix:path={path}"
        self.muted = threading.Event()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        self.server.settimeout(0.1)
        while not self.stop.is_set():
            try:
                client, _ = self.server.accept()
            except (socket.timeout, OSError):
                continue
            t = threading.Thread(target=self._pump, args=(client,), daemon=True)
            self.threads.append(t)
            t.start()

    def _pump(self, client):
        up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        up.connect(self.upstream)
        tail = b""
        muted = False
        try:
            while not self.stop.is_set():
                ready, _, _ = select.select([client, up], [], [], 0.1)
                for s in ready:
                    data = s.recv(1 << 20)
                    if not data:
                        return
                    if s is client:
                        seen = tail + data
                        if any(m in seen for m in self.members):
                            muted = True
                            self.muted.set()
                        tail = seen[-32:]
                        up.sendall(data)
                    elif not muted:
                        client.sendall(data)
        finally:
            client.close()
            up.close()

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=10)
        self.server.close()


@pytest.mark.parametrize("existing, member", [(None, "CreateItem"), ("old value", "SetSecret")])
def test_a_put_without_a_reply_says_the_outcome_is_unknown(rt, keyring, tmp_path, monkeypatch, existing, member):
    if existing is not None:
        rt.secret_put("k", existing)
    relay = MutedReplyRelay(tmp_path, keyring.address, [member])
    try:
        monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", relay.address)
        error = json.loads(error_of(lambda: rt.secret_put("k", "new value")))
        assert relay.muted.is_set()
    finally:
        relay.close()
    assert error == {"code": "unavailable", "message": (
        "secret store unavailable: set_password: no reply within the time limit; "
        "the outcome is unknown: the store may have taken the value")}
    # And it had: the caller who checks finds the new value.
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address)
    assert json.loads(rt.secret_get("k"))["value"] == "new value"


def test_a_delete_without_a_reply_says_the_outcome_is_unknown(rt, keyring, tmp_path, monkeypatch):
    rt.secret_put("k", "v")
    relay = MutedReplyRelay(tmp_path, keyring.address, ["Delete"])
    try:
        monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", relay.address)
        error = json.loads(error_of(lambda: rt.secret_delete("k")))
    finally:
        relay.close()
    assert error == {"code": "unavailable", "message": (
        "secret store unavailable: delete_credential: no reply within the time limit; "
        "the outcome is unknown: the store may have deleted the entry")}
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address)
    assert rt.secret_status("k") == '{"exists":false,"key":"k","service":"qel-runtime"}'


def test_a_read_without_a_reply_is_plainly_unavailable(rt, keyring, tmp_path, monkeypatch):
    # Only a write can have happened unseen; a read that gets no answer is
    # the store being unavailable, as before.
    rt.secret_put("k", "v")
    relay = MutedReplyRelay(tmp_path, keyring.address, ["GetSecret"])
    try:
        monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", relay.address)
        error = json.loads(error_of(lambda: rt.secret_get("k")))
    finally:
        relay.close()
    assert error == {"code": "unavailable",
                     "message": "secret store unavailable: get_password: no reply within the time limit"}
