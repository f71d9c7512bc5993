"""The relay's memory after a large hand-over of held mail.

Runs the relay fixture, measures its resident memory, then holds mail in
waves (several senders, several recipients away, up to the hub's cap) and
hands each wave over at the recipients' next hello, until MIB mebibytes have
been held and handed over. Prints the resident memory before the mail came
and after it went, and their ratio: memory should follow the data down.
Usage: held_rss.py RELAY_FIXTURE [MIB]
"""

import asyncio
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import admit, admit_welcomed, drain, packet  # noqa: E402

PAYLOAD = 60_000
# Per recipient, under the hub's 8 MiB a recipient; ten senders share the
# fixture's 24 MiB cap.
PER_RECIPIENT = 130


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


async def run(fixture, mib):
    relay = FixtureRelay(fixture, prefix="held-rss-", extra=["--per-address", "100"])
    relay.start()
    try:
        authors = [Member() for _ in range(10)]
        away = [Member() for _ in range(3)]
        senders = [await admit(relay, m) for m in authors]
        # Readers drain their answers so that nothing backs up.
        drains = [asyncio.ensure_future(drain(ws)) for ws in senders]
        await asyncio.sleep(0.5)
        before = rss_mib(relay.proc.pid)
        moved = 0
        peak = before
        while moved < mib * 1024 * 1024:
            body = bytes(PAYLOAD)
            seq = 0
            for r in away:
                for i in range(PER_RECIPIENT):
                    seq += 1
                    await senders[seq % len(senders)].send(packet(r.id, body, seq))
            await asyncio.sleep(0.3)
            peak = max(peak, rss_mib(relay.proc.pid))
            for r in away:
                ws, welcome = await admit_welcomed(relay, r)
                got = 0
                while got < welcome["held"]:
                    m = await asyncio.wait_for(ws.recv(), 30)
                    if isinstance(m, bytes):
                        moved += len(m)
                        got += 1
                await ws.close()
        # The relay gives memory back once a hand-over has been quiet a second.
        await asyncio.sleep(3.0)
        after = rss_mib(relay.proc.pid)
        print("held and handed over %.0f MiB: rss before %.1f MiB, peak %.1f MiB, after %.1f MiB, after/before %.2fx"
              % (moved / 1048576, before, peak, after, after / before))
        for d in drains:
            d.cancel()
    finally:
        relay.discard()


if __name__ == "__main__":
    asyncio.run(run(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 343))
