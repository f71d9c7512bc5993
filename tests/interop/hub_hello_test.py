"""The member hello over a real WebSocket, spoken by an outside client.

Runs the relay fixture on a fresh folder and a loopback port and talks to its
hub with the `websockets` and `cryptography` packages, from the protocol
alone: the server hello, version-1 and version-2 client hellos, the pass
proof, the welcome, peeks, ping and pong, device replacement and every
refusal with its text and close code. Usage: hub_hello_test.py RELAY_FIXTURE
"""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import socket
import sys
import unittest

import websockets
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from fixture_relay import FixtureRelay

FIXTURE = None
HELLO1 = b"talvo hello 1"
HELLO2 = b"talvo hello 2"
PASS = b"talvo hub pass v1"


class Relay(FixtureRelay):
    """A fixture on a fresh folder, gone with it at the stop. Many members at
    once come from one loopback address, unless a test asks for the fixture's
    own cap (per_address None)."""

    def __init__(self, phrase=None, per_address=64, files_limit=None):
        extra = [] if phrase is None else ["--pass", phrase]
        if per_address is not None:
            extra += ["--per-address", str(per_address)]
        super().__init__(FIXTURE, prefix="hub-hello-", extra=extra, files_limit=files_limit)
        self.start()

    def stop(self):
        code = super().stop()
        self.remove()
        return code


class Member:
    def __init__(self):
        self.private = ec.generate_private_key(ec.SECP256R1())
        self.key = self.private.public_key().public_bytes(Encoding.X962, PublicFormat.CompressedPoint)
        self.id = hashlib.sha256(self.key).digest()[:16].hex()

    def sign(self, message):
        r, s = decode_dss_signature(self.private.sign(message, ec.ECDSA(hashes.SHA256())))
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")

    def hello(self, greeting, host=None, version=2, phrase=None, **extra):
        nonce = bytes.fromhex(greeting["hello"])
        if version == 2:
            h = host.lower().encode()[:255]
            signed = HELLO2 + bytes([len(h)]) + h + nonce
        else:
            signed = HELLO1 + nonce
        out = {"key": base64.b64encode(self.key).decode(), "sig": base64.b64encode(self.sign(signed)).decode(),
               "id": self.id}
        if version == 2:
            out["v"] = 2
            out["host"] = host
        if phrase is not None:
            key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=PASS + b" " + greeting["salt"].encode(),
                             iterations=20000).derive(phrase.encode())
            out["pass"] = hmac.new(key, PASS + b" " + nonce + bytes.fromhex(self.id), hashlib.sha256).hexdigest()
        out.update(extra)
        return out


async def closed(ws):
    """The close code and reason the server sent."""
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 20)
    except websockets.ConnectionClosed as e:
        return (e.rcvd.code, e.rcvd.reason) if e.rcvd else (None, None)


async def greet(relay):
    ws = await websockets.connect(relay.url, max_size=None)
    greeting = json.loads(await ws.recv())
    return ws, greeting


async def next_json(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 20))


class HubHello(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay()

    @classmethod
    def tearDownClass(cls):
        code = cls.relay.stop()
        if code != 0:
            raise AssertionError("fixture exit code %d" % code)

    def run_async(self, coro):
        return asyncio.run(coro)

    def test_server_hello(self):
        async def go():
            ws, g = await greet(self.relay)
            await ws.close()
            return g
        g = self.run_async(go())
        self.assertEqual(len(g["hello"]), 64)
        self.assertEqual(g["hello"], g["hello"].lower())
        for key in ("peek", "react", "adm", "quiet", "v2", "hosted"):
            self.assertIs(g[key], True, key)
        self.assertNotIn("pass", g)
        self.assertNotIn("salt", g)
        self.assertEqual(list(g)[:5], ["hello", "peek", "react", "adm", "quiet"])

    def test_admitted_with_v2_then_v1_refused_and_ping(self):
        async def go():
            m = Member()
            ws, g = await greet(self.relay)
            await ws.send(json.dumps(m.hello(g, self.relay.host.upper(), device="laptop")))
            welcome = await next_json(ws)
            await ws.send(json.dumps({"ping": 17}))
            pong = await next_json(ws)
            await ws.send(json.dumps({"push": "x"}))
            push = await next_json(ws)
            # The account is pinned now: a version-1 hello is refused.
            ws1, g1 = await greet(self.relay)
            await ws1.send(json.dumps(m.hello(g1, version=1, device="phone")))
            refusal = await next_json(ws1)
            code = await closed(ws1)
            await ws.close()
            return welcome, pong, push, refusal, code
        welcome, pong, push, refusal, code = self.run_async(go())
        self.assertIs(welcome["ok"], True)
        self.assertEqual(welcome["held"], 0)
        self.assertIn("now", welcome)
        self.assertIn("since", welcome)
        self.assertNotIn("helpers", welcome)
        self.assertEqual(pong, {"pong": 17})
        self.assertEqual(push, {"push": False})
        self.assertEqual(refusal, {"ok": False,
                                   "err": "This account signs in a newer way now: update Orvane on this device."})
        self.assertEqual(code, (4400, "bad hello"))

    def test_oversized_packet_after_admission(self):
        async def go():
            m = Member()
            ws, g = await greet(self.relay)
            await ws.send(json.dumps(m.hello(g, self.relay.host)))
            await next_json(ws)
            await ws.send(b"\x01" + bytes(65_567))  # 65,568 bytes: taken
            held = await next_json(ws)
            await ws.send(json.dumps({"ping": 1}))
            pong = await next_json(ws)
            await ws.send(b"\x01" + bytes(65_568))
            return held, pong, await closed(ws)
        held, pong, code = self.run_async(go())
        self.assertEqual(held, {"ack": 0, "here": False})
        self.assertEqual(pong, {"pong": 1})
        self.assertEqual(code, (1009, "too big"))

    def test_one_answer_for_every_message_over_the_limits(self):
        # Over the hub's packet limit or the door's message limit, whole or
        # in pieces: 1009 "too big", then the close, never a cut (the
        # oversized hello is among the refusals).
        cases = [
            ("a packet over 65,568 bytes in pieces", [b"\x01" + bytes(40_000), bytes(40_000)]),
            ("a message over 1 MiB", b"\x01" + bytes(1_048_576)),
            ("a message over 1 MiB in pieces", [b"\x01" + bytes(65_535)] + [bytes(65_536)] * 16),
        ]

        async def go(message):
            ws, g = await greet(self.relay)
            await ws.send(json.dumps(Member().hello(g, self.relay.host)))
            await next_json(ws)
            await ws.send(message)
            return await closed(ws)

        for name, message in cases:
            with self.subTest(name):
                self.assertEqual(self.run_async(go(message)), (1009, "too big"))

    def test_v1_admitted_before_any_pin(self):
        async def go():
            m = Member()
            ws, g = await greet(self.relay)
            await ws.send(json.dumps(m.hello(g, version=1)))
            welcome = await next_json(ws)
            await ws.close()
            return welcome
        self.assertIs(self.run_async(go())["ok"], True)

    def test_replaced_by_same_device_and_peek(self):
        async def go():
            m = Member()
            first, g = await greet(self.relay)
            await first.send(json.dumps(m.hello(g, self.relay.host, device="tab")))
            await next_json(first)
            peek, gp = await greet(self.relay)
            await peek.send(json.dumps(m.hello(gp, self.relay.host, peek=True)))
            looked = await next_json(peek)
            looked_code = await closed(peek)
            second, g2 = await greet(self.relay)
            await second.send(json.dumps(m.hello(g2, self.relay.host, device="tab")))
            await next_json(second)
            replaced = await closed(first)
            await second.close()
            return looked, looked_code, replaced
        looked, looked_code, replaced = self.run_async(go())
        self.assertEqual(looked, {"ok": True, "held": 0, "peek": True, "here": True})
        self.assertEqual(looked_code, (1000, "looked"))
        self.assertEqual(replaced, (4409, "replaced"))

    def test_refusals(self):
        host = self.relay.host
        bad = {"ok": False, "err": "bad hello"}

        def bad_signature(m, g):
            h = m.hello(g, host)
            h["sig"] = base64.b64encode(bytes(64)).decode()
            return h

        def upper_id(m, g):
            h = m.hello(g, host)
            h["id"] = h["id"].upper()
            return h

        cases = [
            ("bad signature", lambda m, g: json.dumps(bad_signature(m, g)), bad, (4400, "bad hello")),
            ("upper-case id", lambda m, g: json.dumps(upper_id(m, g)), bad, (4400, "bad hello")),
            ("wrong host", lambda m, g: json.dumps(m.hello(g, "elsewhere.example")),
             {"ok": False, "err": "This relay isn't reached as elsewhere.example."}, (4400, "bad hello")),
            ("not json", lambda m, g: "hello?", bad, (4400, "bad hello")),
            ("binary first", lambda m, g: b"\x01\x02", bad, (4400, "bad hello")),
            # This relay takes no relay links.
            ("relay hello", lambda m, g: json.dumps({"fed": 1}), {"ok": False, "err": "no address"},
             (4403, "no address")),
            # Over the door's 16 KiB first-message limit.
            ("oversized first message", lambda m, g: "x" * 16385, None, (1009, "too big")),
            ("silent for 10 s", None, None, (4401, "no hello")),
        ]

        async def one(name, make, want, code):
            m = Member()
            # From before the connection: the relay's wait starts when it
            # takes it, so a slow handshake cannot make the wait look short.
            loop = asyncio.get_running_loop()
            started = loop.time()
            ws, g = await greet(self.relay)
            got = None
            if make is not None:
                try:
                    await ws.send(make(m, g))
                except websockets.ConnectionClosed:
                    pass
                if want is not None:
                    got = await next_json(ws)
            seen = await closed(ws)
            return name, got, seen, loop.time() - started

        async def go():
            return await asyncio.gather(*(one(*c) for c in cases))

        results = self.run_async(go())
        for (name, got, seen, took), (_, _, want, code) in zip(results, cases):
            with self.subTest(name):
                self.assertEqual(got, want)
                self.assertEqual(seen[0], code[0])
                if code[1] is not None:
                    self.assertEqual(seen[1], code[1])
                if name == "silent for 10 s":
                    self.assertGreater(took, 9.5)


def upgrade(port, source):
    """A raw socket from `source` that asks for the hub and then says nothing."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    s.sendall(b"GET /hub HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    return s


def answered(s):
    """Whether the server answered the upgrade (else it cut the socket)."""
    try:
        return s.recv(12).startswith(b"HTTP/1.1 101")
    except OSError:
        return False


class Hostile(unittest.TestCase):
    """Clients that try to take the relay from everyone else."""

    def run_async(self, coro):
        return asyncio.run(coro)

    async def admitted_from(self, relay, source):
        sock = socket.create_connection(("127.0.0.1", relay.port), source_address=(source, 0))
        ws = await websockets.connect(relay.url, sock=sock)
        try:
            g = json.loads(await ws.recv())
            await ws.send(json.dumps(Member().hello(g, relay.host)))
            return (await next_json(ws)).get("ok")
        finally:
            await ws.close()

    def test_one_address_cannot_take_every_hub_slot(self):
        relay = Relay(per_address=None)
        try:
            silent = [upgrade(relay.port, "127.0.0.1") for _ in range(220)]
            served = sum(answered(s) for s in silent)
            # As through the local-network door: eight sockets per address.
            self.assertEqual(served, 8)
            self.assertTrue(self.run_async(self.admitted_from(relay, "127.0.0.2")))
            for s in silent:
                s.close()
        finally:
            self.assertEqual(relay.stop(), 0)

    def test_closed_connections_give_their_slot_back(self):
        relay = Relay(per_address=None)
        try:
            # Three times the eight slots of one address, each closed
            # normally before the next.
            for i in range(24):
                self.assertTrue(self.run_async(self.admitted_from(relay, "127.0.0.3")), "connection %d" % i)
        finally:
            self.assertEqual(relay.stop(), 0)

    def test_accepting_goes_on_after_running_out_of_descriptors(self):
        relay = Relay(per_address=None, files_limit=40)
        try:
            held = []
            for n in range(10, 16):
                held += [upgrade(relay.port, "127.0.0.%d" % n) for _ in range(8)]
            served = sum(answered(s) for s in held)
            self.assertLess(served, len(held), "the descriptor limit was never reached")
            for s in held:
                s.close()
            self.assertTrue(self.run_async(self.admitted_from(relay, "127.0.0.1")))
        finally:
            self.assertEqual(relay.stop(), 0)


class HubPass(unittest.TestCase):
    PHRASE = "blue harbour seven"

    @classmethod
    def setUpClass(cls):
        cls.relay = Relay(cls.PHRASE)

    @classmethod
    def tearDownClass(cls):
        code = cls.relay.stop()
        if code != 0:
            raise AssertionError("fixture exit code %d" % code)

    def test_pass_phrase(self):
        async def go():
            host = self.relay.host
            m = Member()
            ws, g = await greet(self.relay)
            await ws.send(json.dumps(m.hello(g, host, phrase=self.PHRASE)))
            welcome = await next_json(ws)
            await ws.close()

            missing, g2 = await greet(self.relay)
            await missing.send(json.dumps(m.hello(g2, host)))
            needed = await next_json(missing)
            needed_code = await closed(missing)

            wrong, g3 = await greet(self.relay)
            await wrong.send(json.dumps(m.hello(g3, host, phrase="red harbour")))
            bad = await next_json(wrong)
            bad_code = await closed(wrong)
            return g, welcome, needed, needed_code, bad, bad_code

        g, welcome, needed, needed_code, bad, bad_code = asyncio.run(go())
        self.assertIs(g["pass"], True)
        self.assertEqual(len(g["salt"]), 32)
        self.assertEqual(list(g)[-2:], ["pass", "salt"])
        self.assertIs(welcome["ok"], True)
        self.assertEqual(needed, {"ok": False, "err": "This relay asks for a pass phrase.", "pass": "needed"})
        self.assertEqual(needed_code, (4401, "pass"))
        self.assertEqual(bad, {"ok": False, "err": "That pass phrase isn't this relay's.", "pass": "wrong"})
        self.assertEqual(bad_code, (4401, "pass"))
        # The pass log is owner-only and holds no phrase.
        path = os.path.join(self.relay.folder, "hub-pass.json")
        asyncio.run(asyncio.sleep(2.5))
        self.assertTrue(os.path.exists(path))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            self.assertNotIn(self.PHRASE, f.read())


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
