"""Moves filed by members, end to end: the relay fixture on a folder and
members speaking to its hub with the `websockets` and `cryptography`
packages. The move statement is signed here from its layout alone. B files
the move of A to B: A's open socket closes 4410 "moved" and the mail held for
A is dropped on disk (the segment files are read here); C sending to A gets
nak "moved" and the move once per connection; A's next hello is refused
"moved" with 4410; all of it holds after the process is killed with SIGKILL
and started again on the same folder.
Usage: hub_moves_test.py RELAY_FIXTURE
"""

import asyncio
import base64
import glob
import json
import os
import signal
import struct
import sys
import time
import unittest
import zlib

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member, closed, next_json  # noqa: E402
from members import admit, eventually, packet, texts  # noqa: E402

FIXTURE = None
MOVE_LABEL = b"talvo moved v1"
assert len(MOVE_LABEL) == 14


def b64(b):
    return base64.b64encode(b).decode()


def statement(old, new, t):
    """The move of old's id to new's: old signs, new countersigns."""
    signed = (MOVE_LABEL + bytes.fromhex(old.id) + old.key + bytes.fromhex(new.id) + new.key
              + t.to_bytes(8, "big") + bytes([0]))
    so = old.sign(signed)
    sn = new.sign(signed + so)
    return {"v": 1, "o": old.id, "ok": b64(old.key), "n": new.id, "nk": b64(new.key), "t": t, "d": "",
            "so": b64(so), "sn": b64(sn)}


def held_on_disk(folder, account):
    """Sequence numbers of mail items for the account (held mail, kind 1,
    and letters for one device, kind 4) that no drop frame follows, read
    from the held store's segment files."""
    live = {}
    dropped = set()
    for path in sorted(glob.glob(os.path.join(folder, "held", "seg-*.log"))):
        with open(path, "rb") as f:
            data = f.read()
        if not data.startswith((b"QZHELD01", b"QZHELD02")):
            continue
        at = 8
        while at + 8 <= len(data):
            n, crc = struct.unpack(">II", data[at:at + 8])
            body = data[at + 8:at + 8 + n]
            if len(body) < n or zlib.crc32(body) != crc:
                break
            kind, seq = body[0], struct.unpack(">Q", body[1:9])[0]
            if kind == 3:
                dropped.add(seq)
            elif kind in (1, 4) and body[17:33].hex() == account:
                live[seq] = body
            at += 8 + n
    return sorted(s for s in live if s not in dropped)


async def refused_hello(relay, member):
    ws = await websockets.connect(relay.url, max_size=None)
    greeting = json.loads(await ws.recv())
    await ws.send(json.dumps(member.hello(greeting, relay.host)))
    answer = await next_json(ws)
    return answer, await closed(ws)


async def send_to_moved(relay, sender, to):
    """Two packets to the moved id: every text the sender is told."""
    ws = await admit(relay, sender)
    await ws.send(packet(to.id, b"one", 1))
    await ws.send(packet(to.id, b"two", 2))
    got = await texts(ws, 1.5)
    await ws.close()
    return got


class Moves(unittest.TestCase):
    def test_a_move_retires_the_old_account_across_a_killed_process(self):
        relay = FixtureRelay(FIXTURE, prefix="hub-moves-", extra=["--per-address", "32"])
        relay.start()
        try:
            a, b, c = Member(), Member(), Member()
            now = int(time.time() * 1000)
            move = statement(a, b, now - 1000)

            async def before():
                # A's phone, with mail held for A's other devices.
                wa = await admit(relay, a, device="phone")
                await wa.send(packet(a.id, b"for the laptop", 1))
                await wa.send(packet(a.id, b"for the tablet", 2))
                acks = [m for m in await texts(wa, 1.0) if "ack" in m]
                return wa, acks

            async def file_move(wa):
                wb = await admit(relay, b)
                wc = await admit(relay, c)
                # A statement for another account's new id is not C's to file.
                await wc.send(json.dumps({"dir": "move", "move": move}))
                refused = await next_json(wc)
                await wc.close()
                await wb.send(json.dumps({"dir": "move", "move": move}))
                answer = await next_json(wb)
                a_closed = await closed(wa)
                await wb.send(json.dumps({"dir": "move", "move": move}))
                again = await next_json(wb)
                await wb.close()
                return refused, answer, a_closed, again

            async def run_before():
                wa, acks = await before()
                return acks, held_on_disk(relay.folder, a.id), await file_move(wa)

            acks, disk, (refused, answer, a_closed, again) = asyncio.run(run_before())
            self.assertEqual(acks, [{"ack": 1, "here": False}, {"ack": 2, "here": False}])
            self.assertEqual(len(disk), 2)
            self.assertEqual(refused, {"dir": "move", "ok": False, "err": "not yours"})
            self.assertEqual(answer, {"dir": "move", "ok": True, "o": a.id, "n": b.id, "listed": False,
                                      "contested": False})
            self.assertEqual(a_closed, (4410, "moved"))
            self.assertEqual(again, dict(answer, again=True))

            # The drop frames go out in the store's next batch.
            asyncio.run(eventually(lambda: held_on_disk(relay.folder, a.id) == []))

            def check_retired():
                got = asyncio.run(send_to_moved(relay, c, a))
                self.assertEqual(got, [{"nak": 1, "err": "moved"}, {"moved": a.id, "move": move},
                                       {"nak": 2, "err": "moved"}])
                answer, code = asyncio.run(refused_hello(relay, a))
                self.assertEqual(answer, {"ok": False, "err": "moved", "move": move})
                self.assertEqual(code, (4410, "moved"))

            check_retired()
            # The filing was answered only once the book was on disk: a kill now loses nothing.
            relay.stop(signal.SIGKILL)
            relay.start()
            check_retired()
            self.assertEqual(held_on_disk(relay.folder, a.id), [])
            with open(os.path.join(relay.folder, "moves.json")) as f:
                saved = json.load(f)
            self.assertIn(b.id, json.dumps(saved))
            self.assertEqual(relay.stop(), 0)
        finally:
            relay.discard()


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
