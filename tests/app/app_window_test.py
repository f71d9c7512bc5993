"""The window of the real program with a running relay, on a virtual
display, inside a network namespace of the test's own (as app_relay_test.py):
a pointer click on "Pause" stops the relay (the door stops answering, the
relay stays this program's) and the hero's status line says "Paused"; a click on "Resume"
brings it back. The buttons are found, and the hero read, through the
accessibility bus. Screenshots of the window running and paused land in the
folder given.

Usage: app_window_test.py PROGRAM OUTPUT_FOLDER, on a virtual display. Exits 77
(skipped) only when this machine does not let an unprivileged user make the
namespaces.
"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from app_relay_test import DOOR, PORT, door_open, namespaced_home, set_up_relay  # noqa: E402
from desktop import (Lines, check, end_with_sigterm, lock_held, program_and_folder,  # noqa: E402
                     start_secret_service, visible_windows, wait_until)

SKIP = 77
INSIDE = "ORVANE_WINDOW_NETNS"


def start_accessibility(home):
    """The accessibility bus of the private session, up before the program
    starts, so the program's widgets show up on it."""
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                        "org.a11y.Bus.GetAddress"], env=home.env, capture_output=True, text=True)
    check(r.returncode == 0, "no accessibility bus: %s" % r.stderr.strip())
    home.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = home.env["DBUS_SESSION_BUS_ADDRESS"]
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    # A loaded machine keeps the program busy for longer than libatspi's
    # default of 800 ms a call: a question that times out would read as a
    # widget that is not there.
    Atspi.set_timeout(20000, 30000)
    return Atspi


class Tree:
    """The program's widgets as assistive technology sees them."""

    def __init__(self, atspi):
        self.atspi = atspi

    def nodes(self):
        desk = self.atspi.get_desktop(0)
        stack = [desk.get_child_at_index(i) for i in range(desk.get_child_count())]
        while stack:
            n = stack.pop()
            if n is None:
                continue
            try:
                yield n.get_role_name(), n.get_name(), n
                stack.extend(n.get_child_at_index(i) for i in range(n.get_child_count()))
            except Exception:  # a node that went away during the walk
                continue

    def find(self, role, name):
        for r, n, node in self.nodes():
            if r == role and n == name:
                return node
        return None

    def has(self, role, name):
        return self.find(role, name) is not None


def click(env, tree, name):
    """A real pointer click in the middle of the button of that name."""
    button = tree.find("push button", name)
    check(button is not None, "no %r button" % name)
    box = button.get_extents(tree.atspi.CoordType.SCREEN)
    subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2), "click", "1"],
                   env=env, check=True)


def shot(env, window, path):
    subprocess.run(["import", "-window", str(window), path], env=env, check=True)


def settled_shot(env, window, path, within=20):
    """A screenshot once the window stands still: two grabs in a row alike
    (a page's entrance or a breathing dot has ended), at most `within` s."""
    deadline = time.monotonic() + within
    last = None
    while time.monotonic() < deadline:
        now = subprocess.run(["import", "-window", str(window), "rgb:-"], env=env, capture_output=True,
                             check=True).stdout
        if now == last:
            break
        last = now
    shot(env, window, path)


def home_of(relay):
    with open(os.path.join(relay, "home.json")) as f:
        return json.load(f).get("home")


def main():
    program, out = program_and_folder()
    home = namespaced_home(INSIDE)
    try:
        home.env.pop("QT_QPA_PLATFORM", None)
        start_secret_service(home)
        tree = Tree(start_accessibility(home))
        relay = set_up_relay(home)

        # No tray here: the window shows at start.
        p = home.spawn([program], stderr=subprocess.PIPE, text=True)
        p.lines = Lines(p.stderr)
        wait_until(door_open, 60, "the door at %s:%d" % (DOOR, PORT))
        wait_until(lambda: visible_windows(home.env) != [], 60, "the window")
        [window] = visible_windows(home.env)
        # The state is a status line (heard when it changes), the window a
        # frame, the section titles headings.
        wait_until(lambda: tree.has("status bar", "Running") and tree.has("push button", "Pause"), 60,
                   "the hero saying Running and a Pause button")
        check(tree.has("frame", "Orvane Relay"), "the window is not a frame: %s" %
              sorted({r for r, _, _ in tree.nodes() if r in ("frame", "filler", "window")}))
        check(tree.has("heading", "The relay"), "no heading \"The relay\"")
        settled_shot(home.env, window, os.path.join(out, "app-running.png"))

        click(home.env, tree, "Pause")
        wait_until(lambda: not door_open(), 60, "the door closing after Pause")
        wait_until(lambda: tree.has("status bar", "Paused") and tree.has("push button", "Resume"), 60,
                   "the hero saying Paused and a Resume button")
        check(not tree.has("push button", "Pause"), "the Pause button stayed")
        check(home_of(relay) == "window", "Pause gave the relay away: home is %r" % home_of(relay))
        settled_shot(home.env, window, os.path.join(out, "app-paused.png"))

        click(home.env, tree, "Resume")
        wait_until(door_open, 60, "the door after Resume")
        wait_until(lambda: tree.has("status bar", "Running"), 60, "the hero saying Running again")
        check(home_of(relay) == "window", "Resume moved the relay: home is %r" % home_of(relay))
        check(not p.lines.has("failed"), "a failure was logged: %s" % p.lines.all)

        end_with_sigterm(p, 60)
        check(not lock_held(home.app), "app.lock still held")
    finally:
        home.close()
    print("ok")


if __name__ == "__main__":
    main()
