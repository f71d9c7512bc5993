"""Held mail on disk that the relay cannot take whole never ends the relay.

Segments numbered past eight digits are read back, and a segment file far
longer than the store writes (a sparse 64 GiB one) is set aside by name,
unread, at a small cost in memory, while the relay serves the rest.
Usage: hub_held_damage_test.py RELAY_FIXTURE
"""

import asyncio
import glob
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_relay import FixtureRelay, fixture_and_rounds  # noqa: E402
from hub_held_kill_test import collect  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import admit, packet  # noqa: E402

FIXTURE = None


async def hold(relay, a, c, n):
    """A sends n packets to the absent C; each must be answered held."""
    wa = await admit(relay, a)
    answers = []
    for seq in range(n):
        await wa.send(packet(c.id, b"held %d" % seq, seq))
    while len(answers) < n:
        m = await asyncio.wait_for(wa.recv(), 20)
        if isinstance(m, str) and "ack" in json.loads(m):
            answers.append(json.loads(m))
    await wa.close()
    return answers


def peak_kib(proc):
    with open("/proc/%d/status" % proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


class HeldDamage(unittest.TestCase):
    def test_held_mail_survives_a_ninth_digit_and_an_overlong_segment(self):
        relay = FixtureRelay(FIXTURE, prefix="hub-held-damage-")
        held = os.path.join(relay.folder, "held")
        try:
            a, c = Member(), Member()
            relay.start()
            before = peak_kib(relay.proc)
            answers = asyncio.run(hold(relay, a, c, 3))
            self.assertEqual([o.get("here") for o in answers], [False] * 3)
            self.assertEqual(relay.stop(), 0)
            # The next start's segment has nine digits.
            segments = sorted(glob.glob(os.path.join(held, "seg-*.log")))
            os.rename(segments[-1], os.path.join(held, "seg-99999999.log"))
            for s in segments[:-1]:
                os.remove(s)
            relay.start()
            self.assertEqual(asyncio.run(hold(relay, a, c, 2))[0].get("here"), False)
            self.assertEqual(relay.stop(), 0)
            self.assertTrue(os.path.exists(os.path.join(held, "seg-100000000.log")))

            overlong = os.path.join(held, "seg-100000001.log")
            with open(overlong, "wb") as f:
                f.truncate(64 << 30)
            relay.start()
            after = peak_kib(relay.proc)
            got = asyncio.run(collect(relay, c))
            self.assertEqual(relay.stop(), 0)
            self.assertEqual(sorted(got), [0, 0, 1, 1, 2])
            self.assertFalse(os.path.exists(overlong))
            self.assertEqual(os.path.getsize(overlong + ".bad"), 64 << 30)
            self.assertLess(after - before, 64 << 10, "KiB more at start than on an empty folder")
        finally:
            relay.discard()


if __name__ == "__main__":
    FIXTURE, _ = fixture_and_rounds(1)
    unittest.main(verbosity=2)
