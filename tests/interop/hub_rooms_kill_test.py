"""Kept room posts survive a killed relay: every post that a member had
received is in the room's history after a restart.

Runs the relay fixture (it keeps room history on disk) on a folder that
outlives each process. Each round, members A and B join a fresh room; A
sends kept posts (type 3) at about 400 a second and B records each one it
receives; the fixture is killed with SIGKILL at a random moment 0.3 to 2.2 s
into the stream and started again on the same folder; C then joins the room
with "after": 0 and must be handed every post B had received, each once.
Usage: hub_rooms_kill_test.py RELAY_FIXTURE [ROUNDS]
"""

import asyncio
import json
import os
import random
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_relay import FixtureRelay, fixture_and_rounds  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import admit_welcomed as admit, send_until_killed  # noqa: E402

FIXTURE = None
ROUNDS = 5
RATE = 400  # posts a second
STEP = 0.01  # the sender's tick: RATE * STEP posts each
HEADER = 33  # type, room, sender


def post(room, n):
    return bytes([3]) + bytes.fromhex(room) + b"post %d" % n


def number(frame):
    return int(frame[HEADER:].split(b" ")[1])


async def joined(relay, member, room, token, after=None):
    ws, _ = await admit(relay, member)
    join = {"join": room, "token": token}
    if after is not None:
        join["after"] = after
    await ws.send(json.dumps(join))
    while True:
        m = await asyncio.wait_for(ws.recv(), 20)
        if isinstance(m, str) and json.loads(m).get("room") == room:
            answer = json.loads(m)
            if answer.get("ok") is not True:
                raise AssertionError("join refused: %r" % answer)
            return ws


async def stream_until_killed(relay, a, b, room, token, kill_after):
    """A posts until the relay dies; the numbers B received."""
    wa = await joined(relay, a, room, token)
    wb = await joined(relay, b, room, token)
    received = []

    async def read():
        try:
            async for m in wb:
                if isinstance(m, bytes) and m[0] == 2:
                    received.append(number(m))
        except websockets.ConnectionClosed:
            pass

    sent = await send_until_killed(relay, wa, lambda n: post(room, n), RATE, STEP, kill_after, read)
    return sent, received


async def history(relay, c, room, token, wanted):
    """What C is handed at its join: post numbers, until every wanted one
    came or nothing more comes within the ceiling."""
    wc = await joined(relay, c, room, token, after=0)
    got = []
    deadline = time.monotonic() + 20
    while not set(wanted) <= set(got):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            m = await asyncio.wait_for(wc.recv(), left)
        except asyncio.TimeoutError:
            break
        if isinstance(m, bytes):
            got.append(number(m))
    await wc.close()
    return got


class KeptAcrossKills(unittest.TestCase):
    def test_no_post_a_member_received_is_lost(self):
        relay = FixtureRelay(FIXTURE, prefix="hub-rooms-kill-")
        rng = random.Random(int(os.environ.get("ROOMS_KILL_SEED", time.time())))
        totals = {"sent": 0, "received": 0, "lost": 0}
        try:
            for round_ in range(ROUNDS):
                a, b, c = Member(), Member(), Member()
                room, token = os.urandom(16).hex(), os.urandom(32).hex()
                kill_after = rng.uniform(0.3, 2.2)
                relay.start()
                sent, received = asyncio.run(stream_until_killed(relay, a, b, room, token, kill_after))
                relay.start()
                got = asyncio.run(history(relay, c, room, token, received))
                self.assertEqual(relay.stop(), 0)
                lost = set(received) - set(got)
                totals["sent"] += sent
                totals["received"] += len(received)
                totals["lost"] += len(lost)
                with self.subTest(round=round_, kill_after=round(kill_after, 3)):
                    self.assertEqual(sorted(lost), [])
                    self.assertEqual(len(received), len(set(received)), "a post received twice")
                    self.assertEqual(len(got), len(set(got)), "a post handed over twice")
                    self.assertEqual(got, sorted(got), "history out of order")
        finally:
            relay.discard()
        print("%d rounds: %d posts sent, %d received, %d of those lost"
              % (ROUNDS, totals["sent"], totals["received"], totals["lost"]), file=sys.stderr)
        self.assertGreater(totals["received"], ROUNDS * 50)


if __name__ == "__main__":
    FIXTURE, ROUNDS = fixture_and_rounds(ROUNDS)
    unittest.main(verbosity=2)
