"""Two relays linked through a bridging via hub, end to end: two relay
fixtures dial the tests' via hub (talvo_relay/federation/fake_via_hub.py),
which passes forwarded packets and their answers between the two links and
reads one link no faster than the other relay reads its own. Members speak
to the fixtures through the `websockets` and `cryptography` packages.

- A packet the first relay sends again after closing its link "stuck" is
  recognised by the second relay, which took it before: answered again,
  handed over once.
- A member of the second relay who reads nothing holds back no one else on
  the link: another member's packets across it are answered without
  "waiting" and arrive, and the link is never closed "stuck".
Usage: fed_bridge_test.py RELAY_FIXTURE
"""

import asyncio
import json
import os
import sys
import time
import unittest

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "talvo_relay", "federation"))
from fed_links_test import home_record  # noqa: E402
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import admit, admit_welcomed, eventually, heard, packet  # noqa: E402
from fake_via_hub import FakeViaHub  # noqa: E402
from hub_once_test import Device, Sender  # noqa: E402

FIXTURE = None
DAY = 86_400_000


class Bridged:
    """Two fixtures over their own folders, each with its own members homed
    there (established), both dialling one bridging via hub; each relay
    knows the other's members' records (given over its link)."""

    def __init__(self, homes1, homes2):
        self.hub = FakeViaHub()
        self.hub.bridge = True
        self.relays = []
        self.ids = []
        self.homes = [homes1, homes2]

    async def start(self):
        await self.hub.start()
        now = int(time.time() * 1000)
        records = []
        for members in self.homes:
            # A first run makes the relay's key: its id goes into its
            # members' records.
            relay = FixtureRelay(FIXTURE, prefix="fed-bridge-")
            relay.start()
            relay.stop()
            with open(os.path.join(relay.folder, "relay-key.json")) as f:
                rid = json.load(f)["id"]
            recs = [home_record(m, ["talvo-relay://" + rid], 1, now - 3 * DAY) for m in members]
            with open(os.path.join(relay.folder, "homes.json"), "w") as f:
                json.dump({"own": recs}, f)
            relay.extra = ["--via", self.hub.url]
            relay.start()
            self.relays.append(relay)
            self.ids.append(rid)
            records.append(recs)
        for mine, theirs in ((0, 1), (1, 0)):
            link = await self.hub.linked_by(self.ids[mine])
            for rec in records[theirs]:
                await link.send(json.dumps({"fed": "home", "rec": rec}))
        await self.hub.settled()
        return self

    async def stop(self):
        for relay in self.relays:
            relay.discard()
        await self.hub.stop()

    def events(self, event, by=None):
        return [e for e in self.hub.events if e["event"] == event and (by is None or e.get("by") == by)]

    def stuck(self):
        return [e for e in self.events("closed") if e.get("reason") == "stuck"]


def from_place(n):
    """Connection options for a member on its own loopback address, so that
    each is a place of its own and no place meter is shared."""
    return {"connect": {"local_addr": ("127.0.0.%d" % n, 0)}}


async def answers(ws, into):
    """Collects the JSON answers a member hears, by sequence number."""
    try:
        async for m in ws:
            if isinstance(m, str):
                j = json.loads(m)
                seq = j.get("ack", j.get("nak"))
                if seq is not None:
                    into.setdefault(seq, []).append(j)
    except Exception:
        pass


class FedBridge(unittest.TestCase):
    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 280))

    def test_a_packet_sent_again_after_a_stuck_close_is_handed_over_once(self):
        a, b = Member(), Member()

        async def go():
            net = await Bridged([a], [b]).start()
            r1, r2 = net.ids
            try:
                ws = await admit(net.relays[0], a)
                heard_by_a = {}
                reading = asyncio.ensure_future(answers(ws, heard_by_a))
                # Five go across and are answered...
                for seq in range(1, 6):
                    await ws.send(packet(b.id, b"p%d" % seq, seq))
                await eventually(lambda: len(heard_by_a) == 5)
                self.assertEqual([heard_by_a[s] for s in range(1, 6)],
                                 [[{"ack": s, "here": False, "fed": True}] for s in range(1, 6)])
                # ...fifteen more are taken by the second relay (held for B,
                # who is away), but their answers are lost with the link.
                net.hub.drop_answers = net.hub.link_of(r1)
                for seq in range(6, 21):
                    await ws.send(packet(b.id, b"p%d" % seq, seq))
                await eventually(lambda: len(net.events("answer", r2)) == 20)
                unanswered = [e["seq"] for e in net.events("bridged", r1)[5:]]
                # Unanswered for 30 s, the first relay closes the link
                # "stuck", dials again and sends the fifteen again.
                await eventually(lambda: net.stuck(), 120)
                await eventually(lambda: len(net.events("bridged", r1)) == 35, 60)
                await eventually(lambda: len(net.events("answer", r2)) == 35, 60)
                # B's next hello hands each over once.
                wb, welcome = await admit_welcomed(net.relays[1], b)
                self.assertEqual(welcome.get("held"), 20)
                got = [m for m in await heard(wb, 3) if isinstance(m, bytes)]
                self.assertEqual(sorted(m[17:] for m in got), sorted(b"p%d" % s for s in range(1, 21)))
                await wb.close()
                # The same frames, numbers kept, each answered again.
                again = net.events("bridged", r1)[20:]
                self.assertEqual(sorted(e["seq"] for e in again), sorted(unanswered))
                self.assertTrue(all(e["json"].get("ack") is not None for e in net.events("answer", r2)[20:]))
                # A heard one answer for each packet: "waiting" for the
                # fifteen, and nothing later.
                self.assertTrue(all(len(heard_by_a[s]) == 1 for s in range(1, 21)))
                self.assertTrue(all(heard_by_a[s][0].get("waiting") for s in range(6, 21)))
                await ws.close()
                reading.cancel()
            finally:
                await net.stop()

        self.run_async(go())

    def test_a_member_who_reads_nothing_holds_back_no_one_else(self):
        # Two members stream 60 KB packets to B, who never reads, for longer
        # than the stuck check's 30 s; each a little under the 300 packets a
        # minute one sender may pass.
        rate, seconds = 4.5, 40
        body = b"\x5a" * 60_000
        a1, a2, a3 = Member(), Member(), Member()
        b, d = Member(), Member()

        async def go():
            net = await Bridged([a1, a2, a3], [b, d]).start()
            try:
                # B's client buffers one message, then stops reading.
                wb = await admit(net.relays[1], b, connect={"max_queue": 1, "read_limit": 65536})
                wd = await admit(net.relays[1], d)
                senders = [await admit(net.relays[0], m, **from_place(2 + i)) for i, m in enumerate([a1, a2])]
                w3 = await admit(net.relays[0], a3, **from_place(5))
                drains = [asyncio.ensure_future(answers(w, {})) for w in senders]
                heard_by_a3 = {}
                reading = asyncio.ensure_future(answers(w3, heard_by_a3))
                got_by_d = []

                async def read_d():
                    try:
                        async for m in wd:
                            if isinstance(m, bytes):
                                got_by_d.append(m[17:])
                    except websockets.ConnectionClosed:
                        pass

                reading_d = asyncio.ensure_future(read_d())

                async def stream(ws):
                    n = 0
                    start = time.monotonic()
                    while time.monotonic() - start < seconds:
                        while n < int((time.monotonic() - start) * rate) + 1:
                            n += 1
                            await ws.send(packet(b.id, body, n))
                        await asyncio.sleep(0.05)

                streaming = [asyncio.ensure_future(stream(w)) for w in senders]
                # Meanwhile A3 writes to D twice a second: every packet is
                # answered as taken by the other relay, never "waiting", and
                # reaches D.
                seq = 0
                start = time.monotonic()
                while time.monotonic() - start < seconds:
                    seq += 1
                    await w3.send(packet(d.id, b"d%d" % seq, seq))
                    await asyncio.sleep(0.5)
                await asyncio.gather(*streaming)
                await eventually(lambda: len(heard_by_a3) == seq, 30)
                await eventually(lambda: len(got_by_d) == seq, 30)
                waiting = sorted(s for s, said in heard_by_a3.items() if any(j.get("waiting") for j in said))
                self.assertEqual(waiting, [], "packets to D answered \"waiting\"")
                self.assertEqual(net.stuck(), [])
                self.assertEqual(heard_by_a3, {s: [{"ack": s, "here": False, "fed": True}] for s in range(1, seq + 1)})
                self.assertEqual(sorted(got_by_d), sorted(b"d%d" % s for s in range(1, seq + 1)))
                for task in drains + [reading, reading_d]:
                    task.cancel()
                await wb.close()
            finally:
                await net.stop()

        self.run_async(go())

    def test_a_far_member_who_stalls_and_comes_back_gets_each_packet_once(self):
        a, b = Member(), Member()

        async def go():
            net = await Bridged([a], [b]).start()
            try:
                sender = Sender(await admit(net.relays[0], a))
                d = Device(net.relays[1], b, "phone")
                end = time.monotonic() + 120
                last = -1
                while True:
                    self.assertLess(time.monotonic(), end, "the far member's buffer never filled")
                    await sender.send(b.id, 20)
                    await asyncio.sleep(0.2)
                    if last > 0 and d.kernel_took() == last and sender.next >= 100:
                        break
                    last = d.kernel_took()
                self.assertGreaterEqual(len(sender.answers), 100)
                # Every packet was taken by the other relay (given or held
                # there).
                self.assertEqual([o for o in sender.answers.values() if not o.get("fed")], [])
                read = list(d.got)
                thrown = d.reset()
                d = Device(net.relays[1], b, "phone")
                # What the reset threw away may come again: it never arrived.
                want = set(sender.promised()) - set(read) - set(thrown)
                rest = [n for n in d.read_covering(want) if n not in thrown]
                self.assertEqual(read + rest, sorted(set(read + rest)), "twice or out of order")
                self.assertEqual(sorted(set(sender.promised()) - set(read + rest + thrown)), [], "lost")
                d.close()
                await sender.close()
            finally:
                await net.stop()

        self.run_async(go())


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main()
