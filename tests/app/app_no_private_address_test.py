"""The real program on a network whose only address is a shared one
(100.64.0.1, as carrier-grade NAT gives), inside a network namespace of the
test's own, read through the accessibility bus.

- The door answers only connections to a private address: a device at
  100.64.0.11 gets no answer, and nothing says "Reachable". The health chip
  says "Not reachable" and why, naming which networks the door answers.
- With a via hub that does not answer (on loopback), it runs but claims no
  reach; without one, the state is "Nobody can reach it" and the line under
  the rows says "On this network: none" and why, rather than vanishing.

Usage: app_no_private_address_test.py PROGRAM OUTPUT_FOLDER, on a virtual
display. Exits 77 (skipped) only when this machine does not let an
unprivileged user make the namespaces.
"""

import json
import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from app_relay_test import PORT, namespaced_home, set_up_relay, write_json  # noqa: E402
from app_window_test import Tree, settled_shot, start_accessibility  # noqa: E402
from desktop import (Lines, check, end_with_sigterm, program_and_folder, start_secret_service,  # noqa: E402
                     visible_windows, wait_until)

INSIDE = "ORVANE_SHARED_NETNS"
SHARED = "100.64.0.1"
DEVICE = "100.64.0.11"
WHY = "no private network address"


def answered():
    """Whether the door at the shared address answers a device there."""
    try:
        s = socket.create_connection((SHARED, PORT), timeout=2, source_address=(DEVICE, 0))
    except OSError:
        return False
    try:
        s.sendall(b"GET /hub HTTP/1.1\r\nHost: %s\r\n\r\n" % SHARED.encode())
        return s.recv(1) != b""
    except OSError:
        return False
    finally:
        s.close()


def named(tree, start):
    return [n for _, n, _ in tree.nodes() if n and n.startswith(start)]


def run(program, home, tree, out, name):
    p = home.spawn([program], stderr=subprocess.PIPE, text=True)
    p.lines = Lines(p.stderr)
    wait_until(lambda: visible_windows(home.env) != [], 60, "the window")
    [window] = visible_windows(home.env)
    wait_until(lambda: named(tree, "Not reachable: ") or named(tree, "Reachable: "), 60, "the reach chip")
    wait_until(lambda: any(WHY in n for n in named(tree, "Not reachable: ")), 30,
               "the chip saying why it is not reachable")
    check(not named(tree, "Reachable: "), "a chip says Reachable: %s" % named(tree, "Reachable: "))
    check(not answered(), "the door answered a device at %s" % DEVICE)
    settled_shot(home.env, window, os.path.join(out, name))
    return p


def main():
    program, out = program_and_folder()
    home = namespaced_home(INSIDE, SHARED, [DEVICE])
    try:
        home.env.pop("QT_QPA_PLATFORM", None)
        os.makedirs(out, exist_ok=True)
        start_secret_service(home)
        tree = Tree(start_accessibility(home))
        set_up_relay(home)

        # A via hub that does not answer: running, but no reach is claimed.
        p = run(program, home, tree, out, "app-shared-address-via.png")
        check(not tree.has("heading", "Nobody can reach it"), "with a via hub set, the state says nobody")
        end_with_sigterm(p, 60)

        # No via hub: nobody can reach it, and the network line says why.
        path = os.path.join(home.app, "choices.json")
        with open(path) as f:
            doc = json.load(f)
        doc.pop("relay_host_via", None)
        write_json(path, doc)
        p = run(program, home, tree, out, "app-shared-address.png")
        wait_until(lambda: tree.has("heading", "Nobody can reach it"), 60, "the state Nobody can reach it")
        wait_until(lambda: named(tree, "On this network: none (this computer has no private network address)"), 30,
                   "the network line saying none, and why")
        end_with_sigterm(p, 60)
    finally:
        home.close()
    print("ok")


if __name__ == "__main__":
    main()
