"""No member holds back another, end to end, with outside clients: a member
whose client reads nothing (a small receive buffer and a one-message queue)
sits in a room and is sent direct packets while others go on: a poster's
pings are answered and every post reaches the member who reads; a direct
sender is answered for every packet; the non-reader is given what its window
allows and no more, and once it reads, every packet the relay took for it
arrives exactly once, in order. The ceilings are generous; before a slow reader
cost only itself, the others were frozen until the 30 s no-progress cut.
Usage: hub_fair_test.py RELAY_FIXTURE
"""

import asyncio
import json
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_direct_test  # noqa: E402
from hub_direct_test import Relay  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from hub_rooms_test import next_text, room_packet  # noqa: E402
from members import admit, admit_welcomed, cut, eventually, packet, settled  # noqa: E402

PAYLOAD = 60_000
# Well past what the relay gives one device unacknowledged and the kernel's
# buffers take, and within what the relay holds from one sender.
COUNT = 60
# Room posts are not mail: well past what the relay queues for one member, so
# that the non-reader is cut.
ROOM_COUNT = 120
CEILING = 20


def numbered(i):
    return struct.pack(">I", i) + b"\x5a" * (PAYLOAD - 4)


def number_of(frame, header):
    return struct.unpack(">I", frame[header:header + 4])[0]


async def admit_non_reader(relay, member):
    """An admitted connection whose client stops reading after one message:
    its receive buffer is small, so the relay soon has a backlog for it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
    s.connect((relay.host.rsplit(":", 1)[0], int(relay.host.rsplit(":", 1)[1])))
    s.setblocking(False)
    ws, _ = await admit_welcomed(relay, member, connect={"sock": s, "max_queue": 1, "read_limit": 65536})
    return ws


async def drain(ws):
    """What the connection still gives until it ends."""
    out = []
    try:
        while True:
            m = await asyncio.wait_for(ws.recv(), 60)
            out.append(m)
    except Exception:  # the end of a cut connection, however the client words it
        return out


class HubFair(unittest.TestCase):
    def setUp(self):
        # A relay of its own for each check: one's cut member is not the next
        # one's.
        self.relay = Relay()
        self.addCleanup(self.relay.remove)
        self.addCleanup(self.relay.stop)

    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 240))

    def test_a_direct_sender_to_a_non_reader_is_answered_and_nothing_answered_is_lost(self):
        sender, stalled = Member(), Member()

        async def go():
            ws_n = await admit_non_reader(self.relay, stalled)
            ws_s = await admit(self.relay, sender)
            answers = {}

            async def read_answers():
                while len(answers) < COUNT:
                    m = await ws_s.recv()
                    if isinstance(m, str):
                        o = json.loads(m)
                        if "ack" in o:
                            answers[o["ack"]] = o["here"]
                        elif "nak" in o:
                            answers[o["nak"]] = o["err"]

            reading = asyncio.ensure_future(read_answers())
            for i in range(COUNT):
                await ws_s.send(packet(stalled.id, numbered(i), i))
            # Every packet answered while the recipient reads nothing, and
            # the sender's own pings too.
            await asyncio.wait_for(reading, CEILING)
            await settled(ws_s, CEILING)
            self.assertEqual(set(answers), set(range(COUNT)))
            self.assertTrue(all(a in (True, False) for a in answers.values()), answers)
            here = sum(1 for a in answers.values() if a is True)
            self.assertGreater(here, 0)
            # The non-reader reads on: the rest follows what reached it.
            got = []
            while len(got) < COUNT:
                m = await asyncio.wait_for(ws_n.recv(), CEILING)
                if isinstance(m, bytes):
                    got.append(number_of(m, 17))
            await ws_n.close()
            await ws_s.close()
            return here, got

        here, got = self.run_async(go())
        print("direct: %d of %d answered here: true" % (here, COUNT), file=sys.stderr)
        self.assertEqual(got, list(range(COUNT)), "each packet exactly once, in order")

    def test_a_room_poster_is_never_held_back_by_a_member_that_reads_nothing(self):
        poster, reader, stalled = Member(), Member(), Member()
        room, token = os.urandom(16).hex(), os.urandom(32).hex()

        async def join(ws):
            await ws.send(json.dumps({"join": room, "token": token}))
            return await next_text(ws)

        async def go():
            ws_n = await admit_non_reader(self.relay, stalled)
            await ws_n.send(json.dumps({"join": room, "token": token}))
            ws_p = await admit(self.relay, poster)
            ws_r = await admit(self.relay, reader)
            await join(ws_p)
            await join(ws_r)
            got = []

            async def read_posts():
                while len(got) < ROOM_COUNT:
                    m = await ws_r.recv()
                    if isinstance(m, bytes):
                        got.append(number_of(m, 33))

            reading = asyncio.ensure_future(read_posts())
            pongs = 0
            for i in range(ROOM_COUNT):
                await ws_p.send(room_packet(2, room, numbered(i)))
                if i % 10 == 9:
                    # The poster's own connection is read on: its pings are
                    # answered while the non-reader's backlog grows.
                    await settled(ws_p, CEILING)
                    pongs += 1
            await asyncio.wait_for(reading, CEILING)
            await eventually(lambda: cut(ws_n), 60)
            await ws_p.close()
            await ws_r.close()
            await drain(ws_n)
            return pongs, got

        pongs, got = self.run_async(go())
        self.assertEqual(pongs, ROOM_COUNT // 10)
        self.assertEqual(got, list(range(ROOM_COUNT)))


if __name__ == "__main__":
    hub_direct_test.FIXTURE = sys.argv.pop(1)
    unittest.main()
