"""Disk bytes per direct packet for a reader that keeps up: member A sends
1 KiB packets to member B, who reads as they come, through the relay fixture
on a folder of its own. Reported per packet: bytes the relay's process wrote
to files (write_bytes of /proc/PID/io, counted when a page is dirtied) and,
of those, what reached the drive: less what was deleted before writeback
(cancelled_write_bytes), after a sync, so what was still in the page cache
counts as reaching it.
Usage: direct_disk.py RELAY_FIXTURE [PACKETS]
"""

import asyncio
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "interop"))
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import admit, packet  # noqa: E402

PAYLOAD = 1024
WINDOW = 200  # packets in flight


def io_of(pid):
    out = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            k, v = line.split(":")
            out[k] = int(v)
    return out


async def run(relay, count):
    a, b = Member(), Member()
    wa = await admit(relay, a)
    wb = await admit(relay, b)
    got = 0

    async def read():
        nonlocal got
        while got < count:
            if isinstance(await wb.recv(), bytes):
                got += 1

    reader = asyncio.ensure_future(read())
    answered = 0
    sent = 0
    while answered < count:
        while sent < count and sent - answered < WINDOW:
            await wa.send(packet(b.id, bytes(PAYLOAD), sent))
            sent += 1
        m = await wa.recv()
        if isinstance(m, str) and "ack" in json.loads(m):
            answered += 1
    await reader
    await wa.close()
    await wb.close()


def main():
    fixture = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 50_000
    relay = FixtureRelay(fixture, prefix="direct-disk-")
    relay.start()
    try:
        pid = relay.proc.pid
        subprocess.run(["sync"], check=False)
        before = io_of(pid)
        asyncio.run(run(relay, count))
        subprocess.run(["sync"], check=False)
        after = io_of(pid)
    finally:
        relay.stop()
        relay.remove()
    dirtied = (after["write_bytes"] - before["write_bytes"]) / count
    cancelled = (after["cancelled_write_bytes"] - before["cancelled_write_bytes"]) / count
    print("direct, %d packets of %d bytes to a reader that keeps up, a packet: %.1f bytes written to files, "
          "%.1f to the drive" % (count, PAYLOAD, dirtied, dirtied - cancelled))


if __name__ == "__main__":
    main()
