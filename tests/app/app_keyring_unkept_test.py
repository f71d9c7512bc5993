"""A first run of the real program on a desktop whose keyring answers but
cannot keep a secret: gnome-keyring started on demand with no "login"
collection and no prompter to make one, the state a bare session is in.
Walked by accessible actions alone, inside a network namespace of the
test's own.

- The last set-up step starts in its pass phrase field (Enter there never
  starts a relay open to the network), and its title is a heading.
- A phrase typed there cannot be kept: nothing starts, the door stays shut,
  the wizard stays on its last step, focus goes to the words saying why,
  and "Start without a pass phrase" is a button of its own.
- Relaunched, "Resume" runs the relay but lets nobody in, and says so; the
  dashboard's "Set its pass phrase" opens the last step, where starting
  without one lets members in, by the user's own press. A start ends with
  focus on the state line, a heading.
- Relaunched with no via hub and the door's port taken: the state word is
  "Nobody can reach it", never "Running", and the words say the port is
  tried again; once the other program lets go, the door opens unasked
  within 15 s.

Usage: app_keyring_unkept_test.py PROGRAM OUTPUT_FOLDER, on a virtual
display. Exits 77 (skipped) only when this machine does not let an
unprivileged user make the namespaces.
"""

import asyncio
import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from app_relay_test import DEVICES, PORT, admit, door_open, namespaced_home, write_json  # noqa: E402
from app_window_test import Tree, settled_shot, start_accessibility  # noqa: E402
from app_wizard_test import phrase_field, press, quit_program  # noqa: E402
from app_no_keyring_test import launch, open_ready_step  # noqa: E402
from desktop import check, private_session_bus, visible_windows, wait_until  # noqa: E402
from hub_hello_test import Member  # noqa: E402

INSIDE = "ORVANE_UNKEPT_NETNS"
PASS = "quiet harbour lamps"
SERVICES = "/usr/share/dbus-1/services"
UNKEPT = "Your pass phrase couldn't be kept"


def start_keyring_without_login(home):
    """A private session bus that starts gnome-keyring on demand (secrets
    only) and the accessibility bus, and no prompter: the keyring answers
    reads, but has no "login" collection and cannot make one."""
    activatable = private_session_bus(home, [os.path.join(SERVICES, name) for name in
                                              ("org.a11y.Bus.service", "org.freedesktop.secrets.service")])
    check("org.freedesktop.secrets" in activatable, "no keyring can be started on this bus")
    check("org.gnome.keyring.SystemPrompter" not in activatable, "a prompter can be started on this bus")


def focused_node(tree):
    """The node that has the keyboard focus, or None."""
    for _, _, node in tree.nodes():
        try:
            if node.get_state_set().contains(tree.atspi.StateType.FOCUSED):
                return node
        except Exception:  # a node that went away during the walk
            continue
    return None


def focused(tree):
    """The role and name of the node that has the keyboard focus."""
    node = focused_node(tree)
    try:
        return (node.get_role_name(), node.get_name()) if node is not None else None
    except Exception:  # it went away as it was asked about
        return None


def in_window(tree, node):
    """Whether the node's middle lies inside the program's window on screen."""
    screen = tree.atspi.CoordType.SCREEN
    frame = tree.find("frame", "Orvane Relay").get_extents(screen)
    box = node.get_extents(screen)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    return frame.x <= x < frame.x + frame.width and frame.y <= y < frame.y + frame.height


def in_order(tree):
    """Every node as a screen reader reads them: depth first, in order, with
    whether it can take focus and its parent's name."""
    out = []

    def walk(n, parent):
        try:
            role, name = n.get_role_name(), n.get_name()
            focusable = n.get_state_set().contains(tree.atspi.StateType.FOCUSABLE)
            out.append((role, name, focusable, parent))
            for i in range(n.get_child_count()):
                walk(n.get_child_at_index(i), name)
        except Exception:  # a node that went away during the walk
            pass
    desk = tree.atspi.get_desktop(0)
    for i in range(desk.get_child_count()):
        walk(desk.get_child_at_index(i), "")
    return out


def check_reading(tree, state):
    """The page's title and the dashboard's state are headings; the state
    comes before the sections below it; nothing that takes focus goes
    unnamed; each speed choice is read inside its group's name."""
    nodes = in_order(tree)
    order = [(r, n) for r, n, _, _ in nodes]
    check(("heading", "Orvane Relay") in order, "the page's title is not a heading")
    check(("heading", state) in order, "the state %r is not a heading" % state)
    check(order.index(("heading", state)) < order.index(("heading", "Limits")), "the state is read after Limits")
    unnamed = [(r, n) for r, n, f, _ in nodes if f and not n and r not in ("text", "password text", "entry")]
    check(not unnamed, "unnamed things take focus: %r" % unnamed)
    groups = {parent for r, n, _, parent in nodes if r == "radio button" and n == "Unlimited"}
    check(groups == {"Upload", "Download"}, "the speed choices are read in groups %r" % groups)


def labels_with(tree, part):
    return [name for role, name, _ in tree.nodes() if name and part in name and role in ("label", "filler")]


def says(tree, text):
    return tree.has("label", text) or tree.has("status bar", text) or tree.has("heading", text)


async def refused_without_phrase():
    ws, answer = await admit(Member(), DEVICES[0], phrase=None)
    check(answer.get("ok") is not True, "a member without a phrase was admitted: %r" % answer)
    await ws.close()


async def served_without_phrase():
    ws, welcome = await admit(Member(), DEVICES[1], phrase=None)
    check(welcome.get("ok") is True, "a member without a phrase was not admitted: %r" % welcome)
    await ws.close()


def choices(home):
    with open(os.path.join(home.app, "choices.json")) as f:
        return json.load(f)


def main():
    home = namespaced_home(INSIDE)
    out = os.path.abspath(sys.argv[2])
    try:
        start_keyring_without_login(home)
        home.env.pop("QT_QPA_PLATFORM", None)
        os.makedirs(out, exist_ok=True)
        tree = Tree(start_accessibility(home))
        write_json(os.path.join(home.app, "choices.json"), {
            "relay_host_port": str(PORT), "relay_host_via": "ws://127.0.0.1:9/hub"})

        # ---- The first run: a phrase that cannot be kept opens nothing.
        p, window = open_ready_step(home, tree)
        check(tree.has("heading", "Ready"), "the step's title is not a heading")
        wait_until(lambda: (focused(tree) or ("", ""))[1] == "The relay's pass phrase", 30,
                   "focus on the pass phrase field")
        field = phrase_field(tree)
        check(field is not None, "no pass phrase field: the keyring answers, so one is offered")
        check(field.set_text_contents(PASS), "the pass phrase field took no text")
        press(tree, "Start relay")
        wait_until(lambda: labels_with(tree, UNKEPT), 60, "the words saying the phrase couldn't be kept")
        words = labels_with(tree, UNKEPT)[0]
        check("set up a keyring" in words.lower() and "start without a pass phrase" in words, "the words: %r" % words)
        check(tree.has("label", "Step 5 of 5"), "the wizard left its last step")
        check(tree.has("push button", "Start without a pass phrase"), "no button to start without a phrase")
        check(tree.has("push button", "Start relay"), "no button to try the phrase again")
        wait_until(lambda: (focused(tree) or ("", ""))[1].startswith(UNKEPT), 30, "focus on the words saying why")
        check(not door_open(), "the door opened on a phrase that was not kept")
        check(choices(home).get("relay_host_on") != "on", "hosting was switched on")
        check(choices(home).get("relay_host_pass_wanted") == "on", "the phrase is not kept as wanted")
        check(p.lines.has("relay: the pass phrase could not be kept"), "the log does not say why")
        settled_shot(home.env, window, os.path.join(out, "app-unkept-held.png"))
        quit_program(tree, p)

        # ---- Relaunched: Resume runs it, letting nobody in, and says so.
        p = launch(home)
        [window] = visible_windows(home.env)
        # Set up but never run here: "Run it here" runs it (no second press).
        wait_until(lambda: tree.has("push button", "Run it here") or tree.has("push button", "Resume"), 60,
                   "Run it here or Resume")
        press(tree, "Run it here" if tree.has("push button", "Run it here") else "Resume")
        wait_until(door_open, 60, "the door after Resume")
        asyncio.run(refused_without_phrase())
        wait_until(lambda: says(tree, "Letting nobody in"), 60, "the state Letting nobody in")
        check(not says(tree, "Running"), "the window says Running")
        wait_until(lambda: labels_with(tree, "the pass phrase you gave couldn't be kept")
                   or tree.has("status bar", ""), 30, "the words saying why")
        settled_shot(home.env, window, os.path.join(out, "app-unkept-letting-nobody-in.png"))
        press(tree, "Edit")
        wait_until(lambda: tree.has("radio button", "Unlimited"), 60, "the limit editors")
        check_reading(tree, "Letting nobody in")
        press(tree, "Done")

        # The way on: the last step, where starting without one is a press.
        set_pass = tree.find("push button", "Set its pass phrase") or tree.find("filler", "Set its pass phrase")
        check(set_pass is not None, "no Set its pass phrase row")
        check(set_pass.do_action(0), "the Set its pass phrase row refused its action")
        wait_until(lambda: tree.has("push button", "Start without a pass phrase"), 60, "the last step")
        press(tree, "Start without a pass phrase")
        wait_until(lambda: choices(home).get("relay_host_pass_wanted", "") == "", 60, "the want to end")
        wait_until(lambda: says(tree, "Running"), 60, "the state Running")
        asyncio.run(served_without_phrase())
        wait_until(lambda: focused(tree) is not None and focused(tree)[0] == "heading", 30,
                   "focus on the state line after the start")
        check(focused(tree)[1] in ("Running", "Starting\u2026"), "focus is on %r" % (focused(tree),))

        # A new storage size restarts the relay: said before "Save limits".
        press(tree, "Edit")
        wait_until(lambda: tree.find("slider", "Storage for the relay") is not None, 60, "the storage slider")
        # Focus lands in the editors, and in view: an arrow key never
        # changes a limit out of sight.
        wait_until(lambda: focused(tree) == ("slider", "Storage for the relay"), 30, "focus on the storage slider")
        wait_until(lambda: in_window(tree, focused_node(tree)), 30, "the focused slider inside the window")
        slider = tree.find("slider", "Storage for the relay")
        # Its value in the words shown: "25 GB" is 25.
        words = slider.get_description()
        check(words.endswith(" GB"), "the slider's words: %r" % words)
        check(abs(slider.get_current_value() - float(words[:-3])) < 0.01,
              "the slider's value %r is not its words %r" % (slider.get_current_value(), words))
        value = slider.get_current_value()
        step = slider.get_minimum_increment() or 1
        target = value - step if value - step >= slider.get_minimum_value() else value + step
        check(slider.set_current_value(target), "the storage slider took no value")
        wait_until(lambda: labels_with(tree, "Saving restarts the relay at once"), 60, "the restart said beforehand")
        settled_shot(home.env, window, os.path.join(out, "app-limits-restart-note.png"))
        # "Done" at the top of the limits asks first; "Keep editing" keeps
        # nothing.
        press(tree, "Done")
        wait_until(lambda: tree.has("push button", "Keep them and restart it"), 60, "the question before Done")
        settled_shot(home.env, window, os.path.join(out, "app-limits-restart-question.png"))
        press(tree, "Keep editing")
        wait_until(lambda: not tree.has("push button", "Keep them and restart it"), 60, "the question gone")
        check(tree.has("push button", "Save limits"), "the edit was dropped")
        press(tree, "Save limits")
        wait_until(lambda: not labels_with(tree, "Saving restarts the relay at once"), 60, "the save")

        # Quitting with a limit chosen and not kept asks first.
        wait_until(lambda: tree.has("push button", "Edit"), 60, "the editors closed after the save")
        limits_file = os.path.join(home.desk, "relay", "limits.json")
        with open(limits_file) as f:
            saved_disk = json.load(f).get("disk")
        press(tree, "Edit")
        wait_until(lambda: tree.find("slider", "Storage for the relay") is not None, 60, "the storage slider")
        slider = tree.find("slider", "Storage for the relay")
        value = slider.get_current_value()
        target = value - step if value - step >= slider.get_minimum_value() else value + step
        check(slider.set_current_value(target), "the storage slider took no value")
        wait_until(lambda: tree.has("push button", "Save limits"), 60, "a pending edit")
        press(tree, "Quit Orvane Relay")
        wait_until(lambda: tree.has("push button", "Keep them, then quit"), 60, "the question before quitting")
        check(p.poll() is None, "the program quit without asking")
        settled_shot(home.env, window, os.path.join(out, "app-quit-keep-question.png"))
        press(tree, "Keep them, then quit")
        try:
            code = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "after Keep them, then quit: %r" % code)
        with open(limits_file) as f:
            disk = json.load(f).get("disk")
        check(disk != saved_disk, "the limit chosen before quitting was not kept: %r" % disk)

        # ---- No via hub, the door's port taken: nobody can reach it.
        doc = choices(home)
        doc.pop("relay_host_via", None)
        write_json(os.path.join(home.app, "choices.json"), doc)
        holder = socket.socket()
        # Past the last run's connections in TIME_WAIT; a listener still
        # keeps the port from the program.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", PORT))
        holder.listen(1)
        try:
            p = launch(home)
            [window] = visible_windows(home.env)
            wait_until(lambda: says(tree, "Nobody can reach it"), 60, "the state Nobody can reach it")
            check(not says(tree, "Running"), "the window says Running")
            wait_until(lambda: any("It is tried again every few seconds" in (n or "") for _, n, _ in tree.nodes()),
                       30, "the words saying the port is tried again")
            settled_shot(home.env, window, os.path.join(out, "app-unreachable.png"))
            # The other program lets go: the relay opens its door on its own,
            # within 15 s, and the state says it runs.
            holder.close()
            freed = time.monotonic()
            wait_until(door_open, 15, "the door within 15 s of the port being freed")
            check(time.monotonic() - freed <= 15, "the door opened %.1f s after the port was freed"
                  % (time.monotonic() - freed))
            wait_until(lambda: not says(tree, "Nobody can reach it"), 30, "the state after the door opened")
            check(p.lines.has("relay: the local-network door opened on port %d" % PORT), "the log does not say so")
            quit_program(tree, p)
        finally:
            holder.close()
    finally:
        home.close()
    print("ok")


if __name__ == "__main__":
    main()
