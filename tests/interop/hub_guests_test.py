"""Guest ends, end to end: the relay fixture linked to a via hub written
here from the relay-link protocol (talvo_relay/federation/fake_via_hub.py),
which carries a member of its own into a room homed at the fixture with
guest room frames (kinds 40 and 42) and reads what the fixture sends back
(kind 41). A member of the fixture, speaking through the `websockets` and
`cryptography` packages, sees the guest come, join, send and go; the guest
gets its join answer and the member's room packet. Guest frames are taken
only from a relay the fixture keeps (--kept).
Usage: hub_guests_test.py RELAY_FIXTURE
"""

import asyncio
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "talvo_relay", "federation"))
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import admit, heard  # noqa: E402
from fake_via_hub import FakeViaHub, guest_back, guest_ended, guest_frame  # noqa: E402

FIXTURE = None
ROOM = "0123456789abcdef0123456789abcdef"
TOKEN = "c" * 64


def backs(hub):
    """What the fixture sent back to guests, in order: (channel, said)."""
    out = []
    for e in hub.events:
        if e.get("event") == "binary":
            back = guest_back(bytes.fromhex(e["hex"]))
            if back:
                out.append(back)
    return out


def room_packet(payload):
    return bytes([2]) + bytes.fromhex(ROOM) + payload


class Guests(unittest.TestCase):
    def run_linked(self, kept, body):
        async def go():
            hub = await FakeViaHub().start()
            extra = ["--per-address", "16", "--via", hub.url]
            if kept:
                extra += ["--kept", hub.url]
            relay = FixtureRelay(FIXTURE, prefix="hub-guests-", extra=extra)
            relay.start()
            try:
                await asyncio.wait_for(hub.linked.wait(), 20)
                return await body(relay, hub)
            finally:
                code = relay.stop()
                relay.remove()
                await hub.stop()
                self.assertEqual(code, 0)
        return asyncio.run(go())

    def test_a_guest_joins_a_room_homed_here_and_gets_its_frames(self):
        m, g = Member(), Member()

        async def body(relay, hub):
            wm = await admit(relay, m)
            await wm.send(json.dumps({"join": ROOM, "token": TOKEN}))
            await wm.send(json.dumps({"watch": [g.id]}))
            start = await heard(wm, 0.5)

            await hub.send(guest_frame(5, g.id, "tab", {"present": True}))
            came = await heard(wm, 1.0)
            await hub.send(guest_frame(5, g.id, "tab", {"join": ROOM, "token": TOKEN}))
            joined = await heard(wm, 1.0)

            await wm.send(room_packet(b"from the member"))
            await hub.send(guest_frame(5, g.id, "tab", room_packet(b"from the guest")))
            packets = await heard(wm, 1.0)

            await hub.send(guest_ended(5))
            went = await heard(wm, 1.0)
            await wm.close()
            return start, came, joined, packets, went, backs(hub)

        start, came, joined, packets, went, back = self.run_linked(True, body)
        self.assertEqual(start[0]["room"], ROOM)
        self.assertEqual(start[1], {"here": [], "away": [], "busy": [], "seen": {}})
        self.assertEqual(came, [{"came": g.id}])
        self.assertEqual(joined, [{"room": ROOM, "came": g.id}])
        self.assertEqual(packets, [bytes([2]) + bytes.fromhex(ROOM) + bytes.fromhex(g.id) + b"from the guest"])
        self.assertEqual(went[0], {"room": ROOM, "went": g.id})
        self.assertEqual(went[1]["went"], g.id)

        # Back to the guest on its channel: the join answer, then the
        # member's room packet.
        self.assertEqual([c for c, _ in back], [5, 5])
        answer = back[0][1]
        self.assertEqual({k: answer[k] for k in ("room", "ok", "members")}, {"room": ROOM, "ok": True,
                                                                             "members": [m.id]})
        self.assertNotIn("ice", answer)
        self.assertEqual(back[1][1], bytes([2]) + bytes.fromhex(ROOM) + bytes.fromhex(m.id) + b"from the member")

    def test_guest_frames_from_a_relay_not_kept_are_ignored(self):
        m, g = Member(), Member()

        async def body(relay, hub):
            wm = await admit(relay, m)
            await wm.send(json.dumps({"join": ROOM, "token": TOKEN}))
            await wm.send(json.dumps({"watch": [g.id]}))
            await heard(wm, 0.5)
            await hub.send(guest_frame(5, g.id, "tab", {"present": True}))
            await hub.send(guest_frame(5, g.id, "tab", {"join": ROOM, "token": TOKEN}))
            got = await heard(wm, 1.5)
            await wm.close()
            return got, backs(hub)

        got, back = self.run_linked(False, body)
        self.assertEqual(got, [])
        self.assertEqual(back, [])


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
