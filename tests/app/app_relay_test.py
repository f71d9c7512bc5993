"""The program runs the relay: inside a network namespace of the test's own
(unshare -rn, a veth pair, 10.77.0.1/24 on v0), so nothing leaves this
machine. The settings hold hosting on and limits; an old "secrets.json"
holds the pass phrase, which the program moves into the keyring of a
private session bus at start. A member admitted through the door at
10.77.0.1:7787 with that phrase sends a direct packet and leaves one held;
after SIGTERM (exit 0) and a restart the held mail is still there.

Usage: app_relay_test.py PROGRAM. Exits 77 (skipped) only when this machine
does not let an unprivileged user make the namespaces.
"""

import asyncio
import json
import os
import socket
import struct
import subprocess
import sys
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from desktop import enter_namespace, end_with_sigterm, Home, Lines, check, lock_held, start_secret_service, wait_until  # noqa: E402
from hub_hello_test import Member  # noqa: E402

SKIP = 77
INSIDE = "ORVANE_APP_NETNS"
PORT = 7787
DOOR = "10.77.0.1"
DEVICES = ["10.77.0.11", "10.77.0.12"]
NAME = "%s:%d" % (DOOR, PORT)
PHRASE = "amber lantern"


def network(door=DOOR, devices=DEVICES):
    def ip(*args):
        subprocess.run(["ip"] + list(args), check=True)
    ip("link", "set", "lo", "up")
    ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
    ip("addr", "add", door + "/24", "dev", "v0")
    for d in devices:
        ip("addr", "add", d + "/24", "dev", "v0")
    ip("link", "set", "v0", "up")
    ip("link", "set", "v1", "up")


PROXIES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")


def namespaced_home(marker, door=DOOR, devices=DEVICES):
    """Runs the test inside its own network namespace with the door's
    addresses up (the test's own, or 10.77.0.1 and its devices), and gives
    it a fresh home that reaches no proxy."""
    if os.environ.get(marker) != "1":
        enter_namespace(marker)
    network(door, devices)
    home = Home()
    for proxy in PROXIES:
        home.env.pop(proxy, None)
    return home


def set_up_relay(home):
    """Folders of a relay already set up to run here: hosting on with small
    limits, a pass phrase in the old secrets file (the program moves it into
    the keyring), this program as the relay's home. Gives the relay folder."""
    relay = os.path.join(home.desk, "relay")
    limits = {"v": 1, "disk": 2_000_000_000, "up": 0, "down": 0, "month": 0, "resetDay": 1}
    write_json(os.path.join(home.app, "choices.json"), {
        "relay_host_on": "on", "relay_host_port": str(PORT),
        # A via hub on loopback: nothing here dials off the machine.
        "relay_host_via": "ws://127.0.0.1:9/hub",
        "relay_host_limits": json.dumps(limits)})
    write_json(os.path.join(home.app, "secrets.json"), {"relay_host_pass": PHRASE})
    write_json(os.path.join(relay, "home.json"), {"v": 1, "home": "window", "at": int(time.time() * 1000)})
    write_json(os.path.join(relay, "limits.json"), limits)
    return relay


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump(doc, f)
    os.replace(path + ".tmp", path)


def door_open():
    try:
        s = socket.create_connection((DOOR, PORT), timeout=1, source_address=(DEVICES[0], 0))
    except OSError:
        return False
    s.close()
    return True


async def admit(member, device, phrase=PHRASE):
    ws = await websockets.connect("ws://%s:%d/hub" % (DOOR, PORT), local_addr=(device, 0), max_size=None)
    greeting = json.loads(await asyncio.wait_for(ws.recv(), 10))
    await ws.send(json.dumps(member.hello(greeting, NAME, phrase=phrase)))
    welcome = json.loads(await asyncio.wait_for(ws.recv(), 10))
    return ws, welcome


def direct(seq, to, payload):
    return bytes([1]) + struct.pack(">I", seq) + bytes.fromhex(to.id) + payload


async def first_run():
    a, b = Member(), Member()
    ws, refused = await admit(Member(), DEVICES[0], phrase=None)
    check(refused.get("ok") is False and refused.get("pass") == "needed",
          "the pass phrase from the keyring is not asked for: %r" % refused)
    await ws.close()
    wa, welcome = await admit(a, DEVICES[0])
    check(welcome.get("ok") is True, "not admitted through the door: %r" % welcome)
    wb, welcome = await admit(b, DEVICES[1])
    check(welcome.get("ok") is True, "the second member was not admitted: %r" % welcome)
    await wa.send(direct(7, b, b"hello through the app"))
    ack = json.loads(await asyncio.wait_for(wa.recv(), 10))
    check(ack == {"ack": 7, "here": True}, "direct packet answer %r" % ack)
    got = await asyncio.wait_for(wb.recv(), 10)
    check(got == bytes([1]) + bytes.fromhex(a.id) + b"hello through the app", "direct packet %r" % got)
    await wb.close()
    await wa.send(direct(8, b, b"kept for later"))
    ack = json.loads(await asyncio.wait_for(wa.recv(), 10))
    check(ack == {"ack": 8, "here": False}, "held packet answer %r" % ack)
    await wa.close()
    return b


async def after_restart(b):
    wb, welcome = await admit(b, DEVICES[1])
    check(welcome.get("ok") is True and welcome.get("held") == 1, "held count after the restart: %r" % welcome)
    got = await asyncio.wait_for(wb.recv(), 10)
    check(got.endswith(b"kept for later"), "held packet %r" % got)
    await wb.close()


def launch(home, program):
    p = home.spawn([program, "--hidden"], stderr=subprocess.PIPE, text=True)
    p.lines = Lines(p.stderr)
    wait_until(door_open, 60, "the door at %s" % NAME)
    return p


def sigterm(home, p):
    end_with_sigterm(p, 60)
    check(not lock_held(home.app), "app.lock still held")
    check(not door_open(), "the door is still open after the program ended")


def main():
    program = os.path.abspath(sys.argv[1])
    home = namespaced_home(INSIDE)
    try:
        # No display in here: the window draws offscreen, and there is no tray.
        home.env.pop("DISPLAY", None)
        home.env.pop("WAYLAND_DISPLAY", None)
        home.env["QT_QPA_PLATFORM"] = "offscreen"
        start_secret_service(home)
        set_up_relay(home)

        p = launch(home, program)
        check(not os.path.exists(os.path.join(home.app, "secrets.json")), "secrets.json was not taken over")
        b = asyncio.run(first_run())
        sigterm(home, p)
        choices = open(os.path.join(home.app, "choices.json")).read()
        check(PHRASE not in choices, "the pass phrase is in choices.json")
        check(json.loads(choices).get("relay_host_on") == "on", "hosting is no longer on: %s" % choices)

        p = launch(home, program)
        asyncio.run(after_restart(b))
        sigterm(home, p)
    finally:
        home.close()
    print("ok")


if __name__ == "__main__":
    main()
