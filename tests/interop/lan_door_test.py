"""The local-network door end to end, inside a network namespace that the test
makes itself (a user namespace mapped to root, with a veth pair): nothing
leaves this machine and no address outside the namespace is touched.

Runs the relay host of relay_fixture on the real door (port 7787, all
interfaces of the namespace) and plays several devices on one network, each a
source address of its own on v0 (10.77.0.11, .12, ...), with Python's
websockets and http.client; then runs the upload tests (uploads_test.py)
through the door. Usage: lan_door_test.py RELAY_FIXTURE [--big-mib N]
The big upload is 64 MiB by default; --big-mib 1024 makes it 1 GiB.

Exits 77 (skipped) only when this machine does not let an unprivileged user
make the namespaces.
"""

import asyncio
import http.client
import json
import os
import queue
import secrets
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import unittest

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import files_api_test  # noqa: E402
import uploads_test  # noqa: E402
from files_api_test import Device, call, new_space  # noqa: E402
from hub_hello_test import Member  # noqa: E402

SKIP = 77
INSIDE = "TALVO_DOOR_NETNS"
PORT = 7787
DOOR = "10.77.0.1"
DEVICES = ["10.77.0.%d" % n for n in range(11, 17)]
NAME = "%s:%d" % (DOOR, PORT)
PLAIN = b"Talvo Messaging relay, hosted from an app\n"
FULL = {"ok": False, "err": "This relay takes only a few connections from one device at a time, and this device "
        "has them. Close Orvane elsewhere on this device, or try again in a moment.", "door": "full"}


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def enter_namespace(script=__file__):
    """Re-runs the script inside `unshare -rn`; skips when that is refused."""
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("skip: unshare -rn is not permitted here:", probe.stderr.strip() or probe.returncode)
        sys.exit(SKIP)
    env = dict(os.environ, **{INSIDE: "1"})
    # curl inside the namespace talks to the door itself, never to a proxy.
    for proxy in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(proxy, None)
    os.execvpe("unshare", ["unshare", "-rn", "/usr/bin/python3", os.path.abspath(script)] + sys.argv[1:], env)


def network(devices=DEVICES):
    def ip(*args):
        subprocess.run(["ip"] + list(args), check=True)
    ip("link", "set", "lo", "up")
    ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
    ip("addr", "add", DOOR + "/24", "dev", "v0")
    for d in devices:
        ip("addr", "add", d + "/24", "dev", "v0")
    ip("link", "set", "v0", "up")
    ip("link", "set", "v1", "up")


def write_json(path, doc):
    with open(path + ".tmp", "w") as f:
        json.dump(doc, f)
    os.replace(path + ".tmp", path)


class Host:
    """relay_fixture in host mode over a desk folder, hosting turned on."""

    def __init__(self, fixture, tmp):
        self.fixture = fixture
        self.desk = os.path.join(tmp, "desk")
        self.app = os.path.join(tmp, "app")
        relay = os.path.join(self.desk, "relay")
        os.makedirs(relay, exist_ok=True)
        self.settings = os.path.join(tmp, "settings.json")
        if not os.path.exists(self.settings):
            # A via hub on loopback: nothing here dials off the machine.
            write_json(self.settings, {"relay_host_on": "on", "relay_host_via": "ws://127.0.0.1:9/hub",
                                       "relay_host_port": str(PORT)})
            write_json(os.path.join(relay, "home.json"), {"v": 1, "home": "window", "at": int(time.time() * 1000)})
            write_json(os.path.join(relay, "limits.json"), {"v": 1, "disk": 2_000_000_000, "up": 0, "down": 0,
                                                            "month": 0, "resetDay": 1})
        self.proc = subprocess.Popen([fixture, "host", "--desk", self.desk, "--app", self.app,
                                      "--settings", self.settings], stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        port = self.wait_for("listening ", 60)
        check(port == str(PORT), "the door listens on %s" % port)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, prefix, within):
        deadline = time.monotonic() + within
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                fail("no line starting %r within %s s" % (prefix, within))
            if line is None:
                fail("the fixture ended before %r" % prefix)
            if line.startswith("problem "):
                fail("the host failed: " + line)
            if line.startswith(prefix):
                return line[len(prefix):]

    def stop(self):
        if self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        check(code == 0, "fixture exit code %d" % code)


def raw(device, to=DOOR):
    s = socket.create_connection((to, PORT), timeout=10, source_address=(device, 0))
    return s


def cut_at_once(s):
    """Whether the door closed the socket without a word."""
    s.settimeout(3)
    try:
        return s.recv(100) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def still_open(s):
    s.settimeout(0.2)
    try:
        return s.recv(100) != b""
    except socket.timeout:
        return True
    except OSError:
        return False


def plain_get(device, path="/"):
    c = http.client.HTTPConnection(DOOR, PORT, timeout=10, source_address=(device, 0))
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.getheader("content-type"), r.getheader("connection"), r.read()
    finally:
        c.close()


async def greet(device, path="/hub"):
    ws = await websockets.connect("ws://%s:%d%s" % (DOOR, PORT, path), local_addr=(device, 0), max_size=None)
    return ws, json.loads(await asyncio.wait_for(ws.recv(), 10))


async def admit(member, device, **extra):
    ws, g = await greet(device)
    await ws.send(json.dumps(member.hello(g, NAME, **extra)))
    welcome = json.loads(await asyncio.wait_for(ws.recv(), 10))
    check(welcome.get("ok") is True, "not admitted through the door: %r" % welcome)
    return ws, welcome


def direct(seq, to, payload):
    return bytes([1]) + struct.pack(">I", seq) + bytes.fromhex(to.id) + payload


async def admission_and_packets(host):
    a, b = Member(), Member()
    wa, welcome = await admit(a, DEVICES[0])
    check(welcome["held"] == 0, "held mail for a new member")
    wb, _ = await admit(b, DEVICES[1])
    await wa.send(direct(7, b, b"hello over the door"))
    ack = json.loads(await asyncio.wait_for(wa.recv(), 10))
    check(ack == {"ack": 7, "here": True}, "direct packet answer %r" % ack)
    got = await asyncio.wait_for(wb.recv(), 10)
    check(got == bytes([1]) + bytes.fromhex(a.id) + b"hello over the door", "direct packet %r" % got)
    await wb.close()
    # b is away: the packet is held, on disk, across a restart.
    await wa.send(direct(8, b, b"kept for later"))
    ack = json.loads(await asyncio.wait_for(wa.recv(), 10))
    check(ack == {"ack": 8, "here": False}, "held packet answer %r" % ack)
    await wa.close()
    return b


async def held_after_restart(b):
    wb, welcome = await admit(b, DEVICES[1])
    check(welcome["held"] == 1, "held count after the restart: %r" % welcome)
    got = await asyncio.wait_for(wb.recv(), 10)
    check(got.endswith(b"kept for later"), "held packet %r" % got)
    await wb.close()


def file_space(device_address):
    class Clock:
        def sign_time(self):
            return int(time.time() * 1000)
    space, token = new_space()
    conn = http.client.HTTPConnection(DOOR, PORT, timeout=10, source_address=(device_address, 0))
    try:
        status, data, _ = call(Clock(), "PUT", "/files/" + space, b"", None, token, Device(), conn=conn)
    finally:
        conn.close()
    check(status == 201, "file space over the door: %s %r" % (status, data))
    conn = http.client.HTTPConnection(DOOR, PORT, timeout=10, source_address=(device_address, 0))
    try:
        status, data, _ = call(Clock(), "GET", "/files/" + space, token=token, conn=conn)
    finally:
        conn.close()
    check(status == 200, "reading the space: %s %r" % (status, data))


def nine_sockets(device):
    eight = [raw(device) for _ in range(8)]
    ninth = raw(device)
    check(cut_at_once(ninth), "a ninth socket from one device was let in")
    check(all(still_open(s) for s in eight), "the eight sockets did not stay open")
    other = raw(DEVICES[5])
    check(still_open(other), "another device was refused")
    for s in eight + [ninth, other]:
        s.close()


async def fourth_request(device):
    # Three hub sockets of one device carry requests for as long as they live.
    three = [(await greet(device))[0] for _ in range(3)]
    status, _, connection, body = await asyncio.to_thread(plain_get, device)
    check(status == 429 and body == b"" and (connection or "").lower() == "close",
          "the fourth request: %s %r %r" % (status, connection, body))
    ws = await websockets.connect("ws://%s:%d/hub" % (DOOR, PORT), local_addr=(device, 0))
    refusal = json.loads(await asyncio.wait_for(ws.recv(), 10))
    try:
        await asyncio.wait_for(ws.recv(), 10)
        fail("the refused WebSocket stayed open")
    except websockets.ConnectionClosed as e:
        code = (e.rcvd.code, e.rcvd.reason) if e.rcvd else None
    check(refusal == FULL, "the WebSocket refusal %r" % refusal)
    check(code == (4429, "full"), "the WebSocket refusal's close %r" % (code,))
    for w in three:
        await w.close()


class DoorRelay:
    """The running host as the upload tests see a relay: reached through the
    door, on the real clock, its file store in the relay folder."""

    def __init__(self, files):
        self.port = PORT
        self.files = files
        self.now = 0
        self.last = 0

    def set_clock(self, ms):
        pass

    def sign_time(self):
        # Never the same time twice: equal words would be a replay.
        self.last = max(self.last + 1, int(time.time() * 1000))
        return self.last


class DoorUploads(uploads_test.Uploads):
    """The big upload cut and resumed, reads by range with curl, and two
    clients at one offset, all through the door."""

    relay = None

    @classmethod
    def setUpClass(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        pass

    def setUp(self):
        pass


def uploads_through_the_door(files):
    files_api_test.HOST = DOOR
    DoorUploads.relay = DoorRelay(files)
    names = ["test_big_upload_cut_mid_piece_then_resumed", "test_ranges_with_curl", "test_two_clients_at_one_offset"]
    suite = unittest.TestSuite(DoorUploads(n) for n in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    check(result.wasSuccessful(), "uploads through the door")


def main():
    fixture = sys.argv[1]
    if "--big-mib" in sys.argv:
        i = sys.argv.index("--big-mib")
        uploads_test.BIG_MIB = int(sys.argv[i + 1])
    if os.environ.get(INSIDE) != "1":
        enter_namespace()
    network()
    with tempfile.TemporaryDirectory() as tmp:
        host = Host(fixture, tmp)
        try:
            b = asyncio.run(admission_and_packets(host))
            host.stop()
            host = Host(fixture, tmp)
            asyncio.run(held_after_restart(b))

            file_space(DEVICES[2])
            nine_sockets(DEVICES[3])
            asyncio.run(fourth_request(DEVICES[4]))

            status, ctype, connection, body = plain_get(DEVICES[0])
            check((status, ctype, body) == (200, "text/plain; charset=utf-8", PLAIN),
                  "the plain answer: %s %r %r" % (status, ctype, body))
            check((connection or "").lower() == "close", "the plain answer keeps the connection")

            # The same door through loopback: not a LAN address.
            check(cut_at_once(raw("127.0.0.1", to="127.0.0.1")), "a connection through 127.0.0.1 was let in")

            uploads_through_the_door(os.path.join(host.desk, "relay", "files"))
            host.stop()
        finally:
            if host.proc.poll() is None:
                host.proc.kill()
                host.proc.wait()
    print("ok")


if __name__ == "__main__":
    main()
