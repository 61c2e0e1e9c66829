"""A real Secret Service for tests: gnome-keyring on a private session bus
(dbus-run-session), with a temporary HOME and XDG_RUNTIME_DIR. Started and
stopped by the fixtures; the daemon is stopped by its process id."""
import os
import shutil
import signal
import subprocess
import time

SCRIPT = r'''
printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > "$QEL_TEST_DIR/address"
printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
echo $! > "$QEL_TEST_DIR/keyring.pid"
wait
'''


def tools_present():
    return all(shutil.which(t) for t in ("dbus-run-session", "gnome-keyring-daemon", "dbus-send", "secret-tool"))


class Keyring:
    def __init__(self, root):
        self.root = root
        self.home = root / "home"
        self.run = root / "run"
        self.home.mkdir()
        self.run.mkdir(mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.run),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "QEL_TEST_DIR": str(root),
        }
        self.proc = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", SCRIPT], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.address = self._wait_for_file("address")
        self.pid = int(self._wait_for_file("keyring.pid"))
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self._wait_for_service()

    def _wait_for_file(self, name):
        path = self.root / name
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if path.exists() and path.read_text().strip():
                return path.read_text().strip()
            if self.proc.poll() is not None:
                raise RuntimeError("the session bus ended early")
            time.sleep(0.01)
        raise RuntimeError(f"no {name} from the session bus")

    def _wait_for_service(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            out = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                env=self.env, capture_output=True, text=True, timeout=30)
            if "boolean true" in out.stdout:
                return
            time.sleep(0.02)
        raise RuntimeError("org.freedesktop.secrets did not appear")

    def secret_tool(self, *args, input=None):
        return subprocess.run(["secret-tool", *args], env=self.env, input=input, capture_output=True, timeout=60)

    def lock_default_collection(self):
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                        "array:objpath:/org/freedesktop/secrets/aliases/default"],
                       env=self.env, check=True, capture_output=True, timeout=60)

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
