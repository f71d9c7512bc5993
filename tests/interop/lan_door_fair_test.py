"""A few strangers cannot shut a fresh device out of the local-network door,
end to end inside a network namespace the test makes itself (as
lan_door_test.py does): 22 addresses each open three `PUT /files/<id>` whose
64 KiB bodies come one byte every ten seconds, filling the door; a device
that arrives then is still served, and the strangers' own sockets do not
let them take more. Without signature headers the same requests are refused
before their bodies, and their closing sockets make way as well.

Usage: lan_door_fair_test.py RELAY_FIXTURE
Exits 77 (skipped) only when this machine does not let an unprivileged user
make the namespaces.
"""

import http.client
import json
import os
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lan_door_test  # noqa: E402
from lan_door_test import DOOR, PORT, INSIDE, Host, check, cut_at_once, raw  # noqa: E402

STRANGERS = ["10.77.0.%d" % n for n in range(20, 42)]
FRESH = ["10.77.0.%d" % n for n in range(50, 54)]
TRICKLE_S = 10


def trickled_put(device, signature):
    """A space opened with a body that will take days to come; with
    signature headers of the right form (which no body will match)."""
    s = raw(device)
    space = os.urandom(16).hex()
    fields = ""
    if signature:
        fields = "x-talvo-key: AAAA\r\nx-talvo-sig: AAAA\r\nx-talvo-time: %d\r\n" % int(time.time() * 1000)
    s.sendall(("PUT /files/%s HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Talvo %s\r\n%s"
               "Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n{"
               % (space, DOOR, PORT, os.urandom(32).hex(), fields)).encode())
    return s


def trickle(sockets, stop):
    while not stop.wait(TRICKLE_S):
        for s in sockets:
            try:
                s.sendall(b" ")
            except OSError:
                pass


def fresh_get(device):
    """Status and body of `GET /files` from a device, and how long it took;
    None for the status when the connection was refused or reset."""
    start = time.monotonic()
    c = http.client.HTTPConnection(DOOR, PORT, timeout=20, source_address=(device, 0))
    try:
        c.request("GET", "/files")
        r = c.getresponse()
        return r.status, r.read(), time.monotonic() - start
    except (ConnectionError, http.client.RemoteDisconnected, socket.timeout) as e:
        return None, repr(e).encode(), time.monotonic() - start
    finally:
        c.close()


def served(devices):
    for device in devices:
        status, body, took = fresh_get(device)
        print("fresh device %s: %s in %.3f s" % (device, status, took))
        check(status == 200, "a fresh device was not served: %s %r" % (status, body))
        check(json.loads(body).get("files") == 1, "the answer %r" % body)


def main():
    fixture = sys.argv[1]
    if os.environ.get(INSIDE) != "1":
        lan_door_test.enter_namespace(__file__)
    lan_door_test.network(STRANGERS + FRESH)
    with tempfile.TemporaryDirectory() as tmp:
        host = Host(fixture, tmp)
        stop = threading.Event()
        held = []
        try:
            # Unsigned: refused at once, the sockets linger a moment to close.
            unsigned = [trickled_put(device, False) for device in STRANGERS for _ in range(3)]
            served(FRESH[:1])
            for s in unsigned:
                s.close()

            for device in STRANGERS:
                for _ in range(3):
                    held.append(trickled_put(device, True))
            threading.Thread(target=trickle, args=(held, stop), daemon=True).start()

            # The door is full: a stranger that asks for more is cut, as the
            # others hold no more than it does.
            check(cut_at_once(raw(STRANGERS[5])), "the door let a stranger take a fourth socket")

            served(FRESH[1:])

            # Each fresh device took the place of one stranger's request.
            gone = sum(1 for s in held if cut_at_once_quiet(s))
            check(gone >= len(FRESH) - 1, "only %d strangers' sockets made way" % gone)
            host.stop()
        finally:
            stop.set()
            for s in held:
                s.close()
            if host.proc.poll() is None:
                host.proc.kill()
                host.proc.wait()
    print("ok")


def cut_at_once_quiet(s):
    """Whether the door has closed the socket (without waiting on it)."""
    s.settimeout(0.05)
    try:
        return s.recv(100) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except (socket.timeout, OSError):
        return False


if __name__ == "__main__":
    main()
