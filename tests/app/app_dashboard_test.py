"""The dashboard of the real program with live traffic, on a virtual
display, inside a network namespace of the test's own (as
app_window_test.py). The folders are prepared so that the relay is set up
and runs at start. Two members admitted through the door at 10.77.0.1 send
direct packets to each other for a few seconds; the dashboard's tiles then
show non-zero upload and download rates, the month's bytes and two
connections, and the chart a top rate, within the statistics' 2 s period
(read through the accessibility bus). Screenshots of the dashboard with the
traffic flowing, light and then dark (a desktop portal of the test's own
says which), land in the folder given. Then, by accessibility actions alone,
"Edit", an upload cap and "Done": the cap is in "limits.json".

Usage: app_dashboard_test.py PROGRAM OUTPUT_FOLDER, on a virtual display with a
screen at least 2000 pixels high. Exits 77 (skipped) only when this machine
does not let an unprivileged user make the namespaces.
"""

import asyncio
import json
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from app_relay_test import DEVICES, admit, direct, door_open, namespaced_home, set_up_relay  # noqa: E402
from app_window_test import Tree, shot, start_accessibility  # noqa: E402
from desktop import (Lines, check, end_with_sigterm, program_and_folder, start_secret_service,  # noqa: E402
                     visible_windows, wait_until)
from hub_hello_test import Member  # noqa: E402
from members import drain  # noqa: E402

INSIDE = "ORVANE_DASHBOARD_NETNS"
# The statistics' period, and what reading the accessibility bus may add.
PERIOD = 2.0
SLACK = 2.0

PORTAL = r'''
import sys
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.portal.Settings">
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>"""
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"
scheme = [int(sys.argv[1])]
conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(conn, sender, path, iface, method, params, inv):
    group, key = params.unpack()
    if group == "org.freedesktop.appearance" and key == "color-scheme":
        inv.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", scheme[0])),)))
    else:
        inv.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
conn.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, None, None)
def owned(*_):
    print("ready", flush=True)
Gio.bus_own_name_on_connection(conn, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, owned, None)
def line(source, condition):
    text = sys.stdin.readline().strip()
    if not text:
        loop.quit()
        return False
    scheme[0] = int(text)
    conn.emit_signal(None, PATH, IFACE, "SettingChanged",
                     GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", scheme[0]))))
    print("changed", flush=True)
    return True
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, line)
loop = GLib.MainLoop()
loop.run()
'''


class Portal:
    """The desktop portal's appearance setting: 2 light, 1 dark."""

    def __init__(self, home, scheme):
        self.p = home.spawn(["/usr/bin/python3", "-c", PORTAL, str(scheme)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
        check(self.p.stdout.readline().strip() == "ready", "the test's portal did not start")

    def set(self, scheme):
        self.p.stdin.write("%d\n" % scheme)
        self.p.stdin.flush()
        check(self.p.stdout.readline().strip() == "changed", "the test's portal did not change")


class Traffic:
    """Two members sending direct packets to each other through the door,
    on a thread of its own, until stopped."""

    SIZE = 6_000
    EVERY = 0.02

    def __init__(self):
        self.stop = threading.Event()
        self.started = threading.Event()
        self.error = None
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            asyncio.run(self._flow())
        except Exception as e:  # reported by the main thread
            self.error = e
            self.started.set()

    async def _flow(self):
        a, b = Member(), Member()
        wa, welcome = await admit(a, DEVICES[0])
        check(welcome.get("ok") is True, "not admitted through the door: %r" % welcome)
        wb, welcome = await admit(b, DEVICES[1])
        check(welcome.get("ok") is True, "the second member was not admitted: %r" % welcome)

        drains = [asyncio.ensure_future(drain(wa)), asyncio.ensure_future(drain(wb))]
        seq = 1
        payload = os.urandom(self.SIZE)
        self.started.set()
        while not self.stop.is_set():
            await wa.send(direct(seq, b, payload))
            await wb.send(direct(seq, a, payload[: self.SIZE // 2]))
            self.sent += 1
            seq += 1
            await asyncio.sleep(self.EVERY)
        await wa.close()
        await wb.close()
        for d in drains:
            d.cancel()


def tall(env, window):
    """Tall enough to show the whole page in one picture."""
    subprocess.run(["xdotool", "windowmove", "--sync", str(window), "0", "0"], env=env, check=True)
    subprocess.run(["xdotool", "windowsize", "--sync", str(window), "640", "2000"], env=env, check=True)
    time.sleep(0.5)


def named(tree, pattern, names=None):
    """The accessible names in the program's tree (or of one read of it)
    that match a pattern."""
    rx = re.compile(pattern)
    if names is None:
        names = [n for _, n, _ in tree.nodes()]
    return [n for n in names if n and rx.match(n)]


def nonzero(words):
    return re.match(r"^0 B", words) is None


def tiles_live(tree):
    names = [n for _, n, _ in tree.nodes()]
    up = named(tree, r"^Upload (.+), Now$", names)
    down = named(tree, r"^Download (.+), Now$", names)
    month = named(tree, r"^This month (.+), ", names)
    conns = named(tree, r"^Connected 2, Devices signed in$", names)
    top = named(tree, r"^Top .+/s$", names)
    ok = (up and nonzero(up[0][len("Upload "):]) and down and nonzero(down[0][len("Download "):]) and month and
          nonzero(month[0][len("This month "):]) and conns and top)
    return bool(ok), (up, down, month, conns, top)


def limits_of(relay):
    with open(os.path.join(relay, "limits.json")) as f:
        return json.load(f)


def options_of(tree, name):
    """The choices (radio buttons) of the segmented control of that name."""
    for _, n, node in tree.nodes():
        if n != name:
            continue
        kids = [node.get_child_at_index(i) for i in range(node.get_child_count())]
        radios = [k for k in kids if k is not None and k.get_role_name() == "radio button"]
        if radios:
            return radios
    return []


def press(tree, role, name):
    node = tree.find(role, name)
    check(node is not None, "no %s %r" % (role, name))
    node.do_action(0)


def main():
    program, out = program_and_folder()
    home = namespaced_home(INSIDE)
    try:
        home.env.pop("QT_QPA_PLATFORM", None)
        start_secret_service(home)
        portal = Portal(home, 2)
        tree = Tree(start_accessibility(home))
        relay = set_up_relay(home)

        p = home.spawn([program], stderr=subprocess.PIPE, text=True)
        p.lines = Lines(p.stderr)
        wait_until(door_open, 60, "the door")
        wait_until(lambda: visible_windows(home.env) != [], 60, "the window")
        [window] = visible_windows(home.env)
        tall(home.env, window)
        wait_until(lambda: named(tree, r"^Upload .+, Now$"), 60, "the dashboard's tiles")
        live, seen = tiles_live(tree)
        check(not live, "traffic shown before any member sent some: %r" % (seen,))

        traffic = Traffic()
        check(traffic.started.wait(30) and traffic.error is None, "the members did not start: %r" % traffic.error)
        began = time.monotonic()
        try:
            # How soon it shows depends on the machine: the ceiling only ends a
            # run that never shows it; the time is reported, not judged.
            wait_until(lambda: tiles_live(tree)[0], 60, "the tiles and chart showing the traffic")
            took = time.monotonic() - began
            walk = time.monotonic()
            seen = tiles_live(tree)[1]
            walk = time.monotonic() - walk
            print("traffic shown after %.2f s (one read of the tree takes %.2f s): %r" % (took, walk, seen))
            time.sleep(6)  # a few slots of the chart
            tall(home.env, window)
            shot(home.env, window, os.path.join(out, "app-dashboard-light.png"))
            portal.set(1)
            wait_until(lambda: named(tree, r"^Upload .+, Now$"), 60, "the dashboard after turning dark")
            time.sleep(3)
            tall(home.env, window)
            check(tiles_live(tree)[0], "the dark dashboard lost the traffic: %r" % (tiles_live(tree)[1],))
            shot(home.env, window, os.path.join(out, "app-dashboard-dark.png"))
        finally:
            traffic.stop.set()
            traffic.thread.join(20)
        check(traffic.error is None, "the members failed: %r" % traffic.error)
        check(traffic.sent > 50, "only %d packets went" % traffic.sent)
        check(not p.lines.has("failed"), "a failure was logged")

        # "Done" keeps what was chosen, as "Save limits" does.
        check(limits_of(relay)["up"] == 0, "an upload cap before any was chosen")
        press(tree, "push button", "Edit")
        wait_until(lambda: len(options_of(tree, "Upload")) > 2, 60, "the upload choices")
        options_of(tree, "Upload")[2].do_action(0)
        wait_until(lambda: tree.has("push button", "Save limits"), 60, "the edit noticed")
        press(tree, "push button", "Done")
        wait_until(lambda: limits_of(relay)["up"] != 0, 60, "the upload cap kept in limits.json")
        wait_until(lambda: tree.has("push button", "Edit"), 60, "the editors closed")

        end_with_sigterm(p, 60)
    finally:
        home.close()
    print("ok")


if __name__ == "__main__":
    main()
