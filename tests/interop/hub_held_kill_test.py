"""Held mail survives a killed relay: every packet answered "held" is handed
over after a restart.

Runs the relay fixture (it keeps held mail on disk) on a folder that outlives
each process. Each round, member A sends about 800 packets a second to an
absent member C; the fixture is killed with SIGKILL at a random moment 0.3 to
2.2 s into the stream and started again on the same folder; C then connects
and must be handed every packet that was answered {"ack": n, "here": false},
each once. Usage: hub_held_kill_test.py RELAY_FIXTURE [ROUNDS]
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
from members import admit_welcomed as admit, packet, send_until_killed  # noqa: E402

FIXTURE = None
ROUNDS = 20
RATE = 800  # packets a second
STEP = 0.01  # the sender's tick: RATE * STEP packets each


async def stream_until_killed(relay, a, c, kill_after):
    """Sends to C until the relay dies; the numbers answered held."""
    wa, _ = await admit(relay, a)
    held = set()
    other = []

    async def read():
        try:
            async for m in wa:
                if isinstance(m, str):
                    o = json.loads(m)
                    if o.get("here") is False and "ack" in o:
                        held.add(o["ack"])
                    elif "ack" in o or "nak" in o:
                        other.append(o)
        except websockets.ConnectionClosed:
            pass

    def frame(seq):
        return packet(c.id, b"held %d" % seq, seq)

    sent = await send_until_killed(relay, wa, frame, RATE, STEP, kill_after, read)
    return sent, held, other


async def collect(relay, c):
    """What C is handed at its hello, as packet numbers."""
    wc, welcome = await admit(relay, c)
    got = []
    while len(got) < welcome["held"]:
        m = await asyncio.wait_for(wc.recv(), 20)
        if isinstance(m, bytes):
            got.append(int(m[17:].split(b" ")[1]))
    await wc.close()
    return got


class HeldAcrossKills(unittest.TestCase):
    def test_no_packet_answered_held_is_lost(self):
        relay = FixtureRelay(FIXTURE, prefix="hub-held-kill-")
        rng = random.Random(int(os.environ.get("HELD_KILL_SEED", time.time())))
        totals = {"sent": 0, "held": 0, "lost": 0}
        try:
            for round_ in range(ROUNDS):
                a, c = Member(), Member()
                kill_after = rng.uniform(0.3, 2.2)
                relay.start()
                sent, held, other = asyncio.run(stream_until_killed(relay, a, c, kill_after))
                relay.start()
                got = asyncio.run(collect(relay, c))
                self.assertEqual(relay.stop(), 0)
                lost = held - set(got)
                totals["sent"] += sent
                totals["held"] += len(held)
                totals["lost"] += len(lost)
                with self.subTest(round=round_, kill_after=round(kill_after, 3)):
                    self.assertEqual(other, [])
                    self.assertEqual(sorted(lost), [])
                    self.assertEqual(len(got), len(set(got)), "a packet handed over twice")
                    self.assertTrue(set(got) <= set(range(sent)))
        finally:
            relay.discard()
        print("%d rounds: %d packets sent, %d answered held, %d of those lost"
              % (ROUNDS, totals["sent"], totals["held"], totals["lost"]), file=sys.stderr)
        self.assertGreater(totals["held"], ROUNDS * 100)


if __name__ == "__main__":
    FIXTURE, ROUNDS = fixture_and_rounds(ROUNDS)
    unittest.main(verbosity=2)
