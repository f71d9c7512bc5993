"""A first run of the real program on a virtual display, with fresh folders
and a Secret Service of its own, inside a network namespace of the test's
own (as app_window_test.py), walked the way a screen reader user would: by
accessible actions alone (the buttons' press actions, the pass phrase set
through the field's editable text), no pointer. The wizard's five steps,
the circles noted before the start listed on their step, a pass phrase with
blanks around it, "Start relay". Fresh folders have no
"home.json": starting the relay in this program is asking to run it here,
so within 20 s the relay is this program's and members reach the door
(one without the phrase, one with a wrong one and one with the phrase as
typed, blanks and all, are refused with the hub's texts and close codes;
one with the trimmed phrase is admitted), and the finish's notice is said
as an alert. Without a tray the window's own "Quit Orvane Relay" ends the
program (exit 0). "choices.json" holds relay_host_on "on", the limits are kept,
the keyring holds the phrase trimmed, and no file holds it. Screenshots of
each step land in the folder given.

Usage: app_wizard_test.py PROGRAM OUTPUT_FOLDER, on a virtual display. Exits 77
(skipped) only when this machine does not let an unprivileged user make the
namespaces.
"""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from app_relay_test import DEVICES, PORT, admit, door_open, namespaced_home, write_json  # noqa: E402
from app_window_test import Tree, settled_shot, start_accessibility  # noqa: E402
from desktop import (Lines, check, fail, program_and_folder, start_secret_service,  # noqa: E402
                     visible_windows, wait_until)
from hub_hello_test import Member, closed  # noqa: E402

SKIP = 77
INSIDE = "ORVANE_WIZARD_NETNS"
PASS = "quiet harbour lamps"
TYPED = "  " + PASS + "  "


def phrase_field(tree):
    """The pass phrase's text field, or None."""
    field = None
    for role, name, node in tree.nodes():
        if name == "The relay's pass phrase" and "text" in role:
            field = node
    return field


def labels_with(tree, part):
    return [name for role, name, _ in tree.nodes() if name and part in name and role in ("label", "filler")]


def press(tree, name):
    """The button's own press action, as a screen reader gives it."""
    button = tree.find("push button", name)
    check(button is not None, "no %r button" % name)
    check(button.get_n_actions() > 0, "the %r button offers no action" % name)
    check(button.do_action(0), "the %r button refused its action" % name)


def notice_of(area, name):
    """Whether the notices' place shows an alert of that name. The place is
    watched rather than the whole window: a notice lives for seconds, and
    the wizard giving way to the dashboard brings and ends hundreds of
    widgets that a busy program would answer for one at a time."""
    try:
        for i in range(area.get_child_count()):
            child = area.get_child_at_index(i)
            if child is not None and child.get_role_name() == "alert" and child.get_name() == name:
                return True
    except Exception:  # a notice that went away as it was asked about
        pass
    return False


def kept_secret(key):
    """The setting's secret as the program keeps it (libsecret, its schema),
    read from the keyring of the private session bus; None when absent."""
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    schema = Secret.Schema.new("org.orvane.Relay.Setting", Secret.SchemaFlags.NONE,
                               {"key": Secret.SchemaAttributeType.STRING})
    return Secret.password_lookup_sync(schema, {"key": key}, None)


async def door_check():
    """Refusals carry the hub's own texts and close code 4401 "pass"; the
    phrase as typed, blanks and all, is not the relay's."""
    needed = {"ok": False, "err": "This relay asks for a pass phrase.", "pass": "needed"}
    wrong = {"ok": False, "err": "That pass phrase isn't this relay's.", "pass": "wrong"}
    for phrase, device, want in ((None, DEVICES[0], needed), ("red harbour", DEVICES[0], wrong),
                                 (TYPED, DEVICES[1], wrong)):
        ws, answer = await admit(Member(), device, phrase=phrase)
        check(answer == want, "phrase %r: %r" % (phrase, answer))
        code = await closed(ws)
        check(code == (4401, "pass"), "phrase %r: closed with %r" % (phrase, code))
    ws, welcome = await admit(Member(), DEVICES[1], phrase=PASS)
    check(welcome.get("ok") is True, "the trimmed phrase was not taken: %r" % welcome)
    await ws.close()


def quit_program(tree, p):
    """The window's own "Quit Orvane Relay" ends the program with exit 0."""
    press(tree, "Quit Orvane Relay")
    try:
        code = p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        fail("the window's quit did not end the program")
    check(code == 0, "exit code after the window's quit: %d" % code)


def start_and_see(tree, button):
    """Presses the wizard's last button; answers how many seconds after it
    the door opened and the finish's notice was said as an alert. Both are
    looked for in one loop: the notice lives for seconds."""
    notices = tree.find("filler", "Notices")
    check(notices is not None, "the window has no place for notices")
    press(tree, button)
    started = time.monotonic()
    seen = {}

    def both():
        if "door" not in seen and door_open():
            seen["door"] = time.monotonic() - started
        if "alert" not in seen and notice_of(notices, "Your circle relay is running"):
            seen["alert"] = time.monotonic() - started
        return len(seen) == 2
    deadline = time.monotonic() + 60
    while not both() and time.monotonic() < deadline:
        time.sleep(0.05)
    check(len(seen) == 2, "within 60 s of %s, only these were seen: %s" % (button, seen))
    return seen


def files_holding(root, text):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if text.encode() in f.read():
                        found.append(path)
            except OSError:
                continue
    return found


def main():
    program, out = program_and_folder()
    home = namespaced_home(INSIDE)
    try:
        home.env.pop("QT_QPA_PLATFORM", None)
        start_secret_service(home)
        tree = Tree(start_accessibility(home))
        # Fresh: only where the relay listens and a via hub that goes nowhere.
        write_json(os.path.join(home.app, "choices.json"), {
            "relay_host_port": str(PORT), "relay_host_via": "ws://127.0.0.1:9/hub"})
        # The circles the messaging app noted: the circles step lists them.
        write_json(os.path.join(home.desk, "relay", "circles.json"), {"circles": [
            {"room": "a" * 64, "name": "Book club", "members": 6, "mine": True},
            {"room": "b" * 64, "name": "Climbing", "members": 3, "owner": "Ines"}]})

        p = home.spawn([program], stderr=subprocess.PIPE, text=True)
        p.lines = Lines(p.stderr)
        wait_until(lambda: visible_windows(home.env) != [], 60, "the window")
        [window] = visible_windows(home.env)
        wait_until(lambda: tree.has("push button", "Next"), 60, "the wizard's Next button")
        for step in range(5):
            settled_shot(home.env, window, os.path.join(out, "app-wizard-step-%d.png" % step))
            if step == 3:
                check(tree.has("check box", "Book club") and tree.has("check box", "Climbing"),
                      "the circles step does not list the noted circles")
                check(not tree.has("filler", "You aren't in any circles yet"), "the circles step says there are none")
            if step < 4:
                press(tree, "Next")
                wait_until(lambda: tree.has("label", "Step %d of 5" % (step + 2)), 60, "step %d" % (step + 2))

        field = phrase_field(tree)
        check(field is not None, "no pass phrase field")
        # A blank field opens nothing: Enter from the keyboard (focus is in
        # the field) and "Start relay" both ask; "Start without a pass
        # phrase" is the one way to start open.
        wait_until(lambda: field.get_state_set().contains(tree.atspi.StateType.FOCUSED), 30,
                   "focus in the pass phrase field")
        subprocess.run(["xdotool", "key", "--window", str(window), "Return"], env=home.env, check=True)
        press(tree, "Start relay")
        wait_until(lambda: labels_with(tree, "Type a pass phrase, or choose"), 30, "the words asking for a phrase")
        check(tree.has("push button", "Start without a pass phrase"), "no button to start without a phrase")
        check(not labels_with(tree, "Optional."), "the step calls the pass phrase optional")
        # The words come only where the press started nothing.
        check(not door_open(), "a blank pass phrase opened the door")
        check(tree.has("label", "Step 5 of 5"), "the wizard left its last step")
        settled_shot(home.env, window, os.path.join(out, "app-wizard-blank-asks.png"))
        field = phrase_field(tree)
        check(field.set_text_contents(TYPED), "the pass phrase field took no text")

        # Run here, with nobody else running it: the door opens, and the
        # finish's notice is said as an alert.
        seen = start_and_see(tree, "Start relay")
        check(seen["door"] <= 20, "the door opened %.1f s after Start relay" % seen["door"])
        relay = os.path.join(home.desk, "relay")
        with open(os.path.join(relay, "home.json")) as f:
            check(json.load(f).get("home") == "window", "home.json does not name this program")
        asyncio.run(door_check())
        # This program never offers to open itself.
        check(not tree.has("push button", "Open Orvane Relay"), "the window offers to open itself")
        choices_path = os.path.join(home.app, "choices.json")

        def hosting_on():
            try:
                with open(choices_path) as f:
                    return json.load(f).get("relay_host_on") == "on"
            except (OSError, ValueError):
                return False
        wait_until(hosting_on, 60, 'relay_host_on "on" in choices.json')
        # The pane leaves the wizard for the dashboard once the limits are kept.
        wait_until(lambda: not tree.has("push button", "Start relay") and not tree.has("label", "Step 5 of 5")
                   and tree.has("push button", "Edit"), 60, "the wizard to give way to the dashboard")
        with open(choices_path) as f:
            choices = json.load(f)
        kept = [choices.get("relay_host_limits", "")]
        for folder, _, names in os.walk(home.root):
            if "limits.json" in names:
                with open(os.path.join(folder, "limits.json")) as f:
                    kept.append(f.read())
        # The proposed limit depends on this drive's free space: any the
        # wizard could propose (above 0, within the drive) was kept.
        disks = []
        for k in kept:
            try:
                disks.append(json.loads(k).get("disk", 0))
            except (ValueError, AttributeError):
                pass
        size = shutil.disk_usage(home.root).total
        check(any(isinstance(d, int) and 0 < d <= size for d in disks), "the limits were not kept: %s" % kept)
        wait_until(lambda: kept_secret("relay_host_pass") is not None, 60, "the pass phrase in the keyring")
        check(kept_secret("relay_host_pass") == PASS, "the keyring holds %r" % kept_secret("relay_host_pass"))
        check(files_holding(home.root, PASS) == [], "the pass phrase is in files: %s" % files_holding(home.root, PASS))
        settled_shot(home.env, window, os.path.join(out, "app-wizard-running.png"))

        # No tray on this display: the window's own quit ends the program.
        quit_program(tree, p)
        # What the running relay saved (its pass log among them) holds no phrase.
        check(files_holding(home.root, PASS) == [], "the pass phrase is in files: %s" % files_holding(home.root, PASS))
    finally:
        home.close()
    print("ok")


if __name__ == "__main__":
    main()
