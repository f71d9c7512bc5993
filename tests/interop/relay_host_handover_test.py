"""The messaging app's side of the relay handover, played by this script over
the shared files with flock, against the real relay host in relay_fixture.

    relay_host_handover_test.py RELAY_FIXTURE
"""

import fcntl
import json
import os
import queue
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

STILL = "It couldn't start: Orvane still runs it. Quit the relay there, or try again in a moment."
UNOPENABLE = "It couldn't start: the run lock can't be opened"
TICK = 2.0
# The host acts at its next watch tick; the wait is for that event, with a
# ceiling a loaded machine running the sanitizer build stays under.
WITHIN_TICK = TICK + 28
MOVED = ["relay_host_lan", "relay_host_port", "relay_host_via", "relay_host_helpers", "relay_host_id"]


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def write_json(path, doc):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def read_json(path):
    with open(path) as f:
        return json.load(f)


def now_ms():
    return int(time.time() * 1000)


class App:
    """The messaging app: holds "run.lock" while it runs the relay."""

    def __init__(self, relay):
        self.relay = relay
        self.fd = None

    def try_lock(self):
        fd = os.open(os.path.join(self.relay, "run.lock"), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return False
        self.fd = fd
        write_json(os.path.join(self.relay, "runner.json"), {"v": 1, "by": "app", "pid": os.getpid(), "at": now_ms()})
        return True

    def unlock(self):
        if self.fd is not None:
            fcntl.flock(self.fd, fcntl.LOCK_UN)
            os.close(self.fd)
            self.fd = None

    def set_home(self, side):
        at = now_ms()
        write_json(os.path.join(self.relay, "home.json"), {"v": 1, "home": side, "at": at})
        return at


class Host:
    def __init__(self, fixture, desk, app, settings):
        self.proc = subprocess.Popen(
            [fixture, "host", "--desk", desk, "--app", app, "--settings", settings],
            stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, prefix, within):
        deadline = time.monotonic() + within
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                fail(f"no line starting {prefix!r} within {within} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                fail(f"the fixture ended before {prefix!r}")
            if line.startswith(prefix):
                return line[len(prefix):]

    def end(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=30)
        if sig == signal.SIGTERM:
            check(code == 0, f"fixture exit code {code}")


def main():
    fixture = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        desk = os.path.join(tmp, "desk")
        relay = os.path.join(desk, "relay")
        app_dir = os.path.join(tmp, "app")
        os.makedirs(relay)
        settings = os.path.join(tmp, "settings.json")
        # A via hub on loopback, so that nothing here ever dials off the machine.
        write_json(settings, {
            "relay_host_lan": "off",
            "relay_host_on": "on",
            "relay_host_via": "ws://127.0.0.1:9/hub",
            "relay_host_port": "7790",
            "relay_host_pass": "open sesame",
        })
        app = App(relay)

        # 1. The messaging app runs the relay: after 15 s the host fails.
        check(app.try_lock(), "the app could not lock")
        app.set_home("window")
        host = Host(fixture, desk, app_dir, settings)
        started = time.monotonic()
        problem = host.wait_for("problem ", 40)
        check(problem == STILL, f"problem text {problem!r}")
        check(time.monotonic() - started >= 14.5, "failed before 15 s")
        check(read_json(os.path.join(relay, "runner.json"))["by"] == "app", "runner.json was touched")
        for d in (desk, app_dir):
            check(stat.S_IMODE(os.stat(d).st_mode) == 0o700, f"{d} is not owner-only")
        host.end()

        # 2. Home is the app: the host stands aside. The app hands the relay
        # over; the host takes it within one tick.
        app.set_home("app")
        host = Host(fixture, desk, app_dir, settings)
        check(host.wait_for("state ", 30) == "starting", "not starting")
        check(host.wait_for("state ", 30) == "off", "not standing aside")
        write_json(os.path.join(relay, "handover.json"), {
            "v": 1, "from": "app", "to": "window", "at": now_ms(),
            # The door stays shut: outside a network namespace of its own a
            # test does not listen on every interface.
            "settings": {"relay_host_port": "7791", "relay_host_lan": "off"}, "pass": "handed pass"})
        app.unlock()
        app.set_home("window")
        port = host.wait_for("listening ", WITHIN_TICK)
        check(port == "7791", f"listening on {port}")
        runner = read_json(os.path.join(relay, "runner.json"))
        check(runner["by"] == "window" and runner["pid"] == host.proc.pid, f"runner.json {runner}")
        check(not os.path.exists(os.path.join(relay, "handover.json")), "handover.json was not taken")
        check(not app.try_lock(), "the app could lock while the host runs the relay")
        kept = read_json(settings)
        check(kept["relay_host_pass"] == "handed pass", "the handed pass phrase was not kept")
        check(len(kept["relay_host_id"]) == 32, "no relay id kept")
        check(stat.S_IMODE(os.stat(settings).st_mode) == 0o600, "settings file not owner-only")

        # 3. The app asks for the relay back.
        at = app.set_home("app")
        check(host.wait_for("state ", WITHIN_TICK) == "off", "the host did not stop")
        handover = os.path.join(relay, "handover.json")
        check(stat.S_IMODE(os.stat(handover).st_mode) == 0o600, "handover.json not owner-only")
        doc = read_json(handover)
        check(doc["from"] == "window" and doc["to"] == "app" and doc["v"] == 1, f"handover {doc}")
        check(list(doc["settings"].keys()) == MOVED, f"settings keys {list(doc['settings'])}")
        check(doc["settings"]["relay_host_port"] == "7791", "port not handed back")
        check(doc["settings"]["relay_host_id"] == kept["relay_host_id"], "relay id not handed back")
        check(doc["pass"] == "handed pass", "pass phrase not handed back")
        check(not os.path.exists(os.path.join(relay, "runner.json")), "runner.json left behind")
        check(app.try_lock(), "the app could not take the lock back")
        check(read_json(settings)["relay_host_given"] == str(at), "relay_host_given not noted")
        os.remove(handover)  # read by the app

        # 4. Back to the host; a killed host frees the lock.
        app.unlock()
        app.set_home("window")
        host.wait_for("listening ", WITHIN_TICK)
        check(not app.try_lock(), "the app could lock while the host runs the relay")
        host.end(signal.SIGKILL)
        check(app.try_lock(), "the lock of a killed host was not freed")
        app.unlock()

        # 5. A named pipe where the lock belongs: reported at once, not waited
        # on, and the host still ends when asked.
        lock = os.path.join(relay, "run.lock")
        os.remove(lock)
        os.mkfifo(lock, 0o600)
        host = Host(fixture, desk, app_dir, settings)
        problem = host.wait_for("problem ", 5)
        check(problem == UNOPENABLE, f"problem text {problem!r}")
        host.end()
    print("ok")


if __name__ == "__main__":
    main()
