"""Packets for another relay that its member was told are "waiting", end to
end: the relay fixture dials the tests' via hub
(talvo_relay/federation/fake_via_hub.py), which first leaves the packets
unanswered (an outage behind the hub), then answers "full" (the far
member's held mail is at its cap), then takes them. The relay is killed
while they wait and started again on its folder.

- Each packet's sender hears one answer, "waiting", and nothing later.
- The hub takes each packet once: none lost, none twice.
Usage: fed_waiting_test.py RELAY_FIXTURE
"""

import asyncio
import json
import os
import signal
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "talvo_relay", "federation"))
from fed_bridge_test import answers  # noqa: E402
from fed_links_test import home_record  # noqa: E402
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import admit, eventually, packet  # noqa: E402
from fake_via_hub import FakeViaHub  # noqa: E402

FIXTURE = None
DAY = 86_400_000


class FarHub:
    """The via hub's answers, switched by the test: "silent" keeps each
    packet unanswered, "full" refuses it, "take" acks it and counts its
    payload as taken."""

    def __init__(self):
        self.hub = FakeViaHub()
        self.mode = "silent"
        self.unanswered = []
        self.fulls = 0
        self.taken = {}
        self.hub.on_packet = self.answer

    def answer(self, frame):
        seq = struct.unpack(">I", frame[1:5])[0]
        if self.mode == "silent":
            self.unanswered.append(seq)
            return None
        if self.mode == "full":
            self.fulls += 1
            return {"nak": seq, "err": "full"}
        payload = frame[37:]
        self.taken[payload] = self.taken.get(payload, 0) + 1
        return {"ack": seq}


class FedWaiting(unittest.TestCase):
    def test_waiting_packets_survive_full_and_a_kill_and_are_taken_once(self):
        a, b = Member(), Member()
        count = 40

        async def go():
            far = FarHub()
            await far.hub.start()
            relay = FixtureRelay(FIXTURE, prefix="fed-waiting-")
            try:
                # A first run makes the relay's key: its id goes into A's record.
                relay.start()
                relay.stop()
                with open(os.path.join(relay.folder, "relay-key.json")) as f:
                    rid = json.load(f)["id"]
                now = int(time.time() * 1000)
                with open(os.path.join(relay.folder, "homes.json"), "w") as f:
                    json.dump({"own": [home_record(a, ["talvo-relay://" + rid], 1, now - 3 * DAY)]}, f)
                relay.extra = ["--via", far.hub.url]
                relay.start()
                link = await far.hub.linked_by(rid)
                await link.send(json.dumps({"fed": "home", "rec": home_record(b, ["wss://far.example/hub"], 1, now)}))
                await far.hub.settled()

                ws = await admit(relay, a)
                heard_by_a = {}
                reading = asyncio.ensure_future(answers(ws, heard_by_a))
                for seq in range(1, count + 1):
                    await ws.send(packet(b.id, b"w%d" % seq, seq))
                # Unanswered for 4 s: each sender is told "waiting".
                await eventually(lambda: len(heard_by_a) == count, 30)
                self.assertEqual(heard_by_a, {s: [{"ack": s, "here": False, "fed": True, "waiting": True}]
                                              for s in range(1, count + 1)})
                # The outage ends in "full" for every one of them.
                far.mode = "full"
                await eventually(lambda: len(far.unanswered) == count, 10)
                for seq in far.unanswered:
                    await link.send(json.dumps({"nak": seq, "err": "full"}))
                await far.hub.settled()
                # Killed while they wait; started again, it offers them again.
                relay.stop(signal.SIGKILL)
                reading.cancel()
                relay.start()
                await eventually(lambda: far.fulls >= 1, 30)
                # Room again: taken after the back-off, each once.
                far.mode = "take"
                await eventually(lambda: len(far.taken) == count, 60)
                # A pong comes after everything the relay sent before it: a
                # packet sent twice has arrived by then.
                await far.hub.settled()
                self.assertEqual(far.taken, {b"w%d" % s: 1 for s in range(1, count + 1)})
                self.assertTrue(all(len(said) == 1 for said in heard_by_a.values()))
            finally:
                relay.discard()
                await far.hub.stop()

        asyncio.run(asyncio.wait_for(go(), 200))


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main()
