"""Direct packets and held mail over real WebSockets, from outside clients.

Runs the relay fixture on a fresh folder and a loopback port; members speak
to its hub with the `websockets` and `cryptography` packages: packets to a
connected member and to an absent one, held mail handed over at the next
hello and kept across a clean stop and a killed process, the per-account
limit, and the largest binary frame. Usage: hub_direct_test.py RELAY_FIXTURE
"""

import asyncio
import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member, closed  # noqa: E402
# Its connections come with their welcome (hub_rooms_test and
# hub_anchored_presence_test take them from here).
from members import admit_welcomed as admit, binaries, messages, packet  # noqa: E402

FIXTURE = None


def Relay():
    """The fixture on a folder that outlives each run."""
    relay = FixtureRelay(FIXTURE, prefix="hub-direct-")
    relay.start()
    return relay


async def answers(ws, n):
    """The next n JSON answers, as (keys in order, object)."""
    return [(list(o), o) for o in map(json.loads, await messages(ws, n, str))]


class HubDirect(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay()

    @classmethod
    def tearDownClass(cls):
        code = cls.relay.stop()
        cls.relay.remove()
        if code != 0:
            raise AssertionError("fixture exit code %d" % code)

    def test_live_then_held_for_an_absent_member(self):
        async def go():
            a, b, c = Member(), Member(), Member()
            wa, _ = await admit(self.relay, a)
            wb, _ = await admit(self.relay, b)
            await wa.send(packet(b.id, b"to b", 1))
            (keys, ack), = await answers(wa, 1)
            got, = await binaries(wb, 1)
            await wa.send(packet(c.id, b"to c", 0xFFFFFFFF))
            (_, held), = await answers(wa, 1)
            wc, welcome = await admit(self.relay, c)
            handed, = await binaries(wc, 1)
            for ws in (wa, wb, wc):
                await ws.close()
            return a, keys, ack, got, held, welcome, handed

        a, keys, ack, got, held, welcome, handed = asyncio.run(go())
        self.assertEqual(ack, {"ack": 1, "here": True})
        self.assertEqual(keys, ["ack", "here"])
        self.assertEqual(got, b"\x01" + bytes.fromhex(a.id) + b"to b")
        self.assertEqual(held, {"ack": 0xFFFFFFFF, "here": False})
        self.assertEqual(welcome["held"], 1)
        self.assertEqual(handed, b"\x01" + bytes.fromhex(a.id) + b"to c")

    def test_the_2001st_held_frame_is_refused(self):
        async def go():
            a, d = Member(), Member()
            wa, _ = await admit(self.relay, a)
            for seq in range(2001):
                await wa.send(packet(d.id, b"x", seq))
            got = await answers(wa, 2001)
            await wa.close()
            return got

        got = asyncio.run(go())
        # "Held" comes once the batch is on disk, so the refusal, said at
        # once, may come first: answers are matched by their numbers.
        acks = sorted((o for _, o in got if "ack" in o), key=lambda o: o["ack"])
        self.assertEqual(acks, [{"ack": s, "here": False} for s in range(2000)])
        self.assertEqual([k for k, o in got if "nak" in o], [["nak", "err"]])
        self.assertIn({"nak": 2000, "err": "full"}, [o for _, o in got])

    def test_largest_frame_passes_and_one_more_byte_closes(self):
        async def go():
            a, b = Member(), Member()
            wa, _ = await admit(self.relay, a)
            wb, _ = await admit(self.relay, b)
            await wa.send(packet(b.id, b"\x5a" * (65568 - 21), 3))
            (_, ack), = await answers(wa, 1)
            got, = await binaries(wb, 1)
            await wa.send(packet(b.id, b"\x5a" * (65569 - 21), 4))
            code = await closed(wa)
            await wb.close()
            return ack, len(got), code

        ack, length, code = asyncio.run(go())
        self.assertEqual(ack, {"ack": 3, "here": True})
        self.assertEqual(length, 65568 - 4)
        self.assertEqual(code, (1009, "too big"))


class HeldAcrossRestarts(unittest.TestCase):
    def test_clean_stop_and_killed_process(self):
        relay = Relay()
        try:
            a, e, f = Member(), Member(), Member()

            async def send(to, n):
                wa, _ = await admit(relay, a)
                for seq in range(n):
                    await wa.send(packet(to.id, b"mail %d" % seq, seq))
                got = await answers(wa, n)
                await wa.close()
                return [o for _, o in got]

            async def collect(member, n):
                ws, welcome = await admit(relay, member)
                got = await binaries(ws, n)
                await ws.close()
                return welcome["held"], got

            def mail(n):
                return [b"\x01" + bytes.fromhex(a.id) + b"mail %d" % i for i in range(n)]

            self.assertEqual(asyncio.run(send(e, 3)), [{"ack": s, "here": False} for s in range(3)])
            self.assertEqual(relay.stop(), 0)
            relay.start()
            self.assertEqual(asyncio.run(collect(e, 3)), (3, mail(3)))

            self.assertEqual(asyncio.run(send(f, 2)), [{"ack": s, "here": False} for s in range(2)])
            # "Held" is said once the mail is on disk: it outlives a kill.
            relay.stop(signal.SIGKILL)
            relay.start()
            self.assertEqual(asyncio.run(collect(f, 2)), (2, mail(2)))
            self.assertEqual(relay.stop(), 0)
        finally:
            relay.discard()


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
