"""Forwarding between relays, end to end: the relay fixture linked to a via
hub written here from the relay-link protocol (talvo_relay/federation/
fake_via_hub.py), with members speaking to the fixture's hub through the
`websockets` and `cryptography` packages. A packet for an account homed at
another relay goes out over the link as record gifts and then a kind 5
frame, and its sender gets exactly one answer for each answer of the other
relay; a kind 5 frame from the via hub reaches a connected member or is held
for an absent one, across a killed process; the sender's minute meter.
Usage: fed_links_test.py RELAY_FIXTURE
"""

import asyncio
import base64
import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "talvo_relay", "federation"))
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import admit, eventually, packet, texts  # noqa: E402
from fake_via_hub import FakeViaHub, Key, forward_frame, b64  # noqa: E402

FIXTURE = None
HOME_LABEL = b"talvo homes v1"
DAY = 86_400_000


def home_record(member, addresses, n, t):
    signed = (HOME_LABEL + bytes.fromhex(member.id) + struct.pack(">I", n) + struct.pack(">Q", t)
              + bytes([len(addresses)]) + b"".join(bytes([len(a.encode())]) + a.encode() for a in addresses))
    return {"v": 1, "a": member.id, "k": b64(member.key), "h": addresses, "n": n, "t": t,
            "s": b64(member.sign(signed))}


def Fixture(folder, via=None):
    """The fixture on `folder`, linked to the via hub at `via` when given."""
    return FixtureRelay(FIXTURE, folder=folder, extra=["--via", via] if via else [])


async def answer_of(ws, seq, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        m = await asyncio.wait_for(ws.recv(), end - time.monotonic())
        if isinstance(m, str):
            j = json.loads(m)
            if j.get("ack") == seq or j.get("nak") == seq:
                return j
    raise AssertionError("no answer for %d" % seq)


class FedLinks(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="fed-links-")
        # A first run makes the relay's key; its id names this relay in the
        # sender's home record.
        first = Fixture(self.folder)
        first.start()
        first.stop()
        with open(os.path.join(self.folder, "relay-key.json")) as f:
            self.relay_id = json.load(f)["id"]
        self.a = Member()  # homed here, established
        self.b = Member()  # homed at another relay
        self.c = Member()  # homed here, reached from the via hub
        now = int(time.time() * 1000)
        self.far_relay = Key().id
        rec_a = home_record(self.a, ["talvo-relay://" + self.relay_id], 1, now - 3 * DAY)
        self.rec_b = home_record(self.b, ["talvo-relay://" + self.far_relay], 1, now - 1000)
        with open(os.path.join(self.folder, "homes.json"), "w") as f:
            json.dump({"own": [rec_a]}, f)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 240))

    async def linked(self, hub):
        relay = Fixture(self.folder, hub.url)
        relay.start()
        await asyncio.wait_for(hub.linked.wait(), 20)
        return relay

    def test_forwarded_with_one_answer_for_each_word(self):
        async def go():
            hub = await FakeViaHub().start()
            relay = await self.linked(hub)
            try:
                await hub.send({"fed": "home", "rec": self.rec_b})
                await hub.settled()
                ws = await admit(relay, self.a)
                # An ack: the gifts, then the frame.
                await ws.send(packet(self.b.id, b"hello", 1))
                self.assertEqual(await answer_of(ws, 1), {"ack": 1, "here": False, "fed": True})
                sent = [e for e in hub.events if e["event"] in ("text", "binary")]
                self.assertEqual([e["json"]["rec"]["a"] for e in sent[:2]], [self.a.id, self.b.id])
                frame = bytes.fromhex(sent[2]["hex"])
                self.assertEqual(frame[0], 5)
                self.assertEqual(frame[5:21].hex(), self.b.id)
                self.assertEqual(frame[21:37].hex(), self.a.id)
                self.assertEqual(frame[37:], b"hello")
                # Each word the other relay may answer, and what the member hears.
                cases = [("retired", "moved"), ("full", "full"), ("refused", "refused"), ("far", "refused"),
                         ("big", "refused"), ("odd", "refused"), ("home", "refused"), ("to", "refused"),
                         ("moved", "refused")]
                seq = 10
                for word, heard in cases:
                    seq += 1
                    hub.on_packet = lambda f, w=word: {"nak": struct.unpack(">I", f[1:5])[0], "err": w}
                    await ws.send(packet(self.b.id, b"x", seq))
                    got = await texts(ws, 1.5)
                    self.assertEqual(got, [{"nak": seq, "err": heard}], word)
                # "busy" pauses the link: the member hears "waiting" once,
                # and nothing when the packet later goes.
                hub.on_packet = lambda f: {"nak": struct.unpack(">I", f[1:5])[0], "err": "busy"}
                await ws.send(packet(self.b.id, b"y", 50))
                got = await texts(ws, 6)
                self.assertEqual(got, [{"ack": 50, "here": False, "fed": True, "waiting": True}])
                hub.on_packet = lambda f: {"ack": struct.unpack(">I", f[1:5])[0]}
                before = len([e for e in hub.events if e["event"] == "binary"])
                got = await texts(ws, 14)
                self.assertEqual(got, [])
                self.assertEqual(len([e for e in hub.events if e["event"] == "binary"]), before + 1)
                await ws.close()
            finally:
                relay.stop()
                await hub.stop()
        self.run_async(go())

    def test_the_301st_packet_in_a_minute_is_busy(self):
        async def go():
            hub = await FakeViaHub().start()
            relay = await self.linked(hub)
            try:
                await hub.send({"fed": "home", "rec": self.rec_b})
                await hub.settled()
                ws = await admit(relay, self.a)
                got = {}
                for seq in range(1, 302):
                    await ws.send(packet(self.b.id, b"z", seq))
                    if seq % 50 == 0:
                        for j in await texts(ws, 0.5):
                            got[j.get("ack", j.get("nak"))] = j
                for j in await texts(ws, 2):
                    got[j.get("ack", j.get("nak"))] = j
                self.assertEqual(len(got), 301)
                self.assertEqual(got[301], {"nak": 301, "err": "busy"})
                self.assertTrue(all(got[s].get("ack") == s for s in range(1, 301)))
                await ws.close()
            finally:
                relay.stop()
                await hub.stop()
        self.run_async(go())

    def test_a_frame_from_the_via_hub_is_given_or_held_across_a_kill(self):
        async def go():
            hub = await FakeViaHub().start()
            relay = await self.linked(hub)
            sender = Key().id
            try:
                ws = await admit(relay, self.c)
                await hub.send(forward_frame(7, self.c.id, sender, b"live"))
                m = await asyncio.wait_for(ws.recv(), 10)
                self.assertEqual(m, bytes([1]) + bytes.fromhex(sender) + b"live")
                # close() returns once the relay has answered the close.
                await ws.close()
                hub.linked.clear()
                await hub.send(forward_frame(8, self.c.id, sender, b"held"))
                # Acknowledged only once it is on disk: the kill cannot lose it.
                await eventually(lambda: any(e["event"] == "text" and e["json"].get("ack") == 8 for e in hub.events))
                answers = [e["json"] for e in hub.events if e["event"] == "text" and "fed" not in e["json"]]
                self.assertEqual(answers, [{"ack": 7}, {"ack": 8}])
            finally:
                self.assertEqual(relay.stop(signal.SIGKILL), -signal.SIGKILL)
            relay = await self.linked(hub)
            try:
                ws = await admit(relay, self.c)
                m = await asyncio.wait_for(ws.recv(), 10)
                self.assertEqual(m, bytes([1]) + bytes.fromhex(sender) + b"held")
                await ws.close()
            finally:
                relay.stop()
                await hub.stop()
        self.run_async(go())

    def test_a_member_that_reads_nothing_never_holds_the_link_back(self):
        # More than the relay gives one device unacknowledged and the kernel
        # buffers of a loopback connection take, within what it holds for
        # one sender and the 300 packets a minute one sender may pass.
        n, body = 60, b"\x5a" * 60_000
        rounds = 20

        async def go():
            hub = await FakeViaHub().start()
            relay = await self.linked(hub)
            sender, other = Key().id, Key().id

            def acked():
                return sum(1 for e in hub.events if e["event"] == "text" and "ack" in e["json"])

            try:
                # C's client buffers one message, then stops reading.
                ws_c = await admit(relay, self.c, connect={"max_queue": 1, "read_limit": 65536})
                ws_a = await admit(relay, self.a)
                for i in range(n):
                    await hub.send(forward_frame(i, self.c.id, sender, struct.pack(">I", i) + body))
                # Packets for A behind the flood on the same link: each reaches
                # A while C still reads nothing. Before a slow member cost only
                # itself, the link was read no further until C was cut (30 s).
                for r in range(rounds):
                    await hub.send(forward_frame(n + r, self.a.id, other, b"round %d" % r))
                    m = await asyncio.wait_for(ws_a.recv(), 20)
                    while not isinstance(m, bytes):
                        m = await asyncio.wait_for(ws_a.recv(), 20)
                    self.assertEqual(m, bytes([1]) + bytes.fromhex(other) + b"round %d" % r)
                await eventually(lambda: acked() >= n + rounds, 20)
                # C was given its window and no more; reading now, it gets
                # every packet once, in order.
                got = []
                while len(got) < n:
                    m = await asyncio.wait_for(ws_c.recv(), 20)
                    if isinstance(m, bytes):
                        got.append(struct.unpack(">I", m[17:21])[0])
                await ws_c.close()
                await ws_a.close()
                return got, acked()
            finally:
                relay.stop()
                await hub.stop()

        got, answered = self.run_async(go())
        self.assertEqual(got, list(range(n)))
        self.assertEqual(answered, n + rounds)


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main()
