"""What the application's end-to-end tests share: a temporary home with its
XDG folders, a private session bus with an unlocked keyring, a tray, the
program's single-instance lock seen from outside, and a few X11 calls that
the command-line tools lack (closing a window as a window manager would)."""

import ctypes
import fcntl
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time


def fail(msg):
    print("FAIL:", msg)
    sys.stdout.flush()
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def wait_until(cond, within, what):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    fail("%s: not within %s s" % (what, within))


def program_and_folder():
    """The program under test and the folder its screenshots land in (made
    here), from the command line."""
    program = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    return program, out


def end_with_sigterm(p, within):
    """SIGTERM ends the program, and with exit code 0."""
    p.send_signal(signal.SIGTERM)
    try:
        code = p.wait(timeout=within)
    except subprocess.TimeoutExpired:
        fail("SIGTERM did not end the program")
    check(code == 0, "exit code after SIGTERM: %d" % code)


class Home:
    """A temporary home folder with XDG folders of its own."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="orvane-app-")
        self.home = os.path.join(self.root, "home")
        self.run = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.run, mode=0o700)
        self.env = dict(os.environ)
        for k in ("TALVO_DESK_DIR", "ORVANE_RELAY_DIR", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER"):
            self.env.pop(k, None)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.run,
        })
        self.desk = os.path.join(self.env["XDG_DATA_HOME"], "Talvo Messaging")
        self.app = os.path.join(self.env["XDG_DATA_HOME"], "Orvane Relay")
        self.procs = []

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, env=self.env, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def private_session_bus(home, services):
    """A private session bus that can start only the given D-Bus services
    (paths of their .service files); gives the names it can start."""
    folder = os.path.join(home.root, "services")
    os.makedirs(folder)
    for path in services:
        shutil.copy(path, folder)
    config = os.path.join(home.root, "session.conf")
    with open(config, "w") as f:
        f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <servicedir>%s</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""" % (os.path.join(home.run, "bus"), folder))
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=home.env)
    home.procs.append(bus)
    address = bus.stdout.readline().strip()
    check(address, "no session bus")
    home.env["DBUS_SESSION_BUS_ADDRESS"] = address
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.ListActivatableNames"],
                       env=home.env, capture_output=True, text=True)
    return r.stdout


def start_secret_service(home):
    """A private session bus with an unlocked gnome-keyring (secrets only)."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                            "--address=unix:path=" + os.path.join(home.run, "bus")],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=home.env)
    home.procs.append(bus)
    address = bus.stdout.readline().strip()
    check(address, "no session bus")
    home.env["DBUS_SESSION_BUS_ADDRESS"] = address
    keyring = home.spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"keyring")
    keyring.stdin.close()

    def owned():
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:org.freedesktop.secrets"], env=home.env, capture_output=True, text=True)
        return "boolean true" in r.stdout
    wait_until(owned, 60, "the keyring on the bus")


def lock_held(app_folder):
    """Whether some process holds the flock on app.lock."""
    path = os.path.join(app_folder, "app.lock")
    if not os.path.exists(path):
        return False
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


class Lines:
    """A child's stderr, read in the background and kept."""

    def __init__(self, stream):
        self.all = []
        self.q = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            self.all.append(line)
            sys.stderr.write("  | " + line + "\n")
        self.q.put(None)

    def has(self, part):
        return any(part in line for line in self.all)


# ---- X11 through ctypes: the selection that says a tray runs, and the
# close request a window manager sends.

class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


class X11:
    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XGetSelectionOwner.restype = ctypes.c_ulong
        self.x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.d = self.x.XOpenDisplay(None)
        check(self.d, "no X display")

    def tray_runs(self):
        atom = self.x.XInternAtom(self.d, b"_NET_SYSTEM_TRAY_S0", 0)
        return self.x.XGetSelectionOwner(self.d, atom) != 0

    def close_window(self, window):
        """WM_DELETE_WINDOW, as a window manager's close button sends it."""
        ev = _ClientMessage()
        ev.type = 33  # ClientMessage
        ev.send_event = 1
        ev.display = self.d
        ev.window = window
        ev.message_type = self.x.XInternAtom(self.d, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = self.x.XInternAtom(self.d, b"WM_DELETE_WINDOW", 0)
        ev.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.d, window, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.d)

    def close(self):
        self.x.XCloseDisplay(self.d)


def visible_windows(env, name="^Orvane Relay$"):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=env, capture_output=True,
                       text=True)
    return [int(w) for w in r.stdout.split()]


SKIP = 77


def enter_namespace(marker):
    """Runs this test again inside a network namespace of its own (`unshare
    -rn`), with `marker` set in its environment so that it knows; exits 77
    (skipped) where an unprivileged user may not make one."""
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("skip: unshare -rn is not permitted here:", probe.stderr.strip() or probe.returncode)
        sys.exit(SKIP)
    env = dict(os.environ, **{marker: "1"})
    script = os.path.abspath(sys.argv[0])
    os.execvpe("unshare", ["unshare", "-rn", "/usr/bin/python3", script] + sys.argv[1:], env)
