"""Permission domains: answers by probing this host, in a subprocess whose PATH
and display variables the test controls."""
import json
import os
import subprocess
import sys

import pytest

from qel_native import QelRuntime

DOMAINS = ["browser", "contacts", "calendar", "mail", "accessibility", "screen_capture",
           "automation", "camera", "microphone", "health_read"]
NOT_APPLICABLE = ("Not applicable on Linux \u2014 no OS-level permission registry for this domain. "
                  "Access is governed by file perms, DE settings, or app-specific config.")


def probe(domain, env, method="permission_explain", cwd=None):
    """One call in a fresh interpreter with exactly `env` (plus what Python needs)."""
    code = ("import sys, qel_native\n"
            "print(getattr(qel_native.QelRuntime(), sys.argv[1])(sys.argv[2]))")
    base = {k: v for k, v in os.environ.items() if k in ("PYTHONPATH", "HOME", "LANG")}
    base.update(env)
    out = subprocess.run([sys.executable, "-c", code, method, domain], env=base, cwd=cwd,
                         capture_output=True, text=True, check=True, timeout=120)
    return out.stdout.rstrip("\n")


def test_domains_in_order(rt):
    assert rt.permission_domains() == json.dumps({"domains": DOMAINS}, separators=(",", ":"))


@pytest.mark.parametrize("domain", ["contacts", "calendar", "mail", "accessibility", "automation", "health_read"])
def test_domains_without_probe_are_not_applicable(rt, domain):
    assert rt.permission_explain(domain) == (
        '{"domain":"%s","fix":null,"message":"%s","status":"not_applicable","target_bundle_id":null}'
        % (domain, NOT_APPLICABLE))
    assert rt.permission_status(domain, "com.example.app") == (
        '{"domain":"%s","status":"not_applicable","target_bundle_id":"com.example.app"}' % domain)


@pytest.mark.parametrize("text", ["Camera", " camera", "screen-capture", "", "browser\0"])
def test_unknown_domain(rt, text):
    for method in (rt.permission_status, rt.permission_request, rt.permission_explain):
        with pytest.raises(RuntimeError) as e:
            method(text)
        assert json.loads(str(e.value)) == {"code": "invalid_domain",
                                            "message": "unknown permission domain: " + text}
        assert list(json.loads(str(e.value))) == ["code", "message"]


def test_request_equals_status(rt):
    for d in DOMAINS:
        assert rt.permission_request(d, "id") == rt.permission_status(d, "id")


def test_argument_types(rt):
    with pytest.raises(TypeError, match="argument 'domain'"):
        rt.permission_status(3)
    with pytest.raises(TypeError, match="argument 'target_bundle_id'"):
        rt.permission_explain("camera", target_bundle_id=b"x")
    assert json.loads(rt.permission_status("mail", target_bundle_id=None))["target_bundle_id"] is None


BROWSER_DENIED = ('{"domain":"browser","fix":"Install google-chrome, chromium, or chromium-browser via your '
                  'package manager.","message":"No Chrome/Chromium binary found.","status":"denied",'
                  '"target_bundle_id":null}')
BROWSER_GRANTED = '{"domain":"browser","fix":null,"message":"Granted.","status":"granted","target_bundle_id":null}'


def test_browser_without_path():
    assert probe("browser", {}) == BROWSER_DENIED


def test_browser_found_on_path_whatever_its_mode(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    assert probe("browser", {"PATH": str(empty)}) == BROWSER_DENIED
    (bin_dir / "chromium-browser").write_text("")
    os.chmod(bin_dir / "chromium-browser", 0o000)
    assert probe("browser", {"PATH": f"{empty}:{bin_dir}"}) == BROWSER_GRANTED
    # The last of the accepted names counts too.
    (bin_dir / "chromium-browser").unlink()
    (bin_dir / "microsoft-edge").mkdir()
    assert probe("browser", {"PATH": str(bin_dir)}) == BROWSER_GRANTED


def test_empty_path_searches_the_current_directory(tmp_path):
    assert probe("browser", {"PATH": ""}, cwd=tmp_path) == BROWSER_DENIED
    (tmp_path / "google-chrome").write_text("")
    assert probe("browser", {"PATH": ""}, cwd=tmp_path) == BROWSER_GRANTED
    # An empty entry between others is the current directory as well.
    assert probe("browser", {"PATH": "/nonexistent::/also-not"}, cwd=tmp_path) == BROWSER_GRANTED


SCREEN_GRANTED = ('{"domain":"screen_capture","fix":null,"message":"Granted.","status":"granted",'
                  '"target_bundle_id":null}')
SCREEN_DENIED = ('{"domain":"screen_capture","fix":"Run under X11 or Wayland with xdg-desktop-portal available.",'
                 '"message":"Screen capture requires a graphical session.","status":"denied","target_bundle_id":null}')


@pytest.mark.parametrize("env, expected", [
    ({}, SCREEN_DENIED),
    ({"DISPLAY": ""}, SCREEN_GRANTED),
    ({"DISPLAY": ":0"}, SCREEN_GRANTED),
    ({"WAYLAND_DISPLAY": "wayland-0"}, SCREEN_GRANTED),
    ({"WAYLAND_DISPLAY": ""}, SCREEN_GRANTED),
])
def test_screen_capture(env, expected):
    assert probe("screen_capture", env) == expected


def test_screen_capture_ignores_text_that_is_not_utf8():
    env = {k: v for k, v in os.environ.items() if k in ("PYTHONPATH", "HOME")}
    env = {k.encode(): v.encode() for k, v in env.items()}
    env[b"DISPLAY"] = b"\xff"
    code = "import qel_native; print(qel_native.QelRuntime().permission_status('screen_capture'))"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True,
                         timeout=120)
    assert json.loads(out.stdout)["status"] == "denied"


def expected_device(domain, path):
    """The device domains follow what this user can open on this host."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        os.close(fd)
        return "granted"
    except OSError:
        return "denied"


@pytest.mark.parametrize("domain, path, message, fix", [
    ("camera", "/dev/video0", "Camera device /dev/video0 is not readable by the current user.",
     "Add your user to the 'video' group and re-login, or ensure a camera is connected."),
    ("microphone", "/dev/snd", "Audio device /dev/snd is not accessible.",
     "Add your user to the 'audio' group and re-login, and check that PulseAudio/PipeWire is running."),
])
def test_devices(rt, domain, path, message, fix):
    answer = json.loads(rt.permission_explain(domain))
    state = expected_device(domain, path)
    assert answer["status"] == state
    if state == "denied":
        assert (answer["message"], answer["fix"]) == (message, fix)
    else:
        assert (answer["message"], answer["fix"]) == ("Granted.", None)
