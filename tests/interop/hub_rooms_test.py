"""Rooms and their kept history over real WebSockets, from outside clients.

Runs the relay fixture on a fresh folder and a loopback port; members speak
to its hub with the `websockets` and `cryptography` packages: joining with a
shared token, room packets, kept packets handed to a later joiner and kept
across a killed process, refused joins, and lookers told of an emptied room.
Usage: hub_rooms_test.py RELAY_FIXTURE
"""

import asyncio
import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_direct_test  # noqa: E402
from hub_direct_test import Relay, admit  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import binaries  # noqa: E402

ROOM = os.urandom(16).hex()
TOKEN = os.urandom(32).hex()


def room_packet(kind, room, payload):
    return bytes([kind]) + bytes.fromhex(room) + payload


def room_frame(room, sender, payload, kind=2):
    return bytes([kind]) + bytes.fromhex(room) + bytes.fromhex(sender) + payload


async def next_text(ws):
    while True:
        m = await asyncio.wait_for(ws.recv(), 20)
        if isinstance(m, str):
            return json.loads(m)


async def told(ws, message):
    """Reads text messages until this one arrives."""
    while await next_text(ws) != message:
        pass
    return True


async def quiet(ws, seconds=0.3):
    """Whatever arrives within a short while (nothing, usually)."""
    out = []
    try:
        while True:
            out.append(await asyncio.wait_for(ws.recv(), seconds))
    except asyncio.TimeoutError:
        return out


async def join(relay, member, room=ROOM, token=TOKEN, **extra):
    ws, _ = await admit(relay, member)
    await ws.send(json.dumps(dict({"join": room, "token": token}, **extra)))
    return ws, await next_text(ws)


class HubRooms(unittest.TestCase):
    def test_members_packets_history_refusals_and_lookers(self):
        relay = Relay()
        try:
            a, b, c, d, e, looker = (Member() for _ in range(6))
            room = os.urandom(16).hex()

            async def first_run():
                wl, _ = await admit(relay, looker)
                await wl.send(json.dumps({"look": room, "token": TOKEN}))
                self.assertEqual(await next_text(wl), {"room": room, "look": []})

                wa, ja = await join(relay, a, room)
                self.assertEqual(list(ja), ["room", "ok", "members", "at"])
                self.assertEqual((ja["room"], ja["ok"], ja["members"]), (room, True, []))
                self.assertEqual(await next_text(wl), {"room": room, "look": [a.id]})
                wb, jb = await join(relay, b, room)
                self.assertEqual((jb["ok"], jb["members"]), (True, [a.id]))
                self.assertEqual(await next_text(wa), {"room": room, "came": b.id})
                self.assertEqual(await next_text(wl), {"room": room, "look": [a.id, b.id]})

                await wa.send(room_packet(2, room, b"live"))
                self.assertEqual(await binaries(wb, 1), [room_frame(room, a.id, b"live")])
                for i in range(301):
                    await wb.send(room_packet(3, room, b"kept %d" % i))
                kept = [room_frame(room, b.id, b"kept %d" % i) for i in range(301)]
                self.assertEqual(await binaries(wa, 301), kept)
                self.assertEqual([m for m in await quiet(wb) if isinstance(m, bytes)], [],
                                 "a sender does not hear its own packets")

                wc, jc = await join(relay, c, room, after=0)
                self.assertEqual(jc["members"], [a.id, b.id])
                self.assertEqual(await binaries(wc, 301), kept)
                wd, _ = await join(relay, d, room)
                self.assertEqual(await binaries(wd, 300), kept[1:])

                _, refused = await join(relay, e, room, os.urandom(32).hex())
                self.assertEqual(refused, {"room": room, "ok": False, "err": "refused"})
                for bad_room, bad_token in ((room + room[:31], TOKEN), (room, TOKEN[:63])):
                    _, refused = await join(relay, e, bad_room, bad_token)
                    self.assertEqual(refused, {"room": bad_room, "ok": False, "err": "bad room"})

                # Everyone leaves: the looker is told as the room empties.
                await wa.send(json.dumps({"leave": room}))
                self.assertTrue(await told(wb, {"room": room, "went": a.id}))
                for ws in (wa, wb, wc, wd):
                    await ws.close()
                self.assertTrue(await told(wl, {"room": room, "look": []}))
                await wl.close()
                return kept

            kept = asyncio.run(first_run())
            # The store writes in 200 ms batches: what was kept that long ago
            # is on disk when the process dies.
            time.sleep(0.5)
            relay.stop(signal.SIGKILL)
            relay.start()

            async def after_restart():
                wa, ja = await join(relay, a, room, after=0)
                self.assertEqual((ja["ok"], ja["members"]), (True, []))
                got = await binaries(wa, 301)
                await wa.close()
                return got

            self.assertEqual(asyncio.run(after_restart()), kept)
            self.assertEqual(relay.stop(), 0)
        finally:
            relay.discard()


if __name__ == "__main__":
    hub_direct_test.FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
