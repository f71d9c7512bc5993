"""A room's posts in the order sent, and a door that a crowd of silent sockets
cannot shut, over real WebSockets from outside clients.

Runs the relay fixture on a fresh folder and a loopback port. One member sends
kept and live room posts mixed; another receives every one in the order sent.
Then a crowd of sockets upgrade from many loopback addresses and never say
hello, and two fresh members are still admitted and exchange a packet at once.
Usage: hub_kept_order_test.py RELAY_FIXTURE [CROWD]
"""

import asyncio
import json
import os
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_relay import FixtureRelay, fixture_and_rounds  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import admit_welcomed as admit, packet  # noqa: E402

FIXTURE = None
# Sockets that never say hello; the door takes 8 per address, so they come
# from as many loopback addresses as they need (127.0.0.2 on).
CROWD = 1000
TOKEN = os.urandom(32).hex()


def room_packet(kind, room, payload):
    return bytes([kind]) + bytes.fromhex(room) + payload


async def next_json(ws):
    while True:
        m = await asyncio.wait_for(ws.recv(), 30)
        if isinstance(m, str):
            return json.loads(m)


async def next_binary(ws):
    while True:
        m = await asyncio.wait_for(ws.recv(), 30)
        if isinstance(m, bytes):
            return m


RELAY = None


def setUpModule():
    global RELAY
    # Room for the crowd's descriptors.
    RELAY = FixtureRelay(FIXTURE, prefix="hub-kept-order-", files_limit=8192)
    RELAY.start()


def tearDownModule():
    try:
        assert RELAY.stop() == 0, "the fixture did not end cleanly"
    finally:
        RELAY.remove()


class HubKeptOrder(unittest.TestCase):
    relay = property(lambda self: RELAY)

    def test_kept_and_live_posts_arrive_in_the_order_sent(self):
        async def go():
            room = os.urandom(16).hex()
            a, b = Member(), Member()
            wa, _ = await admit(self.relay, a)
            wb, _ = await admit(self.relay, b)
            for ws in (wa, wb):
                await ws.send(json.dumps({"join": room, "token": TOKEN}))
                self.assertEqual((await next_json(ws))["ok"], True)
            # "keep-1" then "p" first, as a member sends them; then a mix.
            sent = [(3, b"keep-1"), (2, b"p")]
            for i in range(200):
                sent.append((3 if i % 3 != 1 else 2, b"%s-%d" % (b"keep" if i % 3 != 1 else b"live", i)))
            for kind, text in sent:
                await wa.send(room_packet(kind, room, text))
            got = [await next_binary(wb) for _ in sent]
            want = [bytes([2]) + bytes.fromhex(room) + bytes.fromhex(a.id) + text for _, text in sent]
            self.assertEqual(got[:2], want[:2])
            self.assertEqual(got, want)
            await wa.close()
            await wb.close()

        asyncio.run(go())

    def test_silent_sockets_leave_room_for_members(self):
        async def open_silent(i):
            address = "127.0.%d.%d" % (2 + i // 8 // 250, 2 + (i // 8) % 250)
            try:
                ws = await websockets.connect(self.relay.url, local_addr=(address, 0), open_timeout=60,
                                              ping_interval=None)
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
                return None
            try:
                await asyncio.wait_for(ws.recv(), 30)  # the greeting, and nothing said back
            except (asyncio.TimeoutError, websockets.WebSocketException):
                pass
            return ws

        async def go():
            start = time.monotonic()
            crowd = await asyncio.gather(*(open_silent(i) for i in range(CROWD)))
            opened = time.monotonic() - start
            greeted = sum(1 for ws in crowd if ws is not None)
            self.assertGreater(greeted, 50, "the crowd reached the hub")
            # Within the crowd's hello window: two fresh members get in and
            # exchange a packet.
            a, b = Member(), Member()
            began = time.monotonic()
            wa, _ = await admit(self.relay, a)
            wb, _ = await admit(self.relay, b)
            await wa.send(packet(b.id, b"through the crowd", 1))
            self.assertEqual(await next_binary(wb), bytes([1]) + bytes.fromhex(a.id) + b"through the crowd")
            took = time.monotonic() - began
            sys.stderr.write("crowd of %d opened in %.1f s (%d greeted); members in and through in %.2f s\n"
                             % (CROWD, opened, greeted, took))
            await wa.close()
            await wb.close()
            await asyncio.gather(*(ws.close() for ws in crowd if ws is not None), return_exceptions=True)

        asyncio.run(go())


if __name__ == "__main__":
    FIXTURE, CROWD = fixture_and_rounds(CROWD)
    unittest.main()
