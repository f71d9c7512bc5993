"""A first run of the real program on a desktop with no Secret Service (a
session bus that offers only the accessibility bus, as a bare display or a
minimal session gives), inside a network namespace of the test's own, walked
by accessible actions alone. The pass phrase step says, before the start,
that this computer has no keyring to keep one and what the user can do; it
offers no field and its button is "Start without a pass phrase". Pressed,
the relay runs here and serves members without a phrase, as the window says
("Running", never "Paused" nor "Letting nobody in"), and the finish's notice
is said as an alert. The choice is kept in "choices.json", so a relaunch on
the same desktop serves members again. Screenshots land in the folder given.

Usage: app_no_keyring_test.py PROGRAM OUTPUT_FOLDER, on a virtual display.
Exits 77 (skipped) only when this machine does not let an unprivileged user
make the namespaces.
"""

import asyncio
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from app_relay_test import DEVICES, PORT, admit, door_open, namespaced_home, write_json  # noqa: E402
from app_window_test import Tree, settled_shot, start_accessibility  # noqa: E402
from app_wizard_test import press, quit_program, start_and_see  # noqa: E402
from desktop import Lines, check, private_session_bus, visible_windows, wait_until  # noqa: E402
from hub_hello_test import Member  # noqa: E402

INSIDE = "ORVANE_NO_KEYRING_NETNS"
NO_KEYRING = "This computer has no keyring to keep a pass phrase in"
A11Y_SERVICE = "/usr/share/dbus-1/services/org.a11y.Bus.service"


def start_bare_session(home):
    """A private session bus that can start the accessibility bus and
    nothing else: no keyring is running, and none can be activated."""
    activatable = private_session_bus(home, [A11Y_SERVICE])
    check("org.freedesktop.secrets" not in activatable, "a keyring can be started on this bus")


def labels_with(tree, part):
    return [name for role, name, _ in tree.nodes() if name and part in name and role in ("label", "filler")]


async def served_without_phrase():
    ws, welcome = await admit(Member(), DEVICES[0], phrase=None)
    check(welcome.get("ok") is True, "a member without a phrase was not admitted: %r" % welcome)
    await ws.close()


def says(tree, text):
    # The state word is the hero's status line; other lines are labels.
    return tree.has("label", text) or tree.has("status bar", text)


def launch(home):
    p = home.spawn([sys.argv[1]], stderr=subprocess.PIPE, text=True)
    p.lines = Lines(p.stderr)
    wait_until(lambda: visible_windows(home.env) != [], 60, "the window")
    return p


def open_ready_step(home, tree):
    """A first run, walked by keyboard to the wizard's Ready step: the
    program and its window."""
    p = launch(home)
    [window] = visible_windows(home.env)
    wait_until(lambda: tree.has("push button", "Next"), 60, "the wizard's Next button")
    for step in range(4):
        press(tree, "Next")
        wait_until(lambda: tree.has("label", "Step %d of 5" % (step + 2)), 60, "step %d" % (step + 2))
    return p, window


def main():
    home = namespaced_home(INSIDE)
    out = os.path.abspath(sys.argv[2])
    try:
        start_bare_session(home)
        home.env.pop("QT_QPA_PLATFORM", None)
        os.makedirs(out, exist_ok=True)
        tree = Tree(start_accessibility(home))
        write_json(os.path.join(home.app, "choices.json"), {
            "relay_host_port": str(PORT), "relay_host_via": "ws://127.0.0.1:9/hub"})

        p, window = open_ready_step(home, tree)
        # Before the start: the step says there is no keyring, and what to do.
        wait_until(lambda: labels_with(tree, NO_KEYRING), 60, "the pass phrase step's no-keyring words")
        words = labels_with(tree, NO_KEYRING)[0]
        check("start only without one" in words and "set up a keyring" in words, "the words: %r" % words)
        check(not any(name == "The relay's pass phrase" for _, name, _ in tree.nodes()),
              "a pass phrase field that could not be kept is offered")
        check(not labels_with(tree, "Optional."), "the step calls the pass phrase optional")
        settled_shot(home.env, window, os.path.join(out, "app-no-keyring-pass-step.png"))

        start_and_see(tree, "Start without a pass phrase")
        asyncio.run(served_without_phrase())
        # What the window says matches: running, never paused nor refusing.
        wait_until(lambda: says(tree, "Running"), 60, "the state Running")
        for wrong in ("Paused", "Letting nobody in", "Couldn't start"):
            check(not says(tree, wrong), "the window says %r" % wrong)
        check(not labels_with(tree, "Could not connect"), "a raw keyring error is shown")
        check(not labels_with(tree, "set to run in Orvane"), "another program is named as where it runs")
        with open(os.path.join(home.app, "choices.json")) as f:
            choices = json.load(f)
        check(choices.get("relay_host_no_pass") == "on", "the choice is not kept: %r" % choices)
        settled_shot(home.env, window, os.path.join(out, "app-no-keyring-running.png"))
        quit_program(tree, p)

        # A relaunch on the same bare desktop serves members again.
        p = launch(home)
        wait_until(door_open, 60, "the door after a relaunch")
        asyncio.run(served_without_phrase())
        wait_until(lambda: says(tree, "Running"), 60, "the state Running after a relaunch")
        check(not says(tree, "Letting nobody in"), "the relaunch lets nobody in")
        quit_program(tree, p)
    finally:
        home.close()
    print("ok")


if __name__ == "__main__":
    main()
