"""A few strangers cannot shut a fresh device out of the local-network door,
end to end inside a network namespace the test makes itself (as
lan_door_test.py does): 22 addresses each open three `PUT /files/<id>` whose
64 KiB bodies come one byte every ten seconds, filling the door; a device
that arrives then is still served, and the strangers' own sockets do not
let them take more. Without signature headers the same requests are refused
before their bodies, and their closing sockets make way as well.

Then the same 22 addresses each hold three member sockets of the hub (fresh
keys, admitted): a fresh device's `GET /files` and its hub hello are both
served within 2 s, the members who make way hear 4503 "full", and a stranger
asking for more is told 503 with Retry-After.

Usage: lan_door_fair_test.py RELAY_FIXTURE
Exits 77 (skipped) only when this machine does not let an unprivileged user
make the namespaces.
"""

import asyncio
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
from lan_door_test import DOOR, PORT, INSIDE, Host, admit, check, raw  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from fixture_relay import read_to_close  # noqa: E402

import websockets  # noqa: E402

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


SERVED_WITHIN_S = 2


async def until(predicate, ceiling):
    """Turns the loop until `predicate` holds or `ceiling` seconds pass."""
    end = time.monotonic() + ceiling
    while not predicate() and time.monotonic() < end:
        await asyncio.sleep(0.02)


async def close_of(ws):
    """The close code and reason the relay sent, once the socket ends."""
    try:
        while True:
            await ws.recv()
    except websockets.ConnectionClosed as e:
        return (e.rcvd.code, e.rcvd.reason) if e.rcvd else (None, None)


async def hub_strangers():
    """22 addresses x 3 admitted member sockets fill the door; a fresh
    device is still served."""
    members = []
    turned_away = 0
    for device in STRANGERS:
        for _ in range(3):
            try:
                ws, _ = await admit(Member(), device)
                members.append(ws)
            except websockets.InvalidStatusCode as e:
                # The 66th asks where the 65th made its device reach the most.
                check(e.status_code == 503, "a stranger's upgrade answered %d" % e.status_code)
                check("Retry-After" in e.headers, "a 503 without Retry-After: %r" % e.headers)
                turned_away += 1
    print("strangers' member sockets: %d, turned away %d" % (len(members), turned_away))
    check(turned_away >= 1, "no stranger was turned away at a full door")
    closes = [asyncio.ensure_future(close_of(ws)) for ws in members]
    # The door holds 64: those admitted past it were let go already.
    await until(lambda: sum(1 for c in closes if c.done()) >= len(members) - 64, 10)
    before = sum(1 for c in closes if c.done())

    # The connection stays open (kept alive) while the hello comes, so the
    # door is full again for it.
    get = http.client.HTTPConnection(DOOR, PORT, timeout=20, source_address=(FRESH[0], 0))

    def files():
        start = time.monotonic()
        get.request("GET", "/files")
        r = get.getresponse()
        return r.status, r.read(), time.monotonic() - start

    status, body, took = await asyncio.get_running_loop().run_in_executor(None, files)
    print("fresh device GET /files: %s in %.3f s" % (status, took))
    check(status == 200 and json.loads(body).get("files") == 1, "GET /files at a full door: %s %r" % (status, body))
    check(took < SERVED_WITHIN_S, "GET /files took %.3f s" % took)

    start = time.monotonic()
    ws, welcome = await asyncio.wait_for(admit(Member(), FRESH[1]), SERVED_WITHIN_S)
    took = time.monotonic() - start
    print("fresh device hub hello: %r in %.3f s" % (welcome.get("ok"), took))
    check(took < SERVED_WITHIN_S, "the hello took %.3f s" % took)

    # Each fresh socket took the place of one stranger's member socket, told
    # so by the hub's own close.
    await until(lambda: sum(1 for c in closes if c.done()) - before >= 2, 10)
    ended = [c.result() for c in closes if c.done()]
    check(len(ended) - before >= 2, "only %d strangers' sockets made way" % (len(ended) - before))
    check(all(e == (4503, "full") for e in ended), "members let go heard %r" % ended)
    get.close()
    await ws.close()
    for m in members:
        await m.close()
    for c in closes:
        c.cancel()


def main():
    fixture = sys.argv[1]
    if os.environ.get(INSIDE) != "1":
        lan_door_test.enter_namespace(__file__)
    lan_door_test.network(STRANGERS + FRESH)
    with tempfile.TemporaryDirectory() as tmp:
        host = Host(fixture, tmp)
        try:
            asyncio.run(hub_strangers())
            host.stop()
        finally:
            if host.proc.poll() is None:
                host.proc.kill()
                host.proc.wait()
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

            # The door is full: a stranger that asks for more is turned away,
            # as the others hold no more than it does.
            check(turned_away(raw(STRANGERS[5])), "the door let a stranger take a fourth socket")

            served(FRESH[1:])

            # Each fresh device took the place of one stranger's request.
            gone = sum(1 for s in held if let_go_quiet(s))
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


def turned_away(s):
    """Whether the door answered 503 with Retry-After and closed."""
    out, _ = read_to_close(s, 3)
    return out.startswith(b"HTTP/1.1 503 ") and b"\r\nRetry-After: " in out


def let_go_quiet(s):
    """Whether the door has let the socket go, with a 503 or none (without
    waiting on it)."""
    s.settimeout(0.05)
    try:
        got = s.recv(100)
        return got == b"" or got.startswith(b"HTTP/1.1 503 ")
    except (ConnectionResetError, BrokenPipeError):
        return True
    except (socket.timeout, OSError):
        return False


if __name__ == "__main__":
    main()
